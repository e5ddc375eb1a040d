// The service's entry point, started by the service control dispatcher, and its
// control handler.
#pragma once
#include <windows.h>

#include <atomic>

namespace runtime {

// Registers the handlers, reports start pending and runs the supervisor. After a
// stop or shutdown control has made the stopped report it hands the exit code to
// the main thread and returns; any other end (an exit code of the gateway that
// ends the service, an exception in the supervisor) ends the process here.
// After an early failure (reported stopped) it ends the process at once, with 0,
// or with the error when the wake event could not be made.
void WINAPI ServiceMain(DWORD argc, LPSTR* argv);

// Called by the dispatcher for every control request; a stop or shutdown returns
// only once the user mode application has ended and stopped has been reported.
void WINAPI ServiceCtrlHandler(DWORD control);

// ServiceMain up to its end: true with the exit code the process ends with,
// false with it after an early failure.
bool RunService(DWORD& exitCode);

// How the service thread leaves once RunService has returned true.
enum class ServiceEnd {
    EndsProcess,  // it ends the process itself: no control waits for its answer
    HandsOver,    // a stop or shutdown control made the stopped report: the main
                  // thread ends the process once the dispatcher has returned
};
// Decides the above and, for HandsOver, leaves the exit code for the main thread.
ServiceEnd FinishService(DWORD exitCode);

// For the main thread once the service control dispatcher has returned: waits for
// the service thread's hand-over, for the return of a control handler that still
// runs (Wine calls it on a thread of its own) and for every stop sequence's
// stopped report; returns the exit code to end the process with. Bounded: a
// service thread that does not come to its end in time is given up on (exit code
// 0), once no stop sequence is under way any more.
DWORD AwaitServiceEnd(DWORD graceMs);

// Longer than the service thread's longest step that does not look out for a stop
// (the launch's wait of up to 20 s for the application to become idle for input).
constexpr DWORD ServiceEndGraceMs = 30000;

// Ends the process with the exit code: the one way in which the service process
// ends on purpose, from the main thread or the service thread.
[[noreturn]] void EndServiceProcess(DWORD exitCode);

// Waits for the watch over the last ServiceMain's thread to end (tests: the
// watch ends without a word once the service's own end has disarmed it).
bool WaitForServiceThreadWatch(DWORD timeoutMs);

// Back to the start values (tests run the service several times in one process).
void ResetServiceEnd();

}  // namespace runtime
