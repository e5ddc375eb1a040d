#include "runtime/status.h"

#include <mutex>
#include <string>

#include "diag/debug_log.h"
#include "diag/event_log.h"
#include "env/settings.h"
#include "win/api.h"

namespace runtime {

SERVICE_STATUS ServiceStatus;
SERVICE_STATUS_HANDLE ServiceStatusHandle = nullptr;

namespace {

// The control handler (main thread), the supervisor (service thread) and the
// console handlers (system threads) all report. One lock around the whole report
// keeps each record whole and each checkpoint step counted once.
std::mutex statusLock;
bool stoppedReportAccepted = false;

bool SendLocked(DWORD state, DWORD exitCode, DWORD waitHint) {
    ApplyStatusReport(ServiceStatus, state, exitCode, waitHint);
    diag::WriteLog("Report service status: " + std::to_string(state));
    if (ServiceStatusHandle == nullptr) return true;
    const bool accepted = win::Api.SetServiceStatus(ServiceStatusHandle, &ServiceStatus) != FALSE;
    if (!accepted) {
        // No retry: the record keeps the new values and the caller carries on.
        diag::WriteLog("SetServiceStatus. Error");
        diag::ReportToEventLog(diag::EventError, env::ServiceDisplayName, "SetServiceStatus");
    } else if (state == SERVICE_STOPPED) {
        stoppedReportAccepted = true;
    }
    return accepted;
}

}  // namespace

void ApplyStatusReport(SERVICE_STATUS& status, DWORD state, DWORD exitCode, DWORD waitHint) {
    // Nothing is accepted while starting: the service control manager then refuses
    // stop requests until the application is up.
    status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : AcceptedControls;
    status.dwCurrentState = state;
    status.dwWin32ExitCode = exitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
    status.dwWaitHint = waitHint;
    // Pending states count on through any run of pending reports.
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
        status.dwCheckPoint = 0;
    } else {
        ++status.dwCheckPoint;
    }
}

bool ReportServiceStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
    std::lock_guard<std::mutex> guard(statusLock);
    return SendLocked(state, exitCode, waitHint);
}

bool ReportCurrentServiceStatus() {
    std::lock_guard<std::mutex> guard(statusLock);
    return SendLocked(ServiceStatus.dwCurrentState, 0, 0);
}

void SetOwnProcessServiceType() {
    std::lock_guard<std::mutex> guard(statusLock);
    ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
}

void PrepareFirstServiceReport() {
    std::lock_guard<std::mutex> guard(statusLock);
    ServiceStatus.dwServiceSpecificExitCode = 0;
    ServiceStatus.dwCheckPoint = 1;
}

DWORD CurrentServiceState() {
    std::lock_guard<std::mutex> guard(statusLock);
    return ServiceStatus.dwCurrentState;
}

bool StoppedReportAccepted() {
    std::lock_guard<std::mutex> guard(statusLock);
    return stoppedReportAccepted;
}

bool StoppedReportRefused() {
    std::lock_guard<std::mutex> guard(statusLock);
    return ServiceStatusHandle != nullptr && ServiceStatus.dwCurrentState == SERVICE_STOPPED && !stoppedReportAccepted;
}

void ResetServiceStatus() {
    std::lock_guard<std::mutex> guard(statusLock);
    ZeroMemory(&ServiceStatus, sizeof ServiceStatus);
    stoppedReportAccepted = false;
}

}  // namespace runtime
