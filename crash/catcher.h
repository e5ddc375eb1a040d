// Catching: the unhandled-exception filter for structured exceptions of every
// thread, the terminate handler for C++ exceptions nothing caught, and what
// happens with each exception afterwards.
#pragma once
#include <windows.h>

namespace crash {

// Installs the filter and the terminate handler and notes the main thread. Runs
// once, before main, from the settings unit's initialisation.
void InstallCrashCatching();

// How long the failing thread gives the reporter to build and save the report,
// which normally takes well under a second. A reporter still at it after this is
// stuck: the exception came while the failing thread held a lock the reporter
// needs (the loader's lock, which every new thread takes to start, or the
// heap's). The process then ends instead of hanging with nobody told.
constexpr DWORD ReportSavedWaitMs = 30000;

// The main thread: the one that initialised the program.
DWORD MainThreadId();

// The top-level filter that the system calls for an exception no frame handled.
LONG WINAPI CrashExceptionFilter(EXCEPTION_POINTERS* pointers);
// The handler std::terminate calls.
[[noreturn]] void CrashTerminateHandler();

// How the program goes on after an exception.
enum class CrashOutcome {
    ContinueThread,  // the faulting thread ends, the process goes on
    RestartProcess,  // the program is started again, this process ends
    CloseProcess,    // this process ends
};

// What the crash reporter does once the report is saved.
enum class CrashPlan {
    WindowWithCountdown,     // window; its automatic action continues after AutoDelay
    WindowWithoutCountdown,  // window; it waits for a button
    ContinueAtOnce,          // no window can be seen: continue without waiting
    EndProcess,              // no window can be seen and nothing can continue: end
};

// The decision table. The window's only automatic action is "continue", and only
// for an exception that can be continued. Where no window can be seen (a service
// without an interactive window station), waiting for a button would leave the
// process hanging for ever, out of reach of the service control manager's
// recovery: such a process continues when it can and otherwise ends, and the
// countdown, which only gives a person time to choose, is skipped.
CrashPlan PlanFor(bool continuable, bool autoContinue, bool windowCanBeSeen);

// Whether a person can see the windows of a process, from whether its window
// station has visible display surfaces and the session it runs in. Since Windows
// Vista session 0 holds services only and no user's desktop is shown there: a
// service installed as interactive gets the interactive station WinSta0 of that
// session, flagged visible, yet nobody sees its windows.
bool WindowsCanBeSeen(bool stationVisible, DWORD sessionId);

// WindowsCanBeSeen for this process. A failed query counts as not visible, so
// that the process ends rather than waits.
bool WindowStationIsVisible();

}  // namespace crash
