// Placeholders until the service runtime lands.
#include "runtime/service_main.h"
#include "runtime/status.h"

namespace runtime {
SERVICE_STATUS ServiceStatus;
void WINAPI ServiceMain(DWORD, LPSTR*) {}
}  // namespace runtime
