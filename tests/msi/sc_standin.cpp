// What Windows' sc.exe does for "sc config NAME binPath= VALUE", for the prefixes
// whose sc.exe has no "config" (Wine's): the package tests put it where the
// package's custom action looks for sc.exe. Its arguments are read by the C
// runtime's rules, as sc.exe reads them, so the package's command line is tested
// as Windows would split it. Anything else exits 1; a failed call exits with its
// error code.
#include <windows.h>

#include "win/handle.h"

int main(int argc, char** argv) {
    if (argc != 5 || ::lstrcmpiA(argv[1], "config") != 0 || ::lstrcmpiA(argv[3], "binPath=") != 0) return 1;
    win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return static_cast<int>(::GetLastError());
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), argv[2], SERVICE_CHANGE_CONFIG));
    if (!service) return static_cast<int>(::GetLastError());
    if (!::ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, argv[4], nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return static_cast<int>(::GetLastError());
    }
    return 0;
}
