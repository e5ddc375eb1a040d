// The service's entry point, started by the service control dispatcher, and its
// control handler.
#pragma once
#include <windows.h>

#include <atomic>

namespace runtime {

// Registers the handlers, reports start pending, runs the supervisor and ends the
// process with its result (1064 when an exception left it). Returns only after an
// early failure, having reported stopped.
void WINAPI ServiceMain(DWORD argc, LPSTR* argv);

// Called by the dispatcher for every control request; a stop or shutdown returns
// only once the user mode application has ended and stopped has been reported.
void WINAPI ServiceCtrlHandler(DWORD control);

// ServiceMain up to its ExitProcess: true with the exit code the process ends
// with, false after an early failure (ServiceMain then returns). After a stop or
// shutdown control it returns only once the handler has returned and
// ControlAnswerGraceMs more have passed, for the dispatcher's answer to that control.
bool RunService(DWORD& exitCode);
constexpr DWORD ControlAnswerGraceMs = 250;

// For the dispatcher's caller once the service control dispatcher has returned:
// waits while ServiceMain still runs, so that the process ends by its hand (its
// stop sequences have made their reports by then), not by the start-up sequence's.
// Bounded: a service thread that does not come to its end in time is given up on,
// once no stop sequence is under way any more.
void WaitForServiceEnd();

// The wait above for a given activity flag and bound (milliseconds): returns when
// the flag is false or the bound has passed, and in either case only once no stop
// sequence is under way; none may begin afterwards.
void WaitForServiceThread(const std::atomic<bool>& serviceMainActive, DWORD graceMs);

// Longer than the service thread's longest step that does not look out for a stop
// (the launch's wait of up to 20 s for the application to become idle for input).
constexpr DWORD ServiceEndGraceMs = 30000;

}  // namespace runtime
