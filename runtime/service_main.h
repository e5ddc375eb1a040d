// The service's entry point, started by the service control dispatcher.
#pragma once
#include <windows.h>

namespace runtime {

void WINAPI ServiceMain(DWORD argc, LPSTR* argv);

}  // namespace runtime
