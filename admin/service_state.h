// Starting, stopping and restarting the program's own service.
#pragma once

namespace admin {

// Asks for a start (true) or a stop (false) and waits, printing progress, until
// the service has left the pending state. True when it is in the target state.
bool ChangeServiceState(bool start);
// Stops the service, then starts it when the stop succeeded.
bool RestartService();

}  // namespace admin
