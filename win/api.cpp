#include "win/api.h"
#include "win/handle.h"

namespace win {

ApiTable Api;

void InitApiTable() noexcept {
    // Looked up in the already loaded modules, without loading anything; older
    // systems lack the WOW64 switches, and then the steps that need them do nothing.
    // ntdll is in every process; the program does not import from it directly.
    HMODULE ntdll = ::GetModuleHandleA("ntdll");
    if (ntdll != nullptr) {
        Api.NtCreateFile = ProcAs<decltype(&::NtCreateFile)>(::GetProcAddress(ntdll, "NtCreateFile"));
        Api.NtSetInformationFile =
            ProcAs<decltype(&::NtSetInformationFile)>(::GetProcAddress(ntdll, "NtSetInformationFile"));
    }
    HMODULE kernel = ::GetModuleHandleA("kernel32");
    if (kernel == nullptr) return;
    Api.Wow64DisableWow64FsRedirection =
        ProcAs<BOOL(WINAPI*)(PVOID*)>(::GetProcAddress(kernel, "Wow64DisableWow64FsRedirection"));
    Api.Wow64RevertWow64FsRedirection =
        ProcAs<BOOL(WINAPI*)(PVOID)>(::GetProcAddress(kernel, "Wow64RevertWow64FsRedirection"));
}

namespace {
// The unit's initialisation: before main, so before any other thread can exist.
struct ApiTableInit {
    ApiTableInit() { InitApiTable(); }
} apiTableInit;
}  // namespace

}  // namespace win
