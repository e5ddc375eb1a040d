// The send assistant: the pages that the crash window's send button opens. They
// ask for the user's name and e-mail address, the situation in which the error
// occurred and whether to attach the screenshot, then send the report in the
// background and say how that went.
#pragma once
#include <windows.h>

#include <string>

#include "crash/common/module_settings.h"

namespace crash {

constexpr const wchar_t* SendAssistantClass = L"CrashSendAssistant";

// Control identifiers of the assistant's children. Escape arrives as IDCANCEL,
// which the assistant treats as its cancel button.
enum SendAssistantControl {
    AssistantBackId = 201,
    AssistantNextId = 202,
    AssistantCancelId = 203,
    AssistantHeadingId = 210,
    NameEditId = 211,
    EmailEditId = 212,
    SituationEditId = 213,
    ScreenshotBoxId = 214,
    AssistantStatusId = 215,
};

enum class AssistantPage { Contact, Situation, Screenshot, Send };

// The pages in order; the screenshot page only when there is a screenshot.
AssistantPage NextPage(AssistantPage page, bool haveScreenshot);
AssistantPage PreviousPage(AssistantPage page, bool haveScreenshot);

// One "@" with text on both sides, and no blank or control character.
bool LooksLikeEmailAddress(const std::wstring& text);

// Whether the situation holds more than blanks and line ends.
bool HasText(const std::wstring& text);

struct SendAssistantInput {
    ModuleSettingsRecord settings;
    std::string report;
    std::string screenshotPng;  // empty: no screenshot to offer
};

enum class SendResult {
    Cancelled,  // nothing was sent
    Sent,
    Failed,     // the last attempt failed
};

// Shows the assistant over owner (which is disabled meanwhile; null: none) and
// pumps messages on the calling thread until the user closes it. A send in
// progress cannot be cancelled: the assistant stays until its result is in.
SendResult RunSendAssistant(HWND owner, const SendAssistantInput& input);

}  // namespace crash
