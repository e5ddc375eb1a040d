/*
 * Keeps process-wide facts in a few variables that start-up and the service thread fill in and
 * other threads can read later. Thread ids, the exit code and the looked-up function are stored,
 * while window visibility is asked of the system at each call.
 */
#include "crash/common/process_facts.h"

#include <psapi.h>

#include <atomic>

#include "win/api.h"
#include "win/api_check.h"
#include "win/handle.h"
#include "win/thread_name.h"

namespace crash {

namespace {
DWORD mainThreadId = 0;
std::atomic<DWORD> serviceThreadId{0};
std::atomic<DWORD> serviceExitCode{0};
std::atomic<MappedFileNameFn> mappedFileName{nullptr};

ORVEN_SAME_AS_DECLARED(MappedFileNameFn, ::GetMappedFileNameW);
}  // namespace

void NoteMainThread() { mainThreadId = ::GetCurrentThreadId(); }

DWORD MainThreadId() { return mainThreadId; }

void MarkServiceThread(DWORD exitCode) {
    // The exit code is stored before the id, so a thread that sees the new id also sees its code.
    serviceExitCode = exitCode;
    serviceThreadId = ::GetCurrentThreadId();
    win::NameThisThread(ServiceThreadName);
    // The call writes the previous guarantee back into its argument, so it needs a variable, not
    // the constant.
    ULONG guarantee = StackGuaranteeBytes;
    ::SetThreadStackGuarantee(&guarantee);
}

void UnmarkServiceThread() {
    DWORD self = ::GetCurrentThreadId();
    // Clears the mark only while it is still this thread's: if thread 8 marked itself after thread
    // 5, the call on 5 leaves 8 in place.
    serviceThreadId.compare_exchange_strong(self, 0);
}

DWORD ServiceThreadId() { return serviceThreadId; }

DWORD ServiceExitCode() { return serviceExitCode; }

void FindMappedFileNameFunction() {
    MappedFileNameFn found = nullptr;
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
        found = win::ProcAs<MappedFileNameFn>(win::Api.GetProcAddress(kernel, "K32GetMappedFileNameW"));
    }
    // Vista's kernel32 lacks it. psapi.dll stays loaded for the life of the process.
    if (found == nullptr) {
        if (HMODULE psapi = ::LoadLibraryW(L"psapi.dll")) {
            found = win::ProcAs<MappedFileNameFn>(win::Api.GetProcAddress(psapi, "GetMappedFileNameW"));
        }
    }
    mappedFileName = found;
}

MappedFileNameFn MappedFileNameFunction() { return mappedFileName; }

// A visible station gives false in session 0 and true in session 1.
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
