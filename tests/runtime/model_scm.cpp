#include "model_scm.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "win/api.h"

namespace runtimetest {
namespace scm {

namespace {

const SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<ULONG_PTR>(0x5A7));

// The ControlService page: "The SCM processes service control notifications in a
// serial fashion ... a call to ControlService will block for 30 seconds if any
// service is busy handling a control code. If the busy service still has not
// returned from its handler function when the timeout expires, ControlService
// fails with ERROR_SERVICE_REQUEST_TIMEOUT."
// https://learn.microsoft.com/en-us/windows/win32/api/winsvc/nf-winsvc-controlservice
constexpr DWORD kHandlerAnswerMs = 30000;

// How long the dispatcher holds its return after the stopped report for the
// service thread to end the process or return (see below).
constexpr DWORD kReturnHoldMs = 10000;

std::mutex lock;
std::condition_variable changed;

struct State {
    bool dispatcherCalled = false;
    bool dispatcherReturned = false;
    DWORD dispatcherThread = 0;
    HANDLE serviceThread = nullptr;
    DWORD serviceThreadId = 0;
    bool serviceMainReturned = false;
    LPSERVICE_MAIN_FUNCTIONA serviceMain = nullptr;
    char serviceName[64] = {};
    LPHANDLER_FUNCTION handler = nullptr;

    // The service as the manager sees it: its last accepted report.
    SERVICE_STATUS current = {};
    bool stoppedAccepted = false;
    bool stopSent = false;
    bool shutdownSent = false;

    // The control on its way to the dispatcher's thread, and the one at a time
    // that ControlService lets through.
    bool controlInProgress = false;
    bool controlPending = false;
    DWORD pendingControl = 0;
    unsigned long long controlsHandled = 0;
    DWORD answerError = 0;

    bool processEnded = false;
    DWORD endCode = 0;
    std::vector<ProcessEnd> ends;

    std::vector<Report> reports;
    std::vector<std::string> breaches;

    bool refusing = false;
    DWORD refusalError = 0;
    DWORD refusedState = 0;
    std::function<void(const SERVICE_STATUS&)> hook;
    DWORD stoppedDelayMs = 0;
    bool pauseInSend = false;
    bool acceptEvery = false;
};
State state;

std::string StateName(DWORD s) { return std::to_string(s); }

DWORD WINAPI RunServiceMain(LPVOID) {
    LPSERVICE_MAIN_FUNCTIONA main = nullptr;
    char* argv[2] = {nullptr, nullptr};
    {
        std::lock_guard<std::mutex> guard(lock);
        main = state.serviceMain;
        argv[0] = state.serviceName;
    }
    // The service's name is its first argument.
    main(1, argv);
    std::lock_guard<std::mutex> guard(lock);
    state.serviceMainReturned = true;
    changed.notify_all();
    return 0;
}

// What ControlService does with the control in the service's present state, by
// the table of its remarks: in STOPPED nothing is sent (ERROR_SERVICE_NOT_ACTIVE);
// in STOP_PENDING nothing (ERROR_SERVICE_CANNOT_ACCEPT_CTRL); in START_PENDING a
// stop only if the service accepts it, anything else not at all; in the other
// states a control the service accepts (ERROR_INVALID_SERVICE_CONTROL otherwise).
// "All running services accept the SERVICE_CONTROL_INTERROGATE control code by
// default"; user-defined codes (128 to 255) are the service's own to handle.
// And the Service Control Handler Function page: "After the SCM sends this
// control code [SERVICE_CONTROL_STOP], it will not send other control codes."
// https://learn.microsoft.com/en-us/windows/win32/services/service-control-handler-function
DWORD RefusalLocked(DWORD control) {
    if (!state.dispatcherCalled || state.dispatcherReturned || state.processEnded || state.stoppedAccepted) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    if (state.stopSent || state.shutdownSent) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    const DWORD accepted = state.current.dwControlsAccepted;
    // The shutdown notice goes to every service that has not stopped and accepts
    // it, pending or not (see Shutdown below).
    if (control == SERVICE_CONTROL_SHUTDOWN) {
        return (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0 ? 0 : ERROR_INVALID_SERVICE_CONTROL;
    }
    switch (state.current.dwCurrentState) {
        case SERVICE_STOP_PENDING:
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        case SERVICE_START_PENDING:
            if (control != SERVICE_CONTROL_STOP) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            break;
        default:
            break;
    }
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return (accepted & SERVICE_ACCEPT_STOP) != 0 ? 0 : ERROR_INVALID_SERVICE_CONTROL;
        case SERVICE_CONTROL_INTERROGATE:
            return 0;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0 ? 0 : ERROR_INVALID_SERVICE_CONTROL;
        case SERVICE_CONTROL_PARAMCHANGE:
            return (accepted & SERVICE_ACCEPT_PARAMCHANGE) != 0 ? 0 : ERROR_INVALID_SERVICE_CONTROL;
        default:
            return control >= 128 && control <= 255 ? 0 : ERROR_INVALID_SERVICE_CONTROL;
    }
}

// Sends the control to the dispatcher's thread unless the rules refuse it, and
// waits for the handler to return.
ControlAnswer Send(DWORD control, DWORD timeoutMs) {
    std::unique_lock<std::mutex> guard(lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!changed.wait_until(guard, deadline, [] { return !state.controlInProgress; })) {
        return {ERROR_SERVICE_REQUEST_TIMEOUT, state.current};
    }
    const DWORD refusal = RefusalLocked(control);
    if (refusal != 0) return {refusal, state.current};
    state.controlInProgress = true;
    state.controlPending = true;
    state.pendingControl = control;
    if (control == SERVICE_CONTROL_STOP) state.stopSent = true;
    if (control == SERVICE_CONTROL_SHUTDOWN) state.shutdownSent = true;
    const unsigned long long handled = state.controlsHandled;
    changed.notify_all();
    const DWORD answerMs = timeoutMs < kHandlerAnswerMs ? timeoutMs : kHandlerAnswerMs;
    // The handler keeps running after a time-out; the next control waits for it.
    if (!changed.wait_for(guard, std::chrono::milliseconds(answerMs),
                          [&] { return state.controlsHandled != handled || state.processEnded; })) {
        return {ERROR_SERVICE_REQUEST_TIMEOUT, state.current};
    }
    // A process that ended meanwhile took the answer with it.
    if (state.controlsHandled == handled) return {ERROR_BROKEN_PIPE, state.current};
    return {state.answerError, state.current};
}

}  // namespace

SERVICE_STATUS_HANDLE StatusHandle() { return kStatusHandle; }

void Reset() {
    std::lock_guard<std::mutex> guard(lock);
    if (state.serviceThread != nullptr) ::CloseHandle(state.serviceThread);
    state = State();
}

void Install() {
    win::Api.StartServiceCtrlDispatcherA = StartServiceCtrlDispatcherA;
    win::Api.RegisterServiceCtrlHandlerA = RegisterServiceCtrlHandlerA;
    win::Api.SetServiceStatus = SetServiceStatus;
    win::Api.ExitProcess = ExitProcess;
}

// StartServiceCtrlDispatcher's page: "If StartServiceCtrlDispatcher succeeds, it
// connects the calling thread to the service control manager and does not return
// until all running services in the process have entered the SERVICE_STOPPED
// state. ... The main thread acts as a dispatcher, invoking the appropriate
// HandlerEx function to handle control requests, or creating a new thread to
// execute the appropriate ServiceMain function when a new service is started."
// And: "Each process can call StartServiceCtrlDispatcher only one time."
// https://learn.microsoft.com/en-us/windows/win32/api/winsvc/nf-winsvc-startservicectrldispatchera
BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (state.dispatcherCalled) {
            ::SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        if (table == nullptr || table[0].lpServiceProc == nullptr) {
            ::SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        state.dispatcherCalled = true;
        state.dispatcherThread = ::GetCurrentThreadId();
        state.serviceMain = table[0].lpServiceProc;
        lstrcpynA(state.serviceName, table[0].lpServiceName != nullptr ? table[0].lpServiceName : "",
                  sizeof state.serviceName);
        // Until its first report the service is starting and accepts nothing.
        state.current.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        state.current.dwCurrentState = SERVICE_START_PENDING;
        state.serviceThread = ::CreateThread(nullptr, 0, RunServiceMain, nullptr, 0, &state.serviceThreadId);
    }
    for (;;) {
        LPHANDLER_FUNCTION handler = nullptr;
        DWORD control = 0;
        bool ended = false;
        DWORD endCode = 0;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [] { return state.controlPending || state.stoppedAccepted || state.processEnded; });
            if (state.processEnded) {
                ended = true;
                endCode = state.endCode;
            } else if (state.stoppedAccepted) {
                // A control on its way meets a stopped service: not delivered.
                if (state.controlPending) {
                    state.controlPending = false;
                    state.answerError = ERROR_SERVICE_NOT_ACTIVE;
                    ++state.controlsHandled;
                    state.controlInProgress = false;
                    changed.notify_all();
                }
                // The return is held while the service thread may still end the
                // process itself: ExitProcess ends every thread at once, and its
                // stand-in can end this one only while it is in here. (Windows
                // returns after the stopped report, not at a given moment.)
                changed.wait_for(guard, std::chrono::milliseconds(kReturnHoldMs),
                                 [] { return state.processEnded || state.serviceMainReturned; });
                if (state.processEnded) {
                    ended = true;
                    endCode = state.endCode;
                } else {
                    state.dispatcherReturned = true;
                    changed.notify_all();
                    return TRUE;
                }
            } else {
                state.controlPending = false;
                control = state.pendingControl;
                handler = state.handler;
            }
        }
        // The process's end ends this thread as well (outside the lock).
        if (ended) ::ExitThread(endCode);
        // Service Control Handler Function: the handler "executes in the context
        // of the control dispatcher".
        if (handler != nullptr) handler(control);
        std::lock_guard<std::mutex> guard(lock);
        state.answerError = 0;
        ++state.controlsHandled;
        state.controlInProgress = false;
        changed.notify_all();
    }
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION handler) {
    std::lock_guard<std::mutex> guard(lock);
    state.handler = handler;
    return kStatusHandle;
}

// SetServiceStatus's page, among its best practices: "If the status is
// SERVICE_STOPPED, perform all necessary cleanup and call SetServiceStatus one
// time only. ... The first call to the function in the SERVICE_STOPPED state
// closes the RPC context handle and any subsequent calls can cause the process to
// crash." and "Do not attempt to perform any additional work after calling
// SetServiceStatus with SERVICE_STOPPED, because the service process can be
// terminated at any time." A later call is refused here (ERROR_INVALID_HANDLE,
// one of the page's errors) and is a breach.
// https://learn.microsoft.com/en-us/windows/win32/api/winsvc/nf-winsvc-setservicestatus
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    bool pause = false;
    DWORD stoppedDelay = 0;
    std::function<void(const SERVICE_STATUS&)> hook;
    {
        std::lock_guard<std::mutex> guard(lock);
        pause = state.pauseInSend;
        stoppedDelay = state.stoppedDelayMs;
        hook = state.hook;
    }
    if (hook) hook(*status);
    if (pause) ::Sleep(1);
    if (status->dwCurrentState == SERVICE_STOPPED && stoppedDelay > 0) ::Sleep(stoppedDelay);
    std::lock_guard<std::mutex> guard(lock);
    DWORD error = 0;
    if (state.processEnded) {
        state.breaches.push_back("report " + StateName(status->dwCurrentState) + " after the process's end");
        error = ERROR_INVALID_HANDLE;
    } else if (handle != kStatusHandle) {
        error = ERROR_INVALID_HANDLE;
    } else if (state.stoppedAccepted && !state.acceptEvery) {
        state.breaches.push_back("report " + StateName(status->dwCurrentState) + " after an accepted stopped report");
        error = ERROR_INVALID_HANDLE;
    } else if (state.refusing || (state.refusedState != 0 && status->dwCurrentState == state.refusedState)) {
        error = state.refusalError;
    }
    state.reports.push_back({*status, error == 0});
    if (error != 0) {
        ::SetLastError(error);
        return FALSE;
    }
    state.current = *status;
    if (status->dwCurrentState == SERVICE_STOPPED) state.stoppedAccepted = true;
    changed.notify_all();
    return TRUE;
}

VOID WINAPI ExitProcess(UINT code) {
    std::lock_guard<std::mutex> guard(lock);
    state.ends.push_back({code, ::GetCurrentThreadId()});
    if (!state.processEnded) {
        state.processEnded = true;
        state.endCode = code;
    }
    changed.notify_all();
}

std::vector<Report> Reports() {
    std::lock_guard<std::mutex> guard(lock);
    return state.reports;
}

std::vector<SERVICE_STATUS> AcceptedReports() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<SERVICE_STATUS> accepted;
    for (const Report& r : state.reports) {
        if (r.accepted) accepted.push_back(r.status);
    }
    return accepted;
}

ControlAnswer Control(DWORD control, DWORD timeoutMs) {
    // ControlService takes no shutdown: the system sends it (Shutdown below).
    if (control == SERVICE_CONTROL_SHUTDOWN) {
        std::lock_guard<std::mutex> guard(lock);
        return {ERROR_INVALID_PARAMETER, state.current};
    }
    return Send(control, timeoutMs);
}

// The Service Control Handler Function page: "all control handlers that have
// called SetServiceStatus with the SERVICE_ACCEPT_SHUTDOWN control code receive
// the SERVICE_CONTROL_SHUTDOWN control code"; the manager "enumerates the list of
// running services and sends the SERVICE_CONTROL_SHUTDOWN command".
bool Shutdown(DWORD timeoutMs) { return Send(SERVICE_CONTROL_SHUTDOWN, timeoutMs).error == 0; }

bool DispatcherReturned() {
    std::lock_guard<std::mutex> guard(lock);
    return state.dispatcherReturned;
}

bool WaitForServiceThread(DWORD timeoutMs) {
    HANDLE thread = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        thread = state.serviceThread;
    }
    return thread == nullptr || ::WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
}

DWORD ServiceThreadId() {
    std::lock_guard<std::mutex> guard(lock);
    return state.serviceThreadId;
}

DWORD DispatcherThreadId() {
    std::lock_guard<std::mutex> guard(lock);
    return state.dispatcherThread;
}

std::vector<ProcessEnd> ProcessEnds() {
    std::lock_guard<std::mutex> guard(lock);
    return state.ends;
}

std::vector<std::string> Breaches() {
    std::lock_guard<std::mutex> guard(lock);
    return state.breaches;
}

void Refuse(bool refuse, DWORD error) {
    std::lock_guard<std::mutex> guard(lock);
    state.refusing = refuse;
    state.refusalError = error;
}

void RefuseReportsOf(DWORD reportState, DWORD error) {
    std::lock_guard<std::mutex> guard(lock);
    state.refusedState = reportState;
    state.refusalError = error;
}

void OnEachReport(std::function<void(const SERVICE_STATUS&)> hook) {
    std::lock_guard<std::mutex> guard(lock);
    state.hook = std::move(hook);
}

void DelayStoppedReports(DWORD ms) {
    std::lock_guard<std::mutex> guard(lock);
    state.stoppedDelayMs = ms;
}

void PauseInEachSend(bool pause) {
    std::lock_guard<std::mutex> guard(lock);
    state.pauseInSend = pause;
}

void AcceptEveryReport() {
    std::lock_guard<std::mutex> guard(lock);
    state.acceptEvery = true;
}

}  // namespace scm
}  // namespace runtimetest
