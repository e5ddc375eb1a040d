// The service's status record and the one way of reporting it to the service
// control manager.
#pragma once
#include <windows.h>

namespace runtime {

// The record every report sends. The dispatcher zeroes it before it connects to
// the service control manager; from then on only the functions below write it.
extern SERVICE_STATUS ServiceStatus;
// Set once by ServiceMain before any other thread can report; null when the
// registration failed (reports then only log).
extern SERVICE_STATUS_HANDLE ServiceStatusHandle;

// Controls accepted in every state but start pending: stop and shutdown.
constexpr DWORD AcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

// The record changes of one report (pure): accepted controls, state, exit code
// fields, wait hint and the checkpoint step.
void ApplyStatusReport(SERVICE_STATUS& status, DWORD state, DWORD exitCode, DWORD waitHint);

// Fills the record, logs "Report service status: <state>" and sends it. True when
// SetServiceStatus accepted it or there is no status handle. Safe from any thread:
// filling, the checkpoint step and the sending of one report never interleave with
// another's.
bool ReportServiceStatus(DWORD state, DWORD exitCode, DWORD waitHint);

// Reports the state of the latest report again, with exit code 0 and wait hint 0,
// read and sent under the same lock so that no other report slips in between.
bool ReportCurrentServiceStatus();

// ServiceMain's preparation of the record: own-process type for every report.
void SetOwnProcessServiceType();
// ServiceMain's preparation of the first report: no service-specific code and
// checkpoint 1, so that the first start-pending report carries checkpoint 2.
void PrepareFirstServiceReport();

// The current state of the record (under the lock).
DWORD CurrentServiceState();

// Whether SetServiceStatus has taken a stopped report. Only then does the
// dispatcher return on the main thread: StartServiceCtrlDispatcher returns once
// every service of the process has entered the stopped state as the service
// control manager sees it, whatever the record holds.
bool StoppedReportAccepted();
// The latest report was a stopped report that SetServiceStatus refused: the
// manager still sees the service in its state before, and the dispatcher does not
// return.
bool StoppedReportRefused();

// The record zeroed and no stopped report taken: the command-line dispatcher's
// start before it connects to the service control manager.
void ResetServiceStatus();

}  // namespace runtime
