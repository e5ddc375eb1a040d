#include "runtime/service_main.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "crash/common/process_facts.h"
#include "diag/debug_log.h"
#include "diag/error_text.h"
#include "diag/event_log.h"
#include "env/settings.h"
#include "runtime/application.h"
#include "runtime/status.h"
#include "runtime/stop.h"
#include "runtime/supervisor.h"
#include "win/api.h"
#include "win/handle.h"
#include "win/thread_name.h"

namespace runtime {

namespace {

constexpr DWORD kStartPendingWaitHint = 3000;

// How the service's end passes from the service thread to the main thread.
//
// The dispatcher answers the caller of a control (ControlService) only once the
// handler has returned. A stop's handler makes the stopped report before it
// returns; were the process to end before the answer has gone out, the caller
// would see its stop fail although the service has stopped. On Windows the
// dispatcher calls the handler on the main thread and returns from
// StartServiceCtrlDispatcherA on that thread after the stopped report, so the
// answer has gone out once it returns: after a stop by control the main thread
// ends the process. (Wine calls the handler on a thread of its own and returns
// at the stopped report itself; the main thread then also waits for the
// handler's return.)
std::mutex endLock;
std::condition_variable endChanged;
bool stoppedByControl = false;   // a stop or shutdown control has come
int controlCallsUnderWay = 0;    // handlers that have not returned yet
bool endHandedOver = false;      // the service thread has left the exit code
DWORD handedOverExitCode = 0;
// How long the main thread waits for a handler still running once the service
// has ended: the handler has made its stopped report and only returns.
constexpr DWORD kHandlerReturnWaitMs = 5000;

class ControlCall {
public:
    explicit ControlCall(DWORD control) {
        std::lock_guard<std::mutex> guard(endLock);
        ++controlCallsUnderWay;
        // Marked before anything else: a stop that overlaps the supervisor's own
        // end must be seen by the service thread's decision below.
        if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) stoppedByControl = true;
    }
    ~ControlCall() {
        std::lock_guard<std::mutex> guard(endLock);
        if (--controlCallsUnderWay == 0) endChanged.notify_all();
    }
    ControlCall(const ControlCall&) = delete;
    ControlCall& operator=(const ControlCall&) = delete;
};

// The watch over the service thread: should the thread end in any way other than
// through the service's own end (the system removes it after a stack overflow it
// could not report, or a call ends it), nothing would supervise the gateway any
// more while the service went on reporting running. A thread of its own waits
// for the service thread's end and then ends the process as an exception in the
// service does. The service's own ends disarm it first.
win::UniqueKernelHandle watchedThread;
win::UniqueKernelHandle watchDisarmed;
win::UniqueKernelHandle watchThread;

DWORD WINAPI WatchServiceThread(LPVOID) {
    win::NameThisThread(L"service thread watch");
    HANDLE handles[2] = {watchDisarmed.get(), watchedThread.get()};
    // Both signalled at once counts as disarmed: the lower index wins.
    if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
    const std::string text = "Service thread ended unexpectedly";
    diag::WriteLog(text);
    diag::ReportToEventLog(diag::EventError, env::ServiceDisplayName, text);
    EndServiceProcess(ERROR_EXCEPTION_IN_SERVICE);
}

void StartServiceThreadWatch() {
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, SYNCHRONIZE,
                           FALSE, 0)) {
        return;
    }
    watchedThread.reset(self);
    watchDisarmed.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!watchDisarmed) return;
    watchThread.reset(::CreateThread(nullptr, 64 * 1024, WatchServiceThread, nullptr,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
}

void DisarmServiceThreadWatch() {
    if (watchDisarmed) ::SetEvent(watchDisarmed.get());
}

// An early failure's stopped report, with the error as its exit code, unless a
// console shutdown has begun a stop sequence meanwhile: that stop makes the stop
// reports (and the process ends with 0 after them), for a report of this one's
// before or after them would be a second stopped report or one after the
// dispatcher's return. From here on no stop sequence begins. Returns the exit code.
DWORD ReportEarlyStop(DWORD error) {
    if (!ClaimServiceEnd()) return 0;
    ReportServiceStatus(SERVICE_STOPPED, error, 0);
    return error;
}

// Steps from the status handle check to the supervisor's return. True when the
// process is to end with exitCode; false after an early failure, exitCode then
// the one the process ends with.
bool RunServiceSteps(DWORD& exitCode) {
    if (ServiceStatusHandle == nullptr) {
        // Nothing can be sent: the report only writes its log line.
        exitCode = ReportEarlyStop(0);
        return false;
    }
    switch (ReportFirstStartPending(kStartPendingWaitHint)) {
        case FirstReport::Sent:
            break;
        case FirstReport::Failed:
            exitCode = ReportEarlyStop(0);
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
        exitCode = ReportEarlyStop(error);
        return false;
    }
    exitCode = RunSupervisor();
    return true;
}

}  // namespace

bool RunService(DWORD& exitCode) {
    SetOwnProcessServiceType();
    ServiceStatusHandle = win::Api.RegisterServiceCtrlHandlerA(env::ServiceName, ServiceCtrlHandler);
    if (!::SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) {
        ReportServiceStatus(SERVICE_STOPPED, 0, 0);
        exitCode = 0;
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
    return ends;
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
    // A processor fault on this thread ends the process as an exception in the
    // supervisor does (the mark also keeps stack back for a stack overflow).
    crash::MarkServiceThread(ERROR_EXCEPTION_IN_SERVICE);
    StartServiceThreadWatch();
    DWORD exitCode = ERROR_EXCEPTION_IN_SERVICE;
    bool ends = true;
    // Called from the dispatcher's own code: nothing may be thrown out of here.
    try {
        ends = RunService(exitCode);
    } catch (...) {
    }
    // An own-process service's process ends with its service. After an early
    // failure nothing else would end it: the dispatcher need not return (no
    // stopped report could be sent), and the main thread would wait in vain for
    // a hand-over.
    if (!ends || FinishService(exitCode) == ServiceEnd::EndsProcess) {
        // A refused stopped report leaves the service stopping as the manager
        // sees it, until the process's end tells it otherwise.
        if (StoppedReportRefused()) {
            const std::string text =
                "Unable to report service stopped: ending service process with exit code " + std::to_string(exitCode);
            diag::WriteLog(text);
            diag::ReportToEventLog(diag::EventError, env::ServiceDisplayName, text);
        }
        EndServiceProcess(exitCode);
    }
    DisarmServiceThreadWatch();
    crash::UnmarkServiceThread();
}

void WINAPI ServiceCtrlHandler(DWORD control) {
    ControlCall call(control);
    // Called from the dispatcher's own code: nothing may be thrown out of here.
    try {
        diag::WriteLog("Handler func " + std::to_string(control));
        switch (control) {
            case SERVICE_CONTROL_STOP:
                diag::WriteLog("Stop service command received");
                RunStopSteps();
                break;
            case SERVICE_CONTROL_SHUTDOWN:
                diag::WriteLog("Shutdown service command received");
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

ServiceEnd FinishService(DWORD exitCode) {
    std::unique_lock<std::mutex> guard(endLock);
    // Only a stopped report that the service control manager took makes the
    // dispatcher return on the main thread ("does not return until all running
    // services in the process have entered the SERVICE_STOPPED state",
    // StartServiceCtrlDispatcher): the ends that leave the service stop pending,
    // or stopped in the record alone, end the process here.
    if (!stoppedByControl || !StoppedReportAccepted()) {
        // A control's caller is answered once its handler has returned.
        endChanged.wait_for(guard, std::chrono::milliseconds(kHandlerReturnWaitMs),
                            [] { return controlCallsUnderWay == 0; });
        return ServiceEnd::EndsProcess;
    }
    handedOverExitCode = exitCode;
    endHandedOver = true;
    endChanged.notify_all();
    return ServiceEnd::HandsOver;
}

DWORD AwaitServiceEnd(DWORD graceMs) {
    DWORD exitCode = 0;
    {
        std::unique_lock<std::mutex> guard(endLock);
        // A service thread that ends the process itself does so meanwhile.
        endChanged.wait_for(guard, std::chrono::milliseconds(graceMs), [] { return endHandedOver; });
        if (endHandedOver) exitCode = handedOverExitCode;
        endChanged.wait_for(guard, std::chrono::milliseconds(kHandlerReturnWaitMs),
                            [] { return controlCallsUnderWay == 0; });
    }
    // Either way no stop sequence may be cut off before its stopped report.
    WaitForStopSequences();
    return exitCode;
}

void EndServiceProcess(DWORD exitCode) {
    DisarmServiceThreadWatch();
    // The log's writer gets a bounded moment for the lines still waiting.
    diag::FlushDebugLog(diag::DebugLogFlushMs);
    // Ends the whole process at once, every other thread included.
    win::Api.ExitProcess(exitCode);
    // Only a test's stand-in returns: then the calling thread alone ends.
    ::ExitThread(exitCode);
}

bool WaitForServiceThreadWatch(DWORD timeoutMs) {
    return !watchThread || ::WaitForSingleObject(watchThread.get(), timeoutMs) == WAIT_OBJECT_0;
}

void ResetServiceEnd() {
    std::lock_guard<std::mutex> guard(endLock);
    stoppedByControl = false;
    controlCallsUnderWay = 0;
    endHandedOver = false;
    handedOverExitCode = 0;
}

}  // namespace runtime
