#include "runtime/stop.h"

#include <mutex>

#include "diag/debug_log.h"
#include "runtime/application.h"
#include "runtime/status.h"
#include "runtime/supervisor.h"
#include "win/api.h"

namespace runtime {

namespace {

constexpr DWORD kPassPauseMs = 50;
constexpr DWORD kPassWaitHint = 500;
constexpr DWORD kLastPassBeforeTermination = 300;
constexpr DWORD kStopPendingWaitHint = 3000;

// A shutdown control and the console's shutdown event may both start the stop
// steps; they run one at a time (lock order in runtime/application.h).
std::mutex stopStepsLock;

// Waits for the window to handle the message, within the bound above.
void DeliverMessage(HWND window, UINT message) {
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutA(window, message, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, MessageDeliveryTimeoutMs, &ignored);
}

// Pairs EnterStopSequence with LeaveStopSequence on every path.
class StopSequenceEntry {
public:
    StopSequenceEntry() : entered_(EnterStopSequence()) {}
    ~StopSequenceEntry() {
        if (entered_) LeaveStopSequence();
    }
    StopSequenceEntry(const StopSequenceEntry&) = delete;
    StopSequenceEntry& operator=(const StopSequenceEntry&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_;
};

void RunStopStepsEntered() {
    std::lock_guard<std::mutex> guard(stopStepsLock);
    // Another stop has run its steps meanwhile and made the stopped report: the
    // service has stopped, and nothing more may be reported.
    if (SupervisorState == Stopped) return;
    ReportServiceStatus(SERVICE_STOP_PENDING, 0, kStopPendingWaitHint);
    StopUserModeApplication();
    ReportServiceStatus(SERVICE_STOPPED, 0, 0);
}

}  // namespace

void StopUserModeApplication() {
    BeginStopping();
    // The pass limit stands for about fifteen seconds of pauses. Only the time the
    // application keeps the sender waiting counts against the time limit: the
    // pauses last longer than 50 ms where the timer ticks coarsely (15.6 ms by
    // default on Windows), and must not cut the 302 requests short.
    DWORD sendingMs = 0;
    for (DWORD count = 0;; ++count) {
        {
            const PinnedChildProcess child;
            const HWND window = FindApplicationWindow(child.Id(), ApplicationWindowClass);
            if (window != nullptr) {
                diag::WriteLog("Sending message to user mode application");
                const DWORD sendStart = win::Api.GetTickCount();
                DeliverMessage(window, CloseRequestMessage);
                sendingMs += win::Api.GetTickCount() - sendStart;
            } else if (count == 0) {
                diag::WriteLog("Unable to find user mode application");
            }
        }
        // Any end, an unreadable status, or a handle already closed by whoever saw
        // the end first, finishes the sequence.
        if (CheckChildExit().status != ExitStatus::StillActive) break;
        if (count > kLastPassBeforeTermination || sendingMs >= StopTerminateAfterMs) {
            diag::WriteLog("Terminate process of user mode application");
            TerminateChild();
            break;
        }
        ReportServiceStatus(SERVICE_STOP_PENDING, 0, kPassWaitHint);
        ::Sleep(kPassPauseMs);
    }
    FinishStopping();
}

void RunStopSteps() {
    StopSequenceEntry entry;
    if (entry.entered()) RunStopStepsEntered();
}

ConsoleEventRule ConsoleEventRuleFor(DWORD controlType) noexcept {
    switch (controlType) {
        case CTRL_C_EVENT:
            return {"CTRL_C_EVENT", ConsoleAction::None, TRUE};
        case CTRL_BREAK_EVENT:
            return {"CTRL_BREAK_EVENT", ConsoleAction::None, TRUE};
        case CTRL_CLOSE_EVENT:
            return {"CTRL_CLOSE_EVENT", ConsoleAction::None, TRUE};
        case CTRL_LOGOFF_EVENT:
            return {"CTRL_LOGOFF_EVENT", ConsoleAction::LogoffNotice, TRUE};
        case CTRL_SHUTDOWN_EVENT:
            return {"CTRL_SHUTDOWN_EVENT", ConsoleAction::Shutdown, TRUE};
        default:
            return {nullptr, ConsoleAction::None, FALSE};
    }
}

std::string ConsoleEventLine(DWORD controlType) {
    const ConsoleEventRule rule = ConsoleEventRuleFor(controlType);
    const std::string name = rule.name != nullptr ? rule.name : "UNKNOWN: " + std::to_string(controlType);
    return "Console event received [" + name + "]";
}

BOOL WINAPI ConsoleCtrlHandler(DWORD controlType) {
    const ConsoleEventRule rule = ConsoleEventRuleFor(controlType);
    // Runs on a thread that the system created: nothing may be thrown out of it.
    try {
        if (rule.action == ConsoleAction::LogoffNotice) {
            const PinnedChildProcess child;
            const HWND window = FindApplicationWindow(child.Id(), ApplicationWindowClass);
            if (window != nullptr) DeliverMessage(window, LogoffNoticeMessage);
        } else if (rule.action == ConsoleAction::Shutdown) {
            // Held until the line below is written: the line follows the stopped
            // report, and the end of the process must not cut it off.
            StopSequenceEntry entry;
            if (entry.entered()) RunStopStepsEntered();
            diag::WriteLog(ConsoleEventLine(controlType));
            return rule.handled;
        }
        diag::WriteLog(ConsoleEventLine(controlType));
    } catch (...) {
        // Only the line can be lost this way; the event has been dealt with.
    }
    return rule.handled;
}

}  // namespace runtime
