// The crash window: the crash message, the visible buttons, the countdown of the
// automatic action, the report on demand, and sending through the send assistant
// (with the screenshot taken as the window opens).
#pragma once
#include <windows.h>

#include <string>

#include "crash/common/crash_event.h"
#include "crash/common/module_settings.h"

namespace crash {

constexpr const wchar_t* CrashWindowClass = L"CrashReportWindow";

// Control identifiers of the window's children.
enum CrashWindowControl {
    SendButtonId = 101,
    ShowButtonId = 102,
    ContinueButtonId = 103,
    RestartButtonId = 104,
    CloseButtonId = 105,
    MessageTextId = 110,
    StatusTextId = 111,
    ReportTextId = 112,
};

struct CrashWindowInput {
    ModuleSettingsRecord settings;
    std::string report;
    ExceptionFacts facts;
    bool countdown;  // the automatic action "continue" runs after AutoDelay seconds
    HFONT font = nullptr;  // of the window's text; the GUI font when null
};

// The label of the continue button while seconds remain of the countdown.
std::wstring ContinueLabel(int secondsLeft);

// Shows the window on the calling thread and pumps its messages until a button,
// the countdown or the window's close box decides. Returns the decision; an
// upload still running is waited for unless the program continues.
CrashOutcome RunCrashWindow(const CrashWindowInput& input);

}  // namespace crash
