/*
 * Measures processes from outside through Win32 calls and answers the questions a test asks
 * between steps. Handle counts come from one walk over the system's handle table, which Usage and
 * OwnHandleCount share, with GetProcessHandleCount as the fallback. The process list feeds both
 * the search by program file and the plain count. Failures come back as ordinary values such as ok
 * == false, an empty list, zero or the fallback, so callers have to check them.
 */
#include "probe.h"

#include <psapi.h>

#include <algorithm>
#include <cstdlib>

#include "win/handle.h"

namespace reliability {

double NowMs() {
    LARGE_INTEGER counter = {};
    LARGE_INTEGER frequency = {};
    ::QueryPerformanceCounter(&counter);
    ::QueryPerformanceFrequency(&frequency);
    // The conversion to double comes before the multiplication, so a large counter cannot overflow
    // 64 bits. With 10,000,000 ticks a second, 25,000,000 ticks give 2500 ms.
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

namespace {

// The system's handle table (NtQuerySystemInformation, class 16): Wine answers
// GetProcessHandleCount for another process with 0, but lists that process's
// handles here, as Windows does.
struct HandleEntry {
    // Field order and widths must match what the system writes. The id has only 16 bits here, so
    // the search masks the wanted id too: 70000 is compared as 4464.
    USHORT processId;
    USHORT creatorBackTraceIndex;
    UCHAR objectTypeIndex;
    UCHAR handleAttributes;
    USHORT handleValue;
    PVOID object;
    ULONG grantedAccess;
};
struct HandleTable {
    ULONG count;
    // Only the first entry is declared; the other count - 1 follow it in the same buffer.
    HandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// Leaves count untouched when it returns false, so the caller can fall back to another source.
bool CountHandlesInSystemTable(DWORD processId, DWORD& count) {
    static const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return false;
    std::vector<unsigned char> buffer(1 << 20);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == static_cast<LONG>(0xC0000004)) {  // STATUS_INFO_LENGTH_MISMATCH
            // The table can grow between two calls, hence the spare 65536 bytes. If 1 MiB was too
            // small and 3,000,000 bytes are needed, the next try has 3,065,536.
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 65536));
            continue;
        }
        if (status != 0) return false;
        const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
        count = 0;
        for (ULONG i = 0; i < table->count; ++i) count += table->entries[i].processId == (processId & 0xFFFF) ? 1 : 0;
        return true;
    }
    return false;
}

}  // namespace

ProcessUsage Usage(HANDLE process) {
    ProcessUsage usage;
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    FILETIME created, exited, kernel, user;
    if (!CountHandlesInSystemTable(::GetProcessId(process), usage.handles) &&
        !::GetProcessHandleCount(process, &usage.handles)) {
        return usage;
    }
    // A failure here leaves ok false although handles is already filled.
    if (
        !::GetProcessMemoryInfo(process, &memory, sizeof memory) ||
        !::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return usage;
    }
    usage.workingSet = memory.WorkingSetSize;
    usage.peakWorkingSet = memory.PeakWorkingSetSize;
    // The high half is widened before the shift, or its bits would be lost: high 1, low 0 is
    // 4,294,967,296 units of 100 ns, about 429 s.
    auto value = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    usage.cpu100ns = value(kernel) + value(user);
    usage.ok = true;
    return usage;
}

DWORD OwnHandleCount() {
    DWORD count = 0;
    if (!CountHandlesInSystemTable(::GetCurrentProcessId(), count)) ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}

// Null on failure; the caller closes the handle. SYNCHRONIZE also lets it wait for the process to
// end.
HANDLE OpenForUsage(DWORD processId) {
    return ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, processId);
}

namespace {
std::vector<DWORD> AllProcessIds() {
    std::vector<DWORD> ids(1024);
    for (;;) {
        DWORD bytes = 0;
        if (!::EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return {};
        // A completely filled buffer may have been cut short, so only a smaller result is
        // accepted: 4096 bytes for 1024 ids means another try with 2048.
        if (bytes < ids.size() * sizeof(DWORD)) {
            ids.resize(bytes / sizeof(DWORD));
            return ids;
        }
        ids.resize(ids.size() * 2);
    }
}
}  // namespace

std::vector<DWORD> ProcessesOf(const std::string& path) {
    std::vector<DWORD> found;
    for (DWORD id : AllProcessIds()) {
        win::UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
        if (!process) continue;
        char image[MAX_PATH * 2] = {};
        DWORD size = sizeof image;
        if (!::QueryFullProcessImageNameA(process.get(), 0, image, &size)) continue;
        DWORD code = 0;
        // An ended process can still be opened while someone holds a handle to it, so its exit
        // code decides.
        if (::GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) continue;
        if (::lstrcmpiA(image, path.c_str()) == 0) found.push_back(id);
    }
    return found;
}

size_t CountProcesses() { return AllProcessIds().size(); }

bool WaitUntilServiceGone(const char* name, DWORD timeoutMs) {
    win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    const DWORD start = ::GetTickCount();
    for (;;) {
        win::UniqueServiceHandle service(::OpenServiceA(manager.get(), name, SERVICE_QUERY_STATUS));
        if (!service && ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
        // Unsigned subtraction stays right when the tick count wraps. The check follows the query,
        // so even a timeout of 0 looks once.
        if (::GetTickCount() - start >= timeoutMs) return false;
        ::Sleep(100);
    }
}

unsigned CountFromEnvironment(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    const long value = std::strtol(text, nullptr, 10);
    return value > 0 ? static_cast<unsigned>(value) : fallback;
}

std::string OwnFolder() {
    char path[MAX_PATH * 2] = {};
    const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, length);
    // Without a backslash, npos + 1 is 0 and the result is empty.
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

}  // namespace reliability
