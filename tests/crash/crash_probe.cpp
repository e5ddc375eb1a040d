// A helper program of the crash tests: it links the crash reporter and fails in
// the way its first argument names, for the cases that end the process.
//   crash_probe MODE BUGREPORTFILE AUTODELAY
// MODE: "main-av" (access violation on the main thread), "noncontinuable" (an
// exception raised as noncontinuable on a worker thread), "unseen-main-av"
// (the access violation after moving to a window station of its own, which is
// not interactive, as a service's is), or "unseen-loader-lock-av" (the same with
// the loader's lock held).
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "crash/module_settings.h"
#include "diag/crash_config.h"

namespace {

void AccessViolation() {
    volatile std::uintptr_t address = 0x20;
    *reinterpret_cast<volatile int*>(address) = 1;
}

DWORD WINAPI RaiseNoncontinuable(LPVOID) {
    ::RaiseException(0xE0001234, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    crash::ModuleSettings().SetBugRepFile(diag::AnsiToWide(argv[2]));
    crash::ModuleSettings().SetAutoDelay(std::atoi(argv[3]));
    if (mode == "unseen-main-av" || mode == "unseen-loader-lock-av") {
        HWINSTA station = ::CreateWindowStationW(L"CrashProbeStation", 0, WINSTA_ALL_ACCESS, nullptr);
        if (station == nullptr || !::SetProcessWindowStation(station)) return 4;
        if (mode == "unseen-loader-lock-av") {
            // As if the fault came from a library's start-up code, which runs with
            // the loader's lock held: no new thread can start until it is released.
            using LockFn = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
            auto lock = reinterpret_cast<LockFn>(
                reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock")));
            ULONG_PTR cookie = 0;
            if (lock == nullptr || lock(0, nullptr, &cookie) != 0) return 5;
        }
        AccessViolation();
    } else if (mode == "main-av") {
        AccessViolation();
    } else if (mode == "noncontinuable") {
        HANDLE worker = ::CreateThread(nullptr, 0, RaiseNoncontinuable, nullptr, 0, nullptr);
        if (worker == nullptr) return 3;
    } else {
        return 2;
    }
    // What is left of the program: only the crash reporter may end it.
    for (;;) ::Sleep(1000);
}
