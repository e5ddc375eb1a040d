#include "runtime/service_main.h"

#include <atomic>
#include <string>

#include "crash/process_facts.h"
#include "diag/debug_log.h"
#include "diag/error_text.h"
#include "diag/event_log.h"
#include "env/settings.h"
#include "runtime/application.h"
#include "runtime/status.h"
#include "runtime/stop.h"
#include "runtime/supervisor.h"
#include "win/api.h"

namespace runtime {

namespace {

constexpr DWORD kStartPendingWaitHint = 3000;

std::atomic<bool> serviceMainActive{false};

// The dispatcher answers the caller of a control (ControlService) only once the
// handler has returned. A stop's handler makes the stopped report before it
// returns, and the service thread may then end the process: were it to end before
// the answer has gone out, the caller would see its stop fail although the service
// has stopped. So the service thread waits for the handler's return and gives the
// dispatcher a moment to answer.
std::atomic<int> controlCallsUnderWay{0};
std::atomic<bool> stoppedByControl{false};
constexpr DWORD kHandlerReturnWaitMs = 5000;

class ControlCall {
public:
    ControlCall() { ++controlCallsUnderWay; }
    ~ControlCall() { --controlCallsUnderWay; }
    ControlCall(const ControlCall&) = delete;
    ControlCall& operator=(const ControlCall&) = delete;
};

void WaitForControlAnswer() {
    if (!stoppedByControl) return;
    const DWORD start = ::GetTickCount();
    while (controlCallsUnderWay > 0 && ::GetTickCount() - start < kHandlerReturnWaitMs) ::Sleep(10);
    ::Sleep(ControlAnswerGraceMs);
}

// Steps from the status handle check to the supervisor's return. True when the
// process is to end with exitCode; false after an early failure.
bool RunServiceSteps(DWORD& exitCode) {
    if (ServiceStatusHandle == nullptr) {
        // Nothing can be sent: the report only writes its log line.
        ReportServiceStatus(SERVICE_STOPPED, 0, 0);
        return false;
    }
    switch (ReportFirstStartPending(kStartPendingWaitHint)) {
        case FirstReport::Sent:
            break;
        case FirstReport::Failed:
            ReportServiceStatus(SERVICE_STOPPED, 0, 0);
            return false;
        case FirstReport::Refused:
            // A console shutdown came first: its stop sequence reports stop
            // pending and stopped, and nothing is launched.
            exitCode = 0;
            return true;
    }
    // The supervisor's waits and the stop's wake-up need the event: without it the
    // service cannot run, and says so with the error as its exit code.
    SupervisorWakeEvent = win::Api.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (SupervisorWakeEvent == nullptr) {
        const DWORD error = ::GetLastError();
        const std::string text = "Unable to create supervisor event: " + diag::LastErrorText();
        diag::WriteLog(text);
        diag::ReportToEventLog(diag::EventError, env::ServiceDisplayName, text);
        ReportServiceStatus(SERVICE_STOPPED, error, 0);
        return false;
    }
    exitCode = RunSupervisor();
    return true;
}

}  // namespace

bool RunService(DWORD& exitCode) {
    stoppedByControl = false;
    SetOwnProcessServiceType();
    ServiceStatusHandle = win::Api.RegisterServiceCtrlHandlerA(env::ServiceName, ServiceCtrlHandler);
    if (!::SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) {
        ReportServiceStatus(SERVICE_STOPPED, 0, 0);
        return false;
    }
    bool ends = false;
    try {
        ends = RunServiceSteps(exitCode);
    } catch (...) {
        // C++ exceptions only; a fault of the processor is the crash reporter's.
        exitCode = ERROR_EXCEPTION_IN_SERVICE;
        ends = true;
    }
    // A stop sequence that is under way still sets the event and has its stopped
    // report to make; none may begin from here on.
    WaitForStopSequences();
    if (HANDLE wake = SupervisorWakeEvent.exchange(nullptr)) ::CloseHandle(wake);
    // Normal Ctrl+C processing again; the console handler stays registered.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    if (ends) WaitForControlAnswer();
    return ends;
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
    serviceMainActive = true;
    // A processor fault on this thread ends the process as an exception in the
    // supervisor does.
    crash::MarkServiceThread(ERROR_EXCEPTION_IN_SERVICE);
    DWORD exitCode = ERROR_EXCEPTION_IN_SERVICE;
    bool ends = true;
    // Called from the dispatcher's own code: nothing may be thrown out of here.
    try {
        ends = RunService(exitCode);
    } catch (...) {
    }
    if (ends) {
        // The log's writer gets a bounded moment for the lines still waiting.
        diag::FlushDebugLog(diag::DebugLogFlushMs);
        // Ends the whole process at once, the dispatcher's thread included.
        ::ExitProcess(exitCode);
    }
    crash::UnmarkServiceThread();
    serviceMainActive = false;
}

void WINAPI ServiceCtrlHandler(DWORD control) {
    ControlCall call;
    // Called from the dispatcher's own code: nothing may be thrown out of here.
    try {
        diag::WriteLog("Handler func " + std::to_string(control));
        switch (control) {
            case SERVICE_CONTROL_STOP:
                diag::WriteLog("Stop service command received");
                stoppedByControl = true;
                RunStopSteps();
                break;
            case SERVICE_CONTROL_SHUTDOWN:
                diag::WriteLog("Shutdown service command received");
                stoppedByControl = true;
                RunStopSteps();
                break;
            case SERVICE_CONTROL_INTERROGATE:
                diag::WriteLog("Get service status service command received");
                ReportCurrentServiceStatus();
                break;
            default:
                diag::WriteLog("Other service command received with code " + std::to_string(control));
                ReportCurrentServiceStatus();
                break;
        }
    } catch (...) {
    }
}

void WaitForServiceThread(const std::atomic<bool>& active, DWORD graceMs) {
    // The dispatcher returns once the service has reported stopped; the service
    // thread then needs moments to end the process. Should it not (the dispatcher
    // returned for another reason, or the thread is stuck), the start-up sequence
    // ends the process instead of waiting for ever.
    const DWORD start = ::GetTickCount();
    while (active && ::GetTickCount() - start < graceMs) ::Sleep(50);
    // Either way no stop sequence may be cut off before its stopped report.
    WaitForStopSequences();
}

void WaitForServiceEnd() { WaitForServiceThread(serviceMainActive, ServiceEndGraceMs); }

}  // namespace runtime
