// Closing the user mode application when the service ends from outside (stop,
// shutdown, console shutdown), and the service's console control handler.
#pragma once
#include <windows.h>

#include <string>

namespace runtime {

constexpr UINT CloseRequestMessage = WM_USER + 769;  // 1793
constexpr UINT LogoffNoticeMessage = WM_USER + 770;  // 1794

// How long one delivery of a close request or log-off notice may keep the sender
// waiting. The sender waits for the window to handle the message, but a window
// that no longer handles messages must not hold a stop forever: together with
// SMTO_ABORTIFHUNG (no wait at all once the system takes the window to be hung)
// this keeps a stop on a hung application close to its fifteen seconds of passes.
constexpr UINT MessageDeliveryTimeoutMs = 1000;

// The stop sequence's limit on the application's own time over the close
// requests (the sends, not the pauses between passes): an application slow over
// each request must not stretch the stop far beyond its fifteen seconds of passes.
constexpr DWORD StopTerminateAfterMs = 15000;

// Asks the application to close on every pass, every 50 ms, reporting stop pending
// each time, and terminates it on the pass after the 300th or once its sends have
// taken the time limit, whichever comes first; returns once it has ended or been
// terminated. Callers report stop pending before and stopped after.
void StopUserModeApplication();

// The stop steps of a stop or shutdown request and of the console shutdown event:
// stop pending, the stop sequence, stopped. One at a time: a second stop waits for
// the first to end and then reports nothing. Nothing is reported either when the
// service is already ending on its own.
void RunStopSteps();

enum class ConsoleAction { None, LogoffNotice, Shutdown };
struct ConsoleEventRule {
    const char* name;  // as it appears in the log line; null for an unknown code
    ConsoleAction action;
    BOOL handled;  // TRUE keeps the system's default handler (which ends the process) away
};
// What the console handler does with an event code (pure).
ConsoleEventRule ConsoleEventRuleFor(DWORD controlType) noexcept;
// The handler's log line for an event code: "Console event received [<name>]".
std::string ConsoleEventLine(DWORD controlType);

BOOL WINAPI ConsoleCtrlHandler(DWORD controlType);

}  // namespace runtime
