#include "admin/service_state.h"

#include <windows.h>

#include <string>

#include "diag/error_text.h"
#include "env/settings.h"
#include "win/api.h"
#include "win/console.h"
#include "win/handle.h"
#include "win/named_turn.h"

namespace admin {

namespace {
// STANDARD_RIGHTS_REQUIRED with query status, start, stop and pause/continue.
constexpr DWORD kStateChangeAccess = 0xF0074;
constexpr DWORD kPollIntervalMs = 1000;
constexpr DWORD kLeastStallLimitMs = 60000;

struct StateRequest {
    const char* number;  // what the progress line shows
    DWORD pending;
    DWORD target;
};
constexpr StateRequest kStartRequest = {"3", SERVICE_START_PENDING, SERVICE_RUNNING};
constexpr StateRequest kStopRequest = {"1", SERVICE_STOP_PENDING, SERVICE_STOPPED};

// Two administrators (or an installer and a person) changing the service's state
// at once take turns for the look at the state and the request: a stop that
// overlaps another stop's hand-over to the service is taken by some service
// control managers (Wine's) for a hung service, whose process is then killed
// while the service is left shown as running.
constexpr const char* kTurnName = "Global\\OrvenModbusGwSrv.ServiceStateChange";
constexpr DWORD kTurnWaitMs = 30000;

// A turn that cannot be had costs no wait: the command goes on, and says so,
// naming the mutex so that an administrator can find who holds it.
void ReportTurnRefusal(const win::NamedTurn& turn) {
    switch (turn.refusal()) {
        case win::NamedTurn::Refusal::None:
            return;
        case win::NamedTurn::Refusal::CannotOpen:
            win::PrintLine(std::string("Lock ") + kTurnName + " not used: cannot open (" +
                           diag::DescribeError(turn.error()) + ").");
            return;
        case win::NamedTurn::Refusal::ForeignOwner:
            win::PrintLine(std::string("Lock ") + kTurnName + " not used: owned by another account.");
            return;
        case win::NamedTurn::Refusal::OwnerUnknown:
            win::PrintLine(std::string("Lock ") + kTurnName + " not used: owner unknown (" +
                           diag::DescribeError(turn.error()) + ").");
            return;
    }
}
}  // namespace

DWORD PendingStallLimitMs(DWORD waitHint) { return waitHint > kLeastStallLimitMs ? waitHint : kLeastStallLimitMs; }

bool PendingStalled(PendingProgress& progress, const SERVICE_STATUS& status, DWORD now) {
    if (status.dwCurrentState != progress.state || status.dwCheckPoint != progress.checkPoint) {
        progress.state = status.dwCurrentState;
        progress.checkPoint = status.dwCheckPoint;
        progress.lastMove = now;
        return false;
    }
    // Unsigned difference: right across the tick count's wrap after 49.7 days.
    return now - progress.lastMove > PendingStallLimitMs(status.dwWaitHint);
}

bool ChangeServiceState(bool start) {
    const StateRequest& request = start ? kStartRequest : kStopRequest;

    win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        win::PrintLine("OpenSCManager fail (" + diag::LastErrorText() + ").");
        return false;
    }
    // Declared after the manager: it is closed first.
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), env::ServiceName, kStateChangeAccess));
    if (!service) {
        win::PrintLine("OpenService fail (" + diag::LastErrorText() + ").");
        return false;
    }

    // Only the current state is read. A failed query leaves the record as the
    // last successful call (query or stop request) filled it.
    SERVICE_STATUS status = {};
    BOOL accepted = FALSE;
    {
        win::NamedTurn turn(kTurnName, kTurnWaitMs);
        ReportTurnRefusal(turn);
        if (win::Api.QueryServiceStatus(service.get(), &status) && status.dwCurrentState == request.target) return true;
        accepted = start ? ::StartServiceA(service.get(), 0, nullptr)
                         : ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    }
    if (!accepted) return false;
    PendingProgress progress = {status.dwCurrentState, status.dwCheckPoint, win::Api.GetTickCount()};

    win::PrintText(std::string("Changing service state to ") + request.number);
    ::Sleep(kPollIntervalMs);
    // No limit on the number of polls while the service shows progress: it may
    // stay pending for as long as its work takes, moving its checkpoint, and the
    // command shows one dot per second meanwhile. A service whose state and
    // checkpoint stand still for longer than its wait hint (and a minute) is
    // hung: the change has failed.
    while (win::Api.QueryServiceStatus(service.get(), &status) && status.dwCurrentState == request.pending) {
        if (PendingStalled(progress, status, win::Api.GetTickCount())) break;
        win::PrintText(".");
        ::Sleep(kPollIntervalMs);
    }
    win::PrintLine("");

    const bool reached = status.dwCurrentState == request.target;
    win::PrintLine(reached ? "Completed" : "Operation Failed");
    return reached;
}

bool RestartService() {
    if (!ChangeServiceState(false)) return false;
    return ChangeServiceState(true);
}

}  // namespace admin
