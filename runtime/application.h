// What the supervisor, the stop sequences and the console handler share about the
// user mode application: its state, its process, the wake event, and the rules by
// which they agree on them.
//
// One lock guards the application's process handle, the decision to launch, the
// move to Stopping and the count of stop sequences under way. With it:
// - the process handle is closed once, by whoever first sees the application's
//   end (or ends a stop sequence), and never used after that;
// - once a stop sequence has begun no application is launched, and the
//   supervisor makes no status report of its own any more;
// - the service does not end while a stop sequence has yet to make its stopped
//   report.
//
// Lock order, where more than one lock is held: the stop steps' lock (stop.cpp,
// one stop sequence at a time), then this lock, then the status lock (status.cpp,
// one report at a time). No code takes them the other way round.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>

#include "win/handle.h"

namespace runtime {

enum SupervisorStateValue : unsigned char {
    Idle = 0,             // nothing launched yet
    Starting = 1,         // launched, not yet reported running
    Running = 2,          // the service has been reported running for this run
    AwaitingRestart = 3,  // ended with a restart code; a relaunch is pending
    Stopping = 4,         // a stop sequence is closing the application
    Stopped = 5,          // a stop sequence has finished with the application
};

extern std::atomic<SupervisorStateValue> SupervisorState;
// The current run of the application. The process handle is null before a launch,
// after a failed one and once it has been closed; read it only through the
// functions below.
extern PROCESS_INFORMATION ChildProcessInfo;
// Manual reset; set by a stop sequence to wake the supervisor at once. Atomic: a
// console shutdown may begin a stop sequence while ServiceMain is creating it.
extern std::atomic<HANDLE> SupervisorWakeEvent;

enum class ExitStatus { StillActive = 0, EndedClean = 1, EndedWithCode = 2, QueryFailed = 3 };

// The application's process id: 0 when none was launched and once its process
// handle has been closed (Windows may give the id to another program then).
DWORD ChildProcessId();

// The application's process id for a window look-up and the message that follows
// it, kept from going to another program while this lives: Windows gives the id
// of a process that has ended to another one only once every handle to it is
// closed, and the shared handle may be closed meanwhile by whoever sees the end.
// Id() is 0 when there is no open handle (no window then matches).
class PinnedChildProcess {
public:
    PinnedChildProcess();
    DWORD Id() const { return id_; }

private:
    win::UniqueKernelHandle handle_;
    DWORD id_ = 0;
};

// Moves the state unless a stop sequence has taken it over (Stopping, Stopped).
bool SetSupervisorState(SupervisorStateValue state);

// True once a stop sequence has begun (its first report made or the state moved
// to Stopping or Stopped).
bool StopUnderWay();

// Makes a status report of the supervisor's own, unless a stop sequence has begun;
// for a running report that SetServiceStatus takes the state moves to Running
// with it. False when nothing was reported.
bool ReportForSupervisor(DWORD state, DWORD exitCode, DWORD waitHint);

enum class FirstReport { Sent, Failed, Refused };
// ServiceMain's first start-pending report (checkpoint 2), through the same gate:
// Refused, with nothing reported, when a stop sequence (a console shutdown) began
// before it; that stop makes the reports then.
FirstReport ReportFirstStartPending(DWORD waitHint);

// Runs launch(), which fills ChildProcessInfo, under the lock unless a stop
// sequence has begun. False when refused.
bool LaunchUnlessStopping(const std::function<void()>& launch);

struct ChildExit {
    ExitStatus status = ExitStatus::StillActive;
    DWORD exitCode = 0;
    bool handleGone = false;  // closed before this check: its end was seen elsewhere
};
// Reads the application's exit status (GetProcessExitStatus); an end that is seen
// closes the process handle at once. A handle already closed reports an end with
// handleGone set and is not touched.
ChildExit CheckChildExit();
// Terminates the application with exit code 0 while its handle is open.
void TerminateChild();
// Closes the process handle if it is still open.
void CloseChildProcessHandle();

// Stop sequences. EnterStopSequence comes before a stop's first report and is
// false when the service is already ending on its own (the stop then makes no
// report at all); every true is matched by LeaveStopSequence after the stop's
// stopped report.
bool EnterStopSequence();
void LeaveStopSequence();
// The stop sequence's first step: the state becomes Stopping, the supervisor wakes.
void BeginStopping();
// Its last step: the state becomes Stopped and the process handle is closed.
void FinishStopping();

// The supervisor's claim to end the service with its own reports: true when no
// stop sequence has begun; from then on stop requests are answered without reports.
bool ClaimServiceEnd();
// Waits until no stop sequence is under way and lets no new one begin; the service
// process may end afterwards.
void WaitForStopSequences();

// Back to the start values (tests run the runtime several times in one process).
void ResetApplicationState();

}  // namespace runtime
