#include "crash/common/process_facts.h"

#include <atomic>

#include "win/thread_name.h"

namespace crash {

namespace {
DWORD mainThreadId = 0;
std::atomic<DWORD> serviceThreadId{0};
std::atomic<DWORD> serviceExitCode{0};
}  // namespace

void NoteMainThread() { mainThreadId = ::GetCurrentThreadId(); }

DWORD MainThreadId() { return mainThreadId; }

void MarkServiceThread(DWORD exitCode) {
    serviceExitCode = exitCode;
    serviceThreadId = ::GetCurrentThreadId();
    win::NameThisThread(ServiceThreadName);
    ULONG guarantee = StackGuaranteeBytes;
    ::SetThreadStackGuarantee(&guarantee);
}

void UnmarkServiceThread() {
    DWORD self = ::GetCurrentThreadId();
    serviceThreadId.compare_exchange_strong(self, 0);
}

DWORD ServiceThreadId() { return serviceThreadId; }

DWORD ServiceExitCode() { return serviceExitCode; }

bool WindowsCanBeSeen(bool stationVisible, DWORD sessionId) { return stationVisible && sessionId != 0; }

bool WindowStationIsVisible() {
    HWINSTA station = ::GetProcessWindowStation();
    if (station == nullptr) return false;
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    if (!::GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return false;
    return WindowsCanBeSeen((flags.dwFlags & WSF_VISIBLE) != 0, session);
}

}  // namespace crash
