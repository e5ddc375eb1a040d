// What Windows' sc.exe does for "sc config NAME [binPath= PATH] [start= TYPE]",
// for the prefixes whose sc.exe has no "config" (Wine's): the package tests put
// it where the package release 1.0.0 shipped looks for sc.exe (its custom action
// quotes the image path with it). Its arguments are read by the C runtime's
// rules, as sc.exe reads them, so the package's command line is tested as
// Windows would split it. Anything else exits 1; a failed call exits with its
// error code.
#include <windows.h>

#include "win/handle.h"

int main(int argc, char** argv) {
    if (argc < 5 || argc % 2 == 0 || ::lstrcmpiA(argv[1], "config") != 0) return 1;
    const char* path = nullptr;
    DWORD start = SERVICE_NO_CHANGE;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (::lstrcmpiA(argv[i], "binPath=") == 0) {
            path = argv[i + 1];
        } else if (::lstrcmpiA(argv[i], "start=") == 0) {
            if (::lstrcmpiA(argv[i + 1], "auto") == 0) {
                start = SERVICE_AUTO_START;
            } else if (::lstrcmpiA(argv[i + 1], "demand") == 0) {
                start = SERVICE_DEMAND_START;
            } else if (::lstrcmpiA(argv[i + 1], "disabled") == 0) {
                start = SERVICE_DISABLED;
            } else {
                return 1;
            }
        } else {
            return 1;
        }
    }
    win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return static_cast<int>(::GetLastError());
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), argv[2], SERVICE_CHANGE_CONFIG));
    if (!service) return static_cast<int>(::GetLastError());
    if (!::ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, path, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr)) {
        return static_cast<int>(::GetLastError());
    }
    return 0;
}
