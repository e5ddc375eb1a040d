// The service's status record and the one way of reporting it.
#pragma once
#include <windows.h>

namespace runtime {

extern SERVICE_STATUS ServiceStatus;

}  // namespace runtime
