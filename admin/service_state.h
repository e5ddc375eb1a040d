// Starting, stopping and restarting the program's own service.
#pragma once
#include <windows.h>

namespace admin {

// Asks for a start (true) or a stop (false) and waits, printing progress, until
// the service has left the pending state. True when it is in the target state.
bool ChangeServiceState(bool start);
// Stops the service, then starts it when the stop succeeded.
bool RestartService();

// How long a pending state may stand still (neither the state nor the checkpoint
// moving) before the wait gives up: the service's wait hint, never less than a
// minute.
DWORD PendingStallLimitMs(DWORD waitHint);

// What the wait has seen of a service's progress.
struct PendingProgress {
    DWORD state = 0;
    DWORD checkPoint = 0;
    DWORD lastMove = 0;  // tick count of the last change of state or checkpoint
};
// Takes one status read at tick count `now`: true when neither the state nor the
// checkpoint has moved for longer than the limit of the status's wait hint.
bool PendingStalled(PendingProgress& progress, const SERVICE_STATUS& status, DWORD now);

}  // namespace admin
