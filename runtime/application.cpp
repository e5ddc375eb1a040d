#include "runtime/application.h"

#include <condition_variable>
#include <mutex>

#include "runtime/status.h"
#include "runtime/supervisor.h"
#include "win/api.h"

namespace runtime {

std::atomic<SupervisorStateValue> SupervisorState{Idle};
PROCESS_INFORMATION ChildProcessInfo;
std::atomic<HANDLE> SupervisorWakeEvent{nullptr};

namespace {

std::mutex applicationLock;
std::condition_variable stopSequencesEnded;
int activeStopSequences = 0;
// Set once the service is about to end: by the supervisor's own end, or when
// ServiceMain has waited for the stop sequences.
bool serviceEnding = false;

bool IsStopState(SupervisorStateValue state) { return state == Stopping || state == Stopped; }

bool StopUnderWayLocked() { return activeStopSequences > 0 || IsStopState(SupervisorState.load()); }

}  // namespace

DWORD ChildProcessId() {
    std::lock_guard<std::mutex> guard(applicationLock);
    return ChildProcessInfo.dwProcessId;
}

PinnedChildProcess::PinnedChildProcess() {
    std::lock_guard<std::mutex> guard(applicationLock);
    if (ChildProcessInfo.hProcess == nullptr) return;
    HANDLE pin = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ChildProcessInfo.hProcess, ::GetCurrentProcess(), &pin,
                           SYNCHRONIZE, FALSE, 0)) {
        return;
    }
    handle_.reset(pin);
    id_ = ChildProcessInfo.dwProcessId;
}

bool SetSupervisorState(SupervisorStateValue state) {
    SupervisorStateValue current = SupervisorState.load();
    do {
        if (IsStopState(current)) return false;
    } while (!SupervisorState.compare_exchange_weak(current, state));
    return true;
}

bool StopUnderWay() {
    std::lock_guard<std::mutex> guard(applicationLock);
    return StopUnderWayLocked();
}

bool ReportForSupervisor(DWORD state, DWORD exitCode, DWORD waitHint) {
    // Under the lock, so that a stop's first report can never be followed by a
    // start-pending or running report of the supervisor.
    std::lock_guard<std::mutex> guard(applicationLock);
    if (StopUnderWayLocked()) return false;
    // Running once the service control manager has taken it.
    if (ReportServiceStatus(state, exitCode, waitHint) && state == SERVICE_RUNNING) SetSupervisorState(Running);
    return true;
}

FirstReport ReportFirstStartPending(DWORD waitHint) {
    std::lock_guard<std::mutex> guard(applicationLock);
    if (StopUnderWayLocked()) return FirstReport::Refused;
    PrepareFirstServiceReport();
    return ReportServiceStatus(SERVICE_START_PENDING, 0, waitHint) ? FirstReport::Sent : FirstReport::Failed;
}

bool LaunchUnlessStopping(const std::function<void()>& launch) {
    std::lock_guard<std::mutex> guard(applicationLock);
    if (StopUnderWayLocked()) return false;
    launch();
    return true;
}

namespace {
void CloseHandleLocked() {
    if (ChildProcessInfo.hProcess != nullptr) {
        win::Api.CloseProcessHandle(ChildProcessInfo.hProcess);
        ChildProcessInfo.hProcess = nullptr;
        // With its last handle closed the id may go to another program.
        ChildProcessInfo.dwProcessId = 0;
        ChildProcessInfo.dwThreadId = 0;
    }
}
}  // namespace

ChildExit CheckChildExit() {
    std::lock_guard<std::mutex> guard(applicationLock);
    ChildExit result;
    if (ChildProcessInfo.hProcess == nullptr) {
        result.status = ExitStatus::EndedClean;
        result.handleGone = true;
        return result;
    }
    result.status = GetProcessExitStatus(ChildProcessInfo.hProcess, result.exitCode);
    if (result.status == ExitStatus::EndedClean || result.status == ExitStatus::EndedWithCode) CloseHandleLocked();
    return result;
}

void TerminateChild() {
    std::lock_guard<std::mutex> guard(applicationLock);
    // A failure is not reported: the stop ends as after a successful termination.
    if (ChildProcessInfo.hProcess != nullptr) win::Api.TerminateProcess(ChildProcessInfo.hProcess, 0);
}

void CloseChildProcessHandle() {
    std::lock_guard<std::mutex> guard(applicationLock);
    CloseHandleLocked();
}

bool EnterStopSequence() {
    std::lock_guard<std::mutex> guard(applicationLock);
    if (serviceEnding) return false;
    ++activeStopSequences;
    return true;
}

void LeaveStopSequence() {
    std::lock_guard<std::mutex> guard(applicationLock);
    if (--activeStopSequences == 0) stopSequencesEnded.notify_all();
}

void BeginStopping() {
    {
        // Under the lock: a launch either happened before (and this stop closes
        // that application) or sees Stopping and does not happen.
        std::lock_guard<std::mutex> guard(applicationLock);
        SupervisorState = Stopping;
    }
    if (HANDLE wake = SupervisorWakeEvent) ::SetEvent(wake);
}

void FinishStopping() {
    {
        std::lock_guard<std::mutex> guard(applicationLock);
        SupervisorState = Stopped;
        CloseHandleLocked();
    }
    // The supervisor need not wait out its current interval to see the end.
    if (HANDLE wake = SupervisorWakeEvent) ::SetEvent(wake);
}

bool ClaimServiceEnd() {
    std::lock_guard<std::mutex> guard(applicationLock);
    if (StopUnderWayLocked()) return false;
    serviceEnding = true;
    return true;
}

void WaitForStopSequences() {
    std::unique_lock<std::mutex> guard(applicationLock);
    stopSequencesEnded.wait(guard, [] { return activeStopSequences == 0; });
    serviceEnding = true;
}

void ResetApplicationState() {
    std::lock_guard<std::mutex> guard(applicationLock);
    SupervisorState = Idle;
    ZeroMemory(&ChildProcessInfo, sizeof ChildProcessInfo);
    activeStopSequences = 0;
    serviceEnding = false;
}

}  // namespace runtime
