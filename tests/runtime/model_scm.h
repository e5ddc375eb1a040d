// A service control manager that keeps Windows' rules, for the service runtime
// run inside the test process. Wine's differs where it matters to the runtime: it
// calls the control handler on a thread of its own for each control, and a stop's
// answer can come after the dispatcher has returned; each difference has hidden a
// fault once. This one stands in, through the function table, for the dispatcher,
// the handler's registration, the status reports and the process's end, and for
// ControlService and the system's shutdown notice on the other side:
// - StartServiceCtrlDispatcherA starts the table's ServiceMain on a thread of its
//   own and delivers every control on the calling thread, one at a time; it
//   returns only once a stopped report has been accepted;
// - a control is sent only in a state and with the accepted controls that let
//   ControlService send it (a stop is refused while start pending with no
//   controls accepted), and none after a stop;
// - no report is accepted after an accepted stopped report, nor after the
//   process's end;
// - ExitProcess ends the dispatcher's thread too (other threads of the test run
//   on, and what they report afterwards is a breach of the rules).
// Each breach is recorded; StatusCapture fails the test on any.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace runtimetest {
namespace scm {

// The status handle the model gives out.
SERVICE_STATUS_HANDLE StatusHandle();

// Back to a process that has not connected yet: no dispatcher, no handler, no
// report, no end, no breach; the knobs below off.
void Reset();
// Puts the model's functions into win::Api (the caller restores the table).
void Install();

// The members of the table, for tests that wrap one of them.
BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler);
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);
VOID WINAPI ExitProcess(UINT code);

// One call of SetServiceStatus and whether the manager took it.
struct Report {
    SERVICE_STATUS status;
    bool accepted;
};
std::vector<Report> Reports();
// The reports the manager took; the service's state is the last one's.
std::vector<SERVICE_STATUS> AcceptedReports();

// ControlService: waits for its turn (one control at a time), refuses by the
// service's state and accepted controls, or sends the control to the dispatcher
// and waits for the handler's return. error is 0 when it was sent and handled;
// status the service's latest accepted status.
struct ControlAnswer {
    DWORD error;
    SERVICE_STATUS status;
};
ControlAnswer Control(DWORD control, DWORD timeoutMs = 120000);
// The system's shutdown notice: sent like a control to a service that has not
// stopped, has not been sent a stop and accepts it. True when it was sent.
bool Shutdown(DWORD timeoutMs = 120000);

// The dispatcher has returned (TRUE) on its thread.
bool DispatcherReturned();
// Waits for the thread that the dispatcher started for ServiceMain to end.
bool WaitForServiceThread(DWORD timeoutMs);
DWORD ServiceThreadId();
DWORD DispatcherThreadId();

// Every call of ExitProcess, in order: the first one ended the process.
struct ProcessEnd {
    DWORD code;
    DWORD threadId;
};
std::vector<ProcessEnd> ProcessEnds();

// Breaches of the rules seen so far.
std::vector<std::string> Breaches();

// Knobs of the tests: refuse reports (with the error), hold each stopped report
// back before it is judged, yield in each call, or take every report whatever
// came before (for tests of the record alone).
void Refuse(bool refuse, DWORD error);
// Refuses only the reports of this state (0: none).
void RefuseReportsOf(DWORD state, DWORD error);
// Runs hook on the reporting thread at the start of each call, before anything is
// judged (the runtime's status lock is held then: the hook must not report).
void OnEachReport(std::function<void(const SERVICE_STATUS&)> hook);
void DelayStoppedReports(DWORD ms);
void PauseInEachSend(bool pause);
void AcceptEveryReport();

}  // namespace scm
}  // namespace runtimetest
