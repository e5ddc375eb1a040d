// The fault injector of the test build OrvenModbusGwSrv-faults.exe: the program's
// own objects plus this one. Before main it points the program's import address
// table at wrappers, one per function that can fail (fault_functions.inc, made from
// tests/release/failure_classes.txt). What a wrapper does is read from
// fault-plan.txt beside the program (no file: nothing is patched):
//
//   record                       every call site (function and return address as
//                                an offset in the image) is appended to
//                                fault-record.txt on its first and second call:
//                                "site FUNCTION OFFSET 1|2"
//   fail FUNCTION OFFSET N       the Nth call from that site (in each process)
//                                returns the function's failure value with its
//                                error; "hit FUNCTION OFFSET N PID" is appended
//
// and after that line, for the scenarios that need them:
//
//   crash FUNCTION               the first call of FUNCTION from the program's
//                                code (in each process) raises an access
//                                violation there instead, on the calling thread:
//                                a fault at a known place, with no lock held
//   upload PORT                  every name look-up answers the loopback address
//                                and PORT: the crash report's upload (the
//                                program's only look-up) reaches the campaign's
//                                server instead of the compiled-in one
//
// Every process started from the program file reads the plan: the switches' run
// and the service process alike. The wrappers never change the last error of a
// call they let through, and call the injector's own file writes through the
// real functions.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <aclapi.h>
#include <psapi.h>
#include <shlobj.h>
#include <winternl.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "win/api.h"

// Looked up at run time, and newer than the headers' Windows (Vista).
extern "C" {
DWORD WINAPI K32GetMappedFileNameW(HANDLE, LPVOID, LPWSTR, DWORD);
HRESULT WINAPI SetThreadDescription(HANDLE, PCWSTR);
}

// The wrappers take the functions' types through decltype, which drops their attributes.
#pragma GCC diagnostic ignored "-Wignored-attributes"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace faults {
namespace {

// The list's section of the functions looked up with GetProcAddress.
const char* const LookedUp = "looked up at run time";

// Closed, ClosedStatus: a close whose failure the wrapper reports after the real
// close (a close fails only for a handle that was not valid).
enum class Kind { False, Null, Invalid, Status, Wait, Minus1, Socket, Closed, ClosedStatus };

struct Entry {
    const char* dll;
    const char* name;
    Kind kind;
    DWORD error;
    bool waitTimeout;
    void* real;
};

Entry Entries[] = {
#define FAULT(index, dll, function, kind, error, timeout) {dll, #function, Kind::kind, error, timeout, nullptr},
#include "fault_functions.inc"
#undef FAULT
};
constexpr size_t EntryCount = sizeof(Entries) / sizeof(Entries[0]);

// The plan.
bool Recording = false;
size_t PlannedEntry = EntryCount;
uintptr_t PlannedOffset = 0;
LONG PlannedOccurrence = 0;
volatile LONG PlannedCount = 0;

// The crash and the look-ups' redirection.
size_t CrashEntry = EntryCount;
volatile LONG Crashed = 0;
char UploadPort[8] = {};

// The record file and the real WriteFile, taken before the table is patched.
HANDLE RecordFile = INVALID_HANDLE_VALUE;
decltype(&::WriteFile) RealWriteFile = nullptr;
uintptr_t ImageStart = 0;
uintptr_t ImageEnd = 0;

void Append(const char* line) {
    DWORD written = 0;
    if (RecordFile != INVALID_HANDLE_VALUE) RealWriteFile(RecordFile, line, DWORD(strlen(line)), &written, nullptr);
}

// Sites seen while recording: open addressing over (function, offset), with the
// calls counted. Lock-free: any thread of the program may call any function.
struct Site {
    volatile LONG64 key;
    volatile LONG count;
};
constexpr size_t SiteSlots = 1 << 14;
Site Sites[SiteSlots];

LONG CountCall(size_t entry, uintptr_t offset) {
    const LONG64 key = LONG64((uint64_t(entry + 1) << 40) | offset);
    for (size_t probe = 0, slot = size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 50); probe < SiteSlots;
         ++probe, slot = (slot + 1) % SiteSlots) {
        LONG64 held = Sites[slot].key;
        if (held == 0) held = InterlockedCompareExchange64(&Sites[slot].key, key, 0);
        if (held == 0 || held == key) return InterlockedIncrement(&Sites[slot].count);
    }
    return 0;  // full: no more sites recorded
}

// Whether this call fails; keeps the last error of a call that goes through.
bool Strike(size_t entry, void* returnAddress) {
    const uintptr_t address = uintptr_t(returnAddress);
    if (address < ImageStart || address >= ImageEnd) return false;
    if (entry == CrashEntry && InterlockedExchange(&Crashed, 1) == 0) {
        // A real access violation, not a software exception: what the reporter
        // meets in the field. Through a volatile pointer, so the compiler keeps it.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 0;
    }
    const uintptr_t offset = address - ImageStart;
    const DWORD lastError = ::GetLastError();
    bool fail = false;
    char line[256];
    if (Recording) {
        const LONG count = CountCall(entry, offset);
        if (count == 1 || count == 2) {
            snprintf(line, sizeof line, "site %s 0x%llx %ld\r\n", Entries[entry].name, (unsigned long long)offset,
                     long(count));
            Append(line);
        }
    } else if (entry == PlannedEntry && offset == PlannedOffset) {
        const LONG count = InterlockedIncrement(&PlannedCount);
        if (count == PlannedOccurrence) {
            snprintf(line, sizeof line, "hit %s 0x%llx %ld %lu\r\n", Entries[entry].name, (unsigned long long)offset,
                     long(count), ::GetCurrentProcessId());
            Append(line);
            fail = true;
        }
    }
    ::SetLastError(fail ? Entries[entry].error : lastError);
    return fail;
}

template <typename R>
R FailureValue(const Entry& entry) {
    intptr_t bits = 0;
    switch (entry.kind) {
        case Kind::Invalid:
        case Kind::Minus1:
        case Kind::Socket: bits = -1; break;
        case Kind::Wait: bits = entry.waitTimeout ? intptr_t(WAIT_TIMEOUT) : intptr_t(WAIT_FAILED); break;
        case Kind::Status:
        case Kind::ClosedStatus: bits = intptr_t(entry.error); break;
        case Kind::Closed:
        case Kind::False:
        case Kind::Null: break;
    }
    if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<R>(bits);
    } else {
        return static_cast<R>(bits);
    }
}

void* WrapperOf(size_t entry);

// A function the program looks up at run time, by name: its wrapper, or none.
size_t LookedUpEntry(const char* name) {
    for (size_t i = 0; i < EntryCount; ++i) {
        if (strcmp(Entries[i].dll, LookedUp) == 0 && strcmp(Entries[i].name, name) == 0) return i;
    }
    return EntryCount;
}

template <size_t Index, typename Function>
struct Hook;
// GetProcAddress hands out the wrapper of a function the list names as looked up
// at run time, and keeps the function found as the wrapper's real one.
template <size_t Index>
struct Hook<Index, FARPROC(WINAPI*)(HMODULE, LPCSTR)> {
    static FARPROC WINAPI Call(HMODULE module, LPCSTR name) {
        if (Strike(Index, __builtin_return_address(0))) return nullptr;
        const FARPROC found = reinterpret_cast<FARPROC(WINAPI*)(HMODULE, LPCSTR)>(Entries[Index].real)(module, name);
        if (found == nullptr || IS_INTRESOURCE(name)) return found;
        const size_t entry = LookedUpEntry(name);
        if (entry == EntryCount) return found;
        Entries[entry].real = reinterpret_cast<void*>(found);
        return reinterpret_cast<FARPROC>(WrapperOf(entry));
    }
};
// The name look-up answers the campaign's server when the plan says "upload".
template <size_t Index>
struct Hook<Index, INT(WSAAPI*)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*)> {
    static INT WSAAPI Call(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* found) {
        if (Strike(Index, __builtin_return_address(0))) return FailureValue<INT>(Entries[Index]);
        const auto real = reinterpret_cast<INT(WSAAPI*)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*)>(Entries[Index].real);
        if (UploadPort[0] != '\0') return real("127.0.0.1", UploadPort, hints, found);
        return real(node, service, hints, found);
    }
};
template <size_t Index, typename R, typename... Args>
struct Hook<Index, R(WINAPI*)(Args...)> {
    static R WINAPI Call(Args... args) {
        const auto real = reinterpret_cast<R(WINAPI*)(Args...)>(Entries[Index].real);
        if (Strike(Index, __builtin_return_address(0))) {
            const Entry& entry = Entries[Index];
            if (entry.kind == Kind::Closed || entry.kind == Kind::ClosedStatus) {
                real(args...);
                ::SetLastError(entry.error);
            }
            return FailureValue<R>(entry);
        }
        return real(args...);
    }
};

void* const Wrappers[] = {
#define FAULT(index, dll, function, kind, error, timeout) reinterpret_cast<void*>(&Hook<index, decltype(&::function)>::Call),
#include "fault_functions.inc"
#undef FAULT
};
static_assert(sizeof(Wrappers) / sizeof(Wrappers[0]) == EntryCount, "one wrapper per function");
void* WrapperOf(size_t entry) { return Wrappers[entry]; }

size_t EntryNamed(const char* name) {
    for (size_t i = 0; i < EntryCount; ++i) {
        if (strcmp(Entries[i].name, name) == 0) return i;
    }
    return EntryCount;
}

bool ReadPlan(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    char line[256] = {};
    bool planned = false;
    for (bool first = true; fgets(line, sizeof line, file) != nullptr; first = false) {
        char word[16] = {}, name[128] = {};
        unsigned long long offset = 0;
        long occurrence = 0;
        const int fields = sscanf(line, "%15s %127s %llx %ld", word, name, &offset, &occurrence);
        if (first && fields >= 1 && strcmp(word, "record") == 0) {
            Recording = planned = true;
        } else if (first && fields == 4 && strcmp(word, "fail") == 0 && occurrence >= 1) {
            PlannedEntry = EntryNamed(name);
            PlannedOffset = uintptr_t(offset);
            PlannedOccurrence = occurrence;
            planned = PlannedEntry < EntryCount;
        } else if (fields >= 2 && strcmp(word, "crash") == 0) {
            CrashEntry = EntryNamed(name);
        } else if (fields >= 2 && strcmp(word, "upload") == 0 && strlen(name) < sizeof UploadPort) {
            strcpy(UploadPort, name);
        }
    }
    fclose(file);
    return planned;
}

void PatchImports() {
    auto* base = reinterpret_cast<BYTE*>(&__ImageBase);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name != 0;
         ++import) {
        const char* dll = reinterpret_cast<const char*>(base + import->Name);
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
            for (size_t i = 0; i < EntryCount; ++i) {
                if (strcmp(Entries[i].name, name) != 0 || _stricmp(Entries[i].dll, dll) != 0) continue;
                DWORD old = 0;
                if (!::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &old)) break;
                Entries[i].real = reinterpret_cast<void*>(slots->u1.Function);
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(Wrappers[i]);
                ::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), old, &old);
                break;
            }
        }
    }
}

struct Start {
    Start() {
        char path[MAX_PATH + 32];
        const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return;
        char* folderEnd = strrchr(path, '\\');
        if (folderEnd == nullptr) return;
        strcpy(folderEnd + 1, "fault-plan.txt");
        if (!ReadPlan(path)) return;
        strcpy(folderEnd + 1, "fault-record.txt");
        RecordFile = ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        RealWriteFile = &::WriteFile;
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(reinterpret_cast<BYTE*>(&__ImageBase) + __ImageBase.e_lfanew);
        ImageStart = uintptr_t(&__ImageBase);
        ImageEnd = ImageStart + nt->OptionalHeader.SizeOfImage;
        PatchImports();
        // The program's table of function pointers may have been filled from the
        // import table before this ran: fill it again, now through the wrappers.
        win::Api = win::ApiTable{};
        win::InitApiTable();
    }
};
// Before the other units' initialisation where the linker allows it.
__attribute__((init_priority(200))) Start start;

}  // namespace
}  // namespace faults
