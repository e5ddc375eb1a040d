// The fault injector of the test build OrvenModbusGwSrv-faults.exe: the program's
// own objects plus this one. Before main it points the program's import address
// table at wrappers, one per function that can fail (fault_functions.inc, made from
// tests/release/failure_classes.txt) and a few that cannot but are watched. What a
// wrapper does is read from fault-plan.txt beside the program (no file: nothing is
// patched).
//
// A call is named by its call stack: the chain of return addresses in the
// program's image, from the call site outwards (walked with the system's own
// unwinder, as RtlCaptureStackBackTrace does), as offsets in the image, hashed.
// The plan's first line is one of:
//
//   record                       every call stack met is appended to
//                                fault-record-PID.txt the first time it is met
//                                (with the plans below as well), and at its
//                                second meeting "again FUNCTION HASH PROCESS
//                                THREAD GATEWAY STATE ACCEPTED CONSOLE":
//                                "stack FUNCTION HASH PROCESS THREAD GATEWAY
//                                STATE ACCEPTED CONSOLE OFFSET,OFFSET,..." (what
//                                held then: the process (svc, the service's;
//                                cmd, a switch's), the thread (startup, main,
//                                service, handler, console, other), whether the
//                                latest gateway ran, the last state the service
//                                control manager accepted, the controls it
//                                accepts, whether a console handler was set)
//   fail FUNCTION HASH [ERROR]   the first call with that stack (in each process)
//                                returns the function's failure value with ERROR
//                                (decimal, or "timeout" for a wait; the first one
//                                listed when left out); "hit FUNCTION HASH PID"
//                                is appended
//   hold FUNCTION HASH ORDER ERROR [MEETING]
//                                the first call with that stack in the service
//                                process (or, MEETING 2, the second) holds its
//                                thread until the campaign
//                                releases it: before the call (ORDER before),
//                                right after it (after), or before it and then
//                                failing it (fail); "hit ..." and "held ..." are
//                                appended, the named event Global\orven-fault-held
//                                is set and Global\orven-fault-release waited for
//                                (bounded)
//
// and after it, for the scenarios that need them:
//
//   crash FUNCTION               the first call of FUNCTION from the program's
//                                code (in each process) raises an access
//                                violation there instead, on the calling thread:
//                                a fault at a known place, with no lock held
//   upload PORT                  every name look-up answers the loopback address
//                                and PORT: the crash report's upload (the
//                                program's only look-up) reaches the campaign's
//                                server instead of the compiled-in one
//   reuse                        process ids are reused, as Windows reuses them:
//                                once the latest gateway has ended and the
//                                service has closed every handle to its process
//                                and thread, a gateway window of another process
//                                is owned, as far as the service can ask, by
//                                that gateway's id
//
// With any plan the service process traces what the campaign's invariants are
// judged by, "trace PID TID THREAD[:CONTROL] EVENT ...": every status report
// (state, checkpoint, wait hint, exit codes, controls accepted, accepted), each
// gateway launched (its id, handle and the supervisor's state then), each use and
// close of the gateway's handle, each message to a gateway window (its real
// owner and the latest gateway), the control and console handlers' calls, the
// dispatcher's return and the process's exit code.
//
// Every process started from the program file reads the plan: the switches' run
// and the service process alike. The wrappers never change the last error of a
// call they let through; the injector's own calls go to the real functions.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <aclapi.h>
#include <psapi.h>
#include <shlobj.h>
#include <winternl.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "runtime/application.h"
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
// close (a close fails only for a handle that was not valid). Never: watched only.
enum class Kind { False, Null, Invalid, Status, Wait, Minus1, Socket, Closed, ClosedStatus, Never };

struct Entry {
    const char* dll;
    const char* name;
    Kind kind;
    DWORD error;
    bool waitTimeout;
    void* real;
};

// The generated entries, then the program's table member for the gateway's
// process handle: a close of its own, so that the trace tells that handle's
// close from every other.
Entry Entries[] = {
#define FAULT(index, dll, function, kind, error, timeout) {dll, #function, Kind::kind, error, timeout, nullptr},
#include "fault_functions.inc"
#undef FAULT
    {"function table", "CloseProcessHandle", Kind::Closed, ERROR_INVALID_HANDLE, false, nullptr},
};
constexpr size_t EntryCount = sizeof(Entries) / sizeof(Entries[0]);
constexpr size_t CloseProcessHandleEntry = EntryCount - 1;

constexpr const char* Names[] = {
#define FAULT(index, dll, function, kind, error, timeout) #function,
#include "fault_functions.inc"
#undef FAULT
    "CloseProcessHandle",
};
constexpr bool SameName(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr size_t IndexOf(const char* name) {
    for (size_t i = 0; i < EntryCount; ++i) {
        if (SameName(Names[i], name)) return i;
    }
    return EntryCount;
}

// What the injector itself calls, taken before the table is patched: its own
// calls through the table would be counted as the program's.
struct RealFunctions {
    decltype(&::WriteFile) WriteFile = nullptr;
    decltype(&::OpenEventA) OpenEventA = nullptr;
    decltype(&::SetEvent) SetEvent = nullptr;
    decltype(&::WaitForSingleObject) WaitForSingleObject = nullptr;
    decltype(&::CloseHandle) CloseHandle = nullptr;
    decltype(&::DuplicateHandle) DuplicateHandle = nullptr;
    decltype(&::GetWindowThreadProcessId) GetWindowThreadProcessId = nullptr;
    decltype(&::GetClassNameA) GetClassNameA = nullptr;
    USHORT(WINAPI* RtlCaptureStackBackTrace)(ULONG, ULONG, PVOID*, PULONG) = nullptr;
    // The decoy window's.
    decltype(&::CreateEventA) CreateEventA = nullptr;
    decltype(&::CreateThread) CreateThread = nullptr;
    decltype(&::RegisterClassA) RegisterClassA = nullptr;
    decltype(&::CreateWindowExA) CreateWindowExA = nullptr;
    decltype(&::GetMessageA) GetMessageA = nullptr;
    decltype(&::DispatchMessageA) DispatchMessageA = nullptr;
    decltype(&::DefWindowProcA) DefWindowProcA = nullptr;
} Real;

// The plan.
enum class Mode { None, Record, Fail, Hold };
enum class Order { Before, After, Fail };
Mode PlanMode = Mode::None;
size_t PlannedEntry = EntryCount;
unsigned long long PlannedStack = 0;
bool PlannedErrorGiven = false;
DWORD PlannedError = 0;
bool PlannedTimeout = false;
Order PlannedOrder = Order::Before;
LONG PlannedMeeting = 1;      // a hold: at the stack's first meeting, or its second
volatile LONG PlanSpent = 0;  // the planned call has been met (once per process)
constexpr DWORD HoldBoundMs = 90000;
const char* const HeldEventName = "Global\\orven-fault-held";
const char* const ReleaseEventName = "Global\\orven-fault-release";

// The crash, the look-ups' redirection, the reuse of ids.
size_t CrashEntry = EntryCount;
volatile LONG Crashed = 0;
char UploadPort[8] = {};
bool ReuseIds = false;

// Started without arguments: the service process (or a start from a console,
// whose dispatcher fails at once).
bool ServiceProcess = false;

// The record file, the image.
HANDLE RecordFile = INVALID_HANDLE_VALUE;
uintptr_t ImageStart = 0;
uintptr_t ImageEnd = 0;

// Keeps the last error across the injector's own work.
class KeepLastError {
public:
    KeepLastError() : error_(::GetLastError()) {}
    ~KeepLastError() { ::SetLastError(error_); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

private:
    DWORD error_;
};

CRITICAL_SECTION AppendLock;

void Append(const char* line) {
    if (RecordFile == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    EnterCriticalSection(&AppendLock);
    Real.WriteFile(RecordFile, line, DWORD(strlen(line)), &written, nullptr);
    LeaveCriticalSection(&AppendLock);
}

// Threads by what they are (a table by thread id; lock-free: any thread may ask).
enum ThreadKind : LONG { OtherThread, StartupThread, MainThread, ServiceThread, HandlerThread, ConsoleThread };
const char* const ThreadKindNames[] = {"other", "startup", "main", "service", "handler", "console"};
struct ThreadTag {
    volatile LONG id;
    volatile LONG kind;
    volatile LONG detail;  // the control or console event a handler thread is in
};
constexpr size_t TagSlots = 1024;
ThreadTag Tags[TagSlots];
DWORD MainThreadId = 0;
volatile LONG DispatcherCalled = 0;

ThreadTag* TagOf(DWORD id) {
    for (size_t probe = 0, slot = (id >> 2) % TagSlots; probe < TagSlots; ++probe, slot = (slot + 1) % TagSlots) {
        LONG held = Tags[slot].id;
        if (held == 0) held = InterlockedCompareExchange(&Tags[slot].id, LONG(id), 0);
        if (held == 0 || held == LONG(id)) return &Tags[slot];
    }
    return nullptr;
}

ThreadKind KindOfThisThread(LONG* detail = nullptr) {
    const DWORD id = ::GetCurrentThreadId();
    if (id == MainThreadId) return DispatcherCalled != 0 ? MainThread : StartupThread;
    ThreadTag* tag = TagOf(id);
    if (tag == nullptr) return OtherThread;
    if (detail != nullptr) *detail = tag->detail;
    return ThreadKind(tag->kind);
}

// A handler's call: the thread is tagged for its length.
class TaggedCall {
public:
    TaggedCall(ThreadKind kind, LONG detail) : tag_(TagOf(::GetCurrentThreadId())) {
        if (tag_ == nullptr) return;
        kind_ = tag_->kind;
        detail_ = tag_->detail;
        tag_->kind = kind;
        tag_->detail = detail;
    }
    ~TaggedCall() {
        if (tag_ == nullptr) return;
        tag_->kind = kind_;
        tag_->detail = detail_;
    }
    TaggedCall(const TaggedCall&) = delete;
    TaggedCall& operator=(const TaggedCall&) = delete;

private:
    ThreadTag* tag_;
    LONG kind_ = OtherThread;
    LONG detail_ = 0;
};

// One line of the service process's trace.
void Trace(const char* format, ...) {
    if (!ServiceProcess || PlanMode == Mode::None) return;
    KeepLastError keep;
    LONG detail = 0;
    const ThreadKind kind = KindOfThisThread(&detail);
    char line[512];
    int used = 0;
    if (kind == HandlerThread || kind == ConsoleThread) {
        used = snprintf(line, sizeof line, "trace %lu %lu %s:%ld ", ::GetCurrentProcessId(), ::GetCurrentThreadId(),
                        ThreadKindNames[kind], long(detail));
    } else {
        used = snprintf(line, sizeof line, "trace %lu %lu %s ", ::GetCurrentProcessId(), ::GetCurrentThreadId(),
                        ThreadKindNames[kind]);
    }
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line + used, sizeof line - used - 2, format, arguments);
    va_end(arguments);
    strcat(line, "\r\n");
    Append(line);
}

// What the service has reported and launched, for the record's context and the
// model of reused ids. Under the lock (the injector's own; never held across a
// call of the program's).
CRITICAL_SECTION StateLock;
DWORD LastAcceptedState = 0;
DWORD LastAcceptedControls = 0;
DWORD LatestGatewayId = 0;
// The program's handles to the latest gateway's process and thread (the ones
// its launch gave, and their duplicates): while one is open, Windows keeps the
// gateway's id from going to another process.
constexpr size_t MaxPinningHandles = 64;
HANDLE PinningHandles[MaxPinningHandles];
size_t PinningCount = 0;

void AddPinningLocked(HANDLE handle) {
    if (handle != nullptr && PinningCount < MaxPinningHandles) PinningHandles[PinningCount++] = handle;
}
bool IsPinningLocked(HANDLE handle) {
    for (size_t i = 0; i < PinningCount; ++i) {
        if (PinningHandles[i] == handle) return true;
    }
    return false;
}
void RemovePinning(HANDLE handle) {
    EnterCriticalSection(&StateLock);
    for (size_t i = 0; i < PinningCount; ++i) {
        if (PinningHandles[i] == handle) {
            PinningHandles[i] = PinningHandles[--PinningCount];
            break;
        }
    }
    LeaveCriticalSection(&StateLock);
}
HANDLE LatestGatewayWatch = nullptr;   // the injector's own handle of it
constexpr size_t MaxGateways = 4096;
DWORD GatewayIds[MaxGateways];
size_t GatewayCount = 0;

bool LatestGatewayRunsLocked() {
    return LatestGatewayWatch != nullptr && Real.WaitForSingleObject(LatestGatewayWatch, 0) == WAIT_TIMEOUT;
}


// The console handler the program registered (the injector's own is set instead).
PHANDLER_ROUTINE ProgramConsoleHandler = nullptr;

// Call stacks.
constexpr size_t MaxFrames = 48;
struct Stack {
    uint32_t offsets[MaxFrames];
    size_t count = 0;
    unsigned long long hash = 0;
};

void CaptureStack(size_t entry, uintptr_t returnAddress, Stack& stack) {
    void* frames[128];
    const USHORT captured = Real.RtlCaptureStackBackTrace != nullptr
                                ? Real.RtlCaptureStackBackTrace(0, 128, frames, nullptr)
                                : 0;
    // From the call site outwards: the injector's own frames come before it.
    USHORT first = 0;
    while (first < captured && uintptr_t(frames[first]) != returnAddress) ++first;
    stack.count = 0;
    if (first == captured) {
        stack.offsets[stack.count++] = uint32_t(returnAddress - ImageStart);
    } else {
        for (USHORT i = first; i < captured && stack.count < MaxFrames; ++i) {
            const uintptr_t address = uintptr_t(frames[i]);
            if (address >= ImageStart && address < ImageEnd) stack.offsets[stack.count++] = uint32_t(address - ImageStart);
        }
    }
    unsigned long long hash = 1469598103934665603ull;
    for (const char* c = Entries[entry].name; *c != '\0'; ++c) hash = (hash ^ uint8_t(*c)) * 1099511628211ull;
    for (size_t i = 0; i < stack.count; ++i) {
        for (int byte = 0; byte < 4; ++byte) hash = (hash ^ ((stack.offsets[i] >> (8 * byte)) & 0xFF)) * 1099511628211ull;
    }
    stack.hash = hash != 0 ? hash : 1;
}

// Stacks met while recording: open addressing over their hashes. Lock-free: any
// thread of the program may call any function.
constexpr size_t StackSlots = 1 << 15;
volatile LONG64 Stacks[StackSlots];
volatile LONG Meetings[StackSlots];

// How often the stack has been met, this time included (0: the table is full).
LONG Meet(unsigned long long hash) {
    for (size_t probe = 0, slot = size_t((hash * 0x9E3779B97F4A7C15ull) >> 49); probe < StackSlots;
         ++probe, slot = (slot + 1) % StackSlots) {
        LONG64 held = Stacks[slot];
        if (held == 0) held = InterlockedCompareExchange64(&Stacks[slot], LONG64(hash), 0);
        if (held == 0 || held == LONG64(hash)) return InterlockedIncrement(&Meetings[slot]);
    }
    return 0;
}

// The stack's line at its first meeting; at the second, an "again" line with
// what held then (the same stack by the same road, later: a relaunch's launch).
LONG RecordStack(size_t entry, const Stack& stack) {
    const LONG meeting = Meet(stack.hash);
    if (meeting != 1 && meeting != 2) return meeting;
    EnterCriticalSection(&StateLock);
    const bool gateway = LatestGatewayRunsLocked();
    const DWORD state = LastAcceptedState;
    const DWORD accepted = LastAcceptedControls;
    LeaveCriticalSection(&StateLock);
    char line[1024];
    int used = snprintf(line, sizeof line, "%s %s %016llx %s %s %d %lu %lu %d", meeting == 1 ? "stack" : "again",
                        Entries[entry].name, stack.hash, ServiceProcess ? "svc" : "cmd",
                        ThreadKindNames[KindOfThisThread()], gateway ? 1 : 0, state, accepted,
                        ProgramConsoleHandler != nullptr ? 1 : 0);
    for (size_t i = 0; meeting == 1 && i < stack.count && used < int(sizeof line) - 16; ++i) {
        used += snprintf(line + used, sizeof line - used, i == 0 ? " %x" : ",%x", stack.offsets[i]);
    }
    snprintf(line + used, sizeof line - used, "\r\n");
    Append(line);
    return meeting;
}

struct Verdict {
    bool fail = false;
    bool holdBefore = false;
    bool holdAfter = false;
    DWORD error = 0;
    bool timeout = false;
};

const char* OrderName(Order order) {
    return order == Order::Before ? "before" : order == Order::After ? "after" : "fail";
}

// What this call does: fail, hold, or go through as it is. Keeps the last error.
Verdict Decide(size_t entry, void* returnAddress) {
    Verdict verdict;
    const uintptr_t address = uintptr_t(returnAddress);
    if (address < ImageStart || address >= ImageEnd) return verdict;
    if (entry == CrashEntry && InterlockedExchange(&Crashed, 1) == 0) {
        // A real access violation, not a software exception: what the reporter
        // meets in the field. Through a volatile pointer, so the compiler keeps it.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 0;
    }
    if (PlanMode == Mode::None) return verdict;
    KeepLastError keep;
    // Every run records the stacks it meets, not only the recordings: walking
    // each call's stack costs time, and a run must keep the recordings' pace, or
    // a race between two threads may go one way in every recording and the
    // other in the run.
    Stack stack;
    CaptureStack(entry, address, stack);
    const LONG meeting = RecordStack(entry, stack);
    if (PlanMode == Mode::Record || entry != PlannedEntry || PlanSpent != 0) return verdict;
    if (PlanMode == Mode::Hold && !ServiceProcess) return verdict;
    if (stack.hash != PlannedStack || meeting != PlannedMeeting || InterlockedExchange(&PlanSpent, 1) != 0) {
        return verdict;
    }
    char line[128];
    snprintf(line, sizeof line, "hit %s %016llx %lu\r\n", Entries[entry].name, stack.hash, ::GetCurrentProcessId());
    Append(line);
    const Entry& planned = Entries[entry];
    verdict.fail = planned.kind != Kind::Never && (PlanMode == Mode::Fail || PlannedOrder == Order::Fail);
    verdict.error = PlannedErrorGiven ? PlannedError : planned.error;
    verdict.timeout = PlannedErrorGiven ? PlannedTimeout : planned.waitTimeout;
    verdict.holdBefore = PlanMode == Mode::Hold && PlannedOrder != Order::After;
    verdict.holdAfter = PlanMode == Mode::Hold && PlannedOrder == Order::After;
    return verdict;
}

// The campaign's two events, opened when the process starts and kept: the first
// open of a named object leaves a handle of the system's in the process (its
// folder of named objects), which must not fall between two handle counts.
HANDLE HeldEvent = nullptr;
HANDLE ReleaseEvent = nullptr;

// The state of the status report being made (the program makes one at a time).
volatile LONG ReportInFlight = -1;

// Holds the calling thread until the campaign has delivered its event (bounded).
// A held status report names its state: the campaign sends no control through
// the manager at a stopped report (Wine's stopped report takes the lock its
// dispatcher holds while a handler runs, and the handler waits for this report).
void Hold(size_t entry) {
    KeepLastError keep;
    char line[160];
    snprintf(line, sizeof line, "held %s %016llx %s %lu %lu %ld\r\n", Entries[entry].name, PlannedStack,
             OrderName(PlannedOrder), ::GetCurrentProcessId(), ::GetCurrentThreadId(),
             entry == IndexOf("SetServiceStatus") ? long(ReportInFlight) : -1L);
    Append(line);
    if (HeldEvent != nullptr) Real.SetEvent(HeldEvent);
    const bool released =
        ReleaseEvent != nullptr && Real.WaitForSingleObject(ReleaseEvent, HoldBoundMs) == WAIT_OBJECT_0;
    snprintf(line, sizeof line, "%s %s %016llx\r\n", released ? "released" : "hold timed out", Entries[entry].name,
             PlannedStack);
    Append(line);
}

template <typename R>
R FailureValue(const Entry& entry, const Verdict& verdict) {
    intptr_t bits = 0;
    switch (entry.kind) {
        case Kind::Invalid:
        case Kind::Minus1:
        case Kind::Socket: bits = -1; break;
        case Kind::Wait: bits = verdict.timeout ? intptr_t(WAIT_TIMEOUT) : intptr_t(WAIT_FAILED); break;
        case Kind::Status:
        case Kind::ClosedStatus: bits = intptr_t(verdict.error); break;
        case Kind::Closed:
        case Kind::False:
        case Kind::Null:
        case Kind::Never: break;
    }
    if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<R>(bits);
    } else {
        return static_cast<R>(bits);
    }
}

// The handlers the program registers, called through the injector's own so
// that their threads are known and their calls traced.
LPHANDLER_FUNCTION ProgramHandler = nullptr;

void WINAPI HandlerTrampoline(DWORD control) {
    TaggedCall tagged(HandlerThread, LONG(control));
    Trace("control %lu begin", control);
    if (ProgramHandler != nullptr) ProgramHandler(control);
    Trace("control %lu end", control);
}

// The campaign delivers what Wine's service control manager does not (a
// shutdown control) by a thread it starts here.
DWORD WINAPI RemoteControl(LPVOID control) {
    HandlerTrampoline(DWORD(uintptr_t(control)));
    return 0;
}

BOOL WINAPI ConsoleTrampoline(DWORD event) {
    TaggedCall tagged(ConsoleThread, LONG(event));
    Trace("console %lu begin", event);
    const BOOL handled = ProgramConsoleHandler != nullptr ? ProgramConsoleHandler(event) : FALSE;
    Trace("console %lu end %d", event, handled);
    return handled;
}

// A gateway window of another program: owned by the service process itself (any
// process but a gateway would do), made at the first launch, before the
// gateway's own. The service must skip it; with reused ids (the plan's
// "reuse"), a service that looks for a gateway by an id it should have dropped
// meets it, and each message it gets is traced.
volatile LONG DecoyStarted = 0;

LRESULT CALLBACK DecoyProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 769 || message == WM_USER + 770 || message == WM_USER + 771) Trace("decoy %u", message);
    return Real.DefWindowProcA(window, message, wParam, lParam);
}

DWORD WINAPI DecoyThread(LPVOID made) {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DecoyProcedure;
    windowClass.hInstance = reinterpret_cast<HINSTANCE>(&__ImageBase);
    windowClass.lpszClassName = "TfrmModbusGw";
    Real.RegisterClassA(&windowClass);
    const HWND window = Real.CreateWindowExA(0, "TfrmModbusGw", "decoy", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                             nullptr, windowClass.hInstance, nullptr);
    Trace("decoy window %p", window);
    Real.SetEvent(made);
    MSG message;
    while (window != nullptr && Real.GetMessageA(&message, nullptr, 0, 0) > 0) Real.DispatchMessageA(&message);
    return 0;
}

void StartDecoy() {
    if (!ServiceProcess || InterlockedExchange(&DecoyStarted, 1) != 0) return;
    KeepLastError keep;
    const HANDLE made = Real.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE thread = Real.CreateThread(nullptr, 0, DecoyThread, made, 0, nullptr);
    if (thread != nullptr) {
        Real.WaitForSingleObject(made, 10000);
        Real.CloseHandle(thread);
    }
    if (made != nullptr) Real.CloseHandle(made);
}

// What a wrapper watches, by function: nothing, but for the ones below.
template <size_t Index>
struct Observer {
    template <typename... A>
    static void Before(A&...) {}
    template <typename R, typename... A>
    static void After(R&, A&...) {}
};

template <>
struct Observer<IndexOf("SetServiceStatus")> {
    static void Before(SERVICE_STATUS_HANDLE&, LPSERVICE_STATUS& status) {
        if (status != nullptr) InterlockedExchange(&ReportInFlight, LONG(status->dwCurrentState));
    }
    static void After(BOOL& accepted, SERVICE_STATUS_HANDLE&, LPSERVICE_STATUS& status) {
        if (status == nullptr) return;
        KeepLastError keep;
        if (accepted) {
            EnterCriticalSection(&StateLock);
            LastAcceptedState = status->dwCurrentState;
            LastAcceptedControls = status->dwControlsAccepted;
            LeaveCriticalSection(&StateLock);
        }
        Trace("report %lu %lu %lu %lu %lu %lu %d", status->dwCurrentState, status->dwCheckPoint, status->dwWaitHint,
              status->dwWin32ExitCode, status->dwServiceSpecificExitCode, status->dwControlsAccepted,
              accepted ? 1 : 0);
    }
};

template <>
struct Observer<IndexOf("RegisterServiceCtrlHandlerA")> {
    static void Before(LPCSTR&, LPHANDLER_FUNCTION& handler) {
        if (ThreadTag* tag = TagOf(::GetCurrentThreadId())) tag->kind = ServiceThread;
        if (handler == nullptr || handler == HandlerTrampoline) return;
        ProgramHandler = handler;
        handler = HandlerTrampoline;
        Trace("registered %p", reinterpret_cast<void*>(&RemoteControl));
    }
    template <typename R>
    static void After(R&, LPCSTR&, LPHANDLER_FUNCTION&) {}
};

template <>
struct Observer<IndexOf("SetConsoleCtrlHandler")> {
    static void Before(PHANDLER_ROUTINE& routine, BOOL&) {
        if (routine == nullptr) return;
        if (routine != ConsoleTrampoline) ProgramConsoleHandler = routine;
        routine = ConsoleTrampoline;
    }
    static void After(BOOL&, PHANDLER_ROUTINE&, BOOL&) {}
};

// The service's entry, called through the injector's own so that its thread is
// known from its first call on.
LPSERVICE_MAIN_FUNCTIONA ProgramServiceMain = nullptr;
SERVICE_TABLE_ENTRYA ServiceTable[2] = {};

void WINAPI ServiceMainTrampoline(DWORD argc, LPSTR* argv) {
    if (ThreadTag* tag = TagOf(::GetCurrentThreadId())) tag->kind = ServiceThread;
    ProgramServiceMain(argc, argv);
}

template <>
struct Observer<IndexOf("StartServiceCtrlDispatcherA")> {
    static void Before(const SERVICE_TABLE_ENTRYA*& table) {
        InterlockedExchange(&DispatcherCalled, 1);
        if (table == nullptr || table[0].lpServiceProc == nullptr || table[0].lpServiceProc == ServiceMainTrampoline) {
            return;
        }
        ProgramServiceMain = table[0].lpServiceProc;
        ServiceTable[0] = table[0];
        ServiceTable[0].lpServiceProc = ServiceMainTrampoline;
        table = ServiceTable;
    }
    static void After(BOOL& result, const SERVICE_TABLE_ENTRYA*&) { Trace("dispatcher returned %d", result ? 1 : 0); }
};

template <>
struct Observer<IndexOf("ExitProcess")> {
    static void Before(UINT& code) { Trace("exit %u", code); }
};

template <>
struct Observer<IndexOf("CreateProcessA")> {
    template <typename... A>
    static void Before(A&...) {
        StartDecoy();
    }
    static void After(BOOL& created, LPCSTR&, LPSTR&, LPSECURITY_ATTRIBUTES&, LPSECURITY_ATTRIBUTES&, BOOL&, DWORD&,
                      LPVOID&, LPCSTR&, LPSTARTUPINFOA&, LPPROCESS_INFORMATION& info) {
        if (!created || info == nullptr) return;
        KeepLastError keep;
        HANDLE watch = nullptr;
        Real.DuplicateHandle(::GetCurrentProcess(), info->hProcess, ::GetCurrentProcess(), &watch, SYNCHRONIZE, FALSE,
                             0);
        EnterCriticalSection(&StateLock);
        if (LatestGatewayWatch != nullptr) Real.CloseHandle(LatestGatewayWatch);
        LatestGatewayWatch = watch;
        LatestGatewayId = info->dwProcessId;
        PinningCount = 0;
        AddPinningLocked(info->hProcess);
        AddPinningLocked(info->hThread);
        if (GatewayCount < MaxGateways) GatewayIds[GatewayCount++] = info->dwProcessId;
        LeaveCriticalSection(&StateLock);
        // Read while the launch holds the application's lock, as every move to
        // Stopping is made under it.
        Trace("launch %lu %p %d", info->dwProcessId, info->hProcess, int(runtime::SupervisorState.load()));
    }
};

template <>
struct Observer<IndexOf("GetExitCodeProcess")> {
    static void Before(HANDLE&, LPDWORD&) {}
    static void After(BOOL& read, HANDLE& process, LPDWORD& code) {
        Trace("use GetExitCodeProcess %p %d %lu", process, read ? 1 : 0, read && code != nullptr ? *code : 0);
    }
};

template <>
struct Observer<IndexOf("TerminateProcess")> {
    static void Before(HANDLE& process, UINT&) {
        if (process != ::GetCurrentProcess()) Trace("use TerminateProcess %p", process);
    }
    static void After(BOOL&, HANDLE&, UINT&) {}
};

template <>
struct Observer<CloseProcessHandleEntry> {
    static void Before(HANDLE& process) {
        Trace("close %p", process);
        RemovePinning(process);
    }
    static void After(BOOL&, HANDLE&) {}
};

bool IsGatewayWindow(HWND window) {
    char name[64] = {};
    return Real.GetClassNameA(window, name, sizeof name) > 0 && strcmp(name, "TfrmModbusGw") == 0;
}

template <>
struct Observer<IndexOf("SendMessageTimeoutA")> {
    static void Before(HWND& window, UINT& message, WPARAM&, LPARAM&, UINT&, UINT&, PDWORD_PTR&) {
        if (message != WM_USER + 769 && message != WM_USER + 770 && message != WM_USER + 771) return;
        KeepLastError keep;
        DWORD owner = 0;
        Real.GetWindowThreadProcessId(window, &owner);
        EnterCriticalSection(&StateLock);
        const DWORD latest = LatestGatewayId;
        const bool runs = LatestGatewayRunsLocked();
        LeaveCriticalSection(&StateLock);
        Trace("message %u %p %lu %lu %d", message, window, owner, latest, runs ? 1 : 0);
    }
    static void After(LRESULT&, HWND&, UINT&, WPARAM&, LPARAM&, UINT&, UINT&, PDWORD_PTR&) {}
};

// The program's duplicates of a gateway handle pin its id as the original does.
template <>
struct Observer<IndexOf("DuplicateHandle")> {
    static void Before(HANDLE&, HANDLE&, HANDLE&, LPHANDLE&, DWORD&, BOOL&, DWORD&) {}
    static void After(BOOL& made, HANDLE& sourceProcess, HANDLE& source, HANDLE& targetProcess, LPHANDLE& target,
                      DWORD&, BOOL&, DWORD& options) {
        if (!made || target == nullptr || sourceProcess != ::GetCurrentProcess() ||
            targetProcess != ::GetCurrentProcess()) {
            return;
        }
        EnterCriticalSection(&StateLock);
        if (IsPinningLocked(source)) {
            AddPinningLocked(*target);
            if ((options & DUPLICATE_CLOSE_SOURCE) != 0) {
                LeaveCriticalSection(&StateLock);
                RemovePinning(source);
                return;
            }
        }
        LeaveCriticalSection(&StateLock);
    }
};

template <>
struct Observer<IndexOf("CloseHandle")> {
    static void Before(HANDLE& handle) { RemovePinning(handle); }
    static void After(BOOL&, HANDLE&) {}
};

// Reused ids: what GetWindowThreadProcessId answers for a gateway window that no
// gateway of this service owns, once the latest gateway has ended and the
// service has closed its handles to it (until then Windows keeps the id for it).
template <>
struct Observer<IndexOf("GetWindowThreadProcessId")> {
    static void Before(HWND&, LPDWORD&) {}
    static void After(DWORD& thread, HWND& window, LPDWORD& owner) {
        if (!ReuseIds || !ServiceProcess || thread == 0 || owner == nullptr || *owner == 0) return;
        KeepLastError keep;
        if (!IsGatewayWindow(window)) return;
        EnterCriticalSection(&StateLock);
        bool ours = false;
        for (size_t i = 0; i < GatewayCount; ++i) ours = ours || GatewayIds[i] == *owner;
        const DWORD stale =
            !ours && LatestGatewayId != 0 && PinningCount == 0 && !LatestGatewayRunsLocked() ? LatestGatewayId : 0;
        LeaveCriticalSection(&StateLock);
        if (stale != 0) *owner = stale;
    }
};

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
        const Verdict verdict = Decide(Index, __builtin_return_address(0));
        if (verdict.holdBefore) Hold(Index);
        if (verdict.fail) {
            ::SetLastError(verdict.error);
            return nullptr;
        }
        const FARPROC found = reinterpret_cast<FARPROC(WINAPI*)(HMODULE, LPCSTR)>(Entries[Index].real)(module, name);
        if (verdict.holdAfter) Hold(Index);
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
        const Verdict verdict = Decide(Index, __builtin_return_address(0));
        if (verdict.holdBefore) Hold(Index);
        if (verdict.fail) return FailureValue<INT>(Entries[Index], verdict);
        const auto real = reinterpret_cast<INT(WSAAPI*)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*)>(Entries[Index].real);
        const INT result = UploadPort[0] != '\0' ? real("127.0.0.1", UploadPort, hints, found)
                                                 : real(node, service, hints, found);
        if (verdict.holdAfter) Hold(Index);
        return result;
    }
};
template <size_t Index, typename R, typename... Args>
struct Hook<Index, R(WINAPI*)(Args...)> {
    static R WINAPI Call(Args... args) {
        const auto real = reinterpret_cast<R(WINAPI*)(Args...)>(Entries[Index].real);
        const Verdict verdict = Decide(Index, __builtin_return_address(0));
        Observer<Index>::Before(args...);
        if (verdict.holdBefore) Hold(Index);
        if constexpr (std::is_void_v<R>) {
            real(args...);
            if (verdict.holdAfter) Hold(Index);
        } else {
            R result{};
            if (verdict.fail) {
                const Entry& entry = Entries[Index];
                if (entry.kind == Kind::Closed || entry.kind == Kind::ClosedStatus) real(args...);
                result = FailureValue<R>(entry, verdict);
                ::SetLastError(verdict.error);
            } else {
                result = real(args...);
            }
            Observer<Index>::After(result, args...);
            if (verdict.holdAfter) Hold(Index);
            return result;
        }
    }
};

void* const Wrappers[] = {
#define FAULT(index, dll, function, kind, error, timeout) reinterpret_cast<void*>(&Hook<index, decltype(&::function)>::Call),
#include "fault_functions.inc"
#undef FAULT
    reinterpret_cast<void*>(&Hook<CloseProcessHandleEntry, decltype(&::CloseHandle)>::Call),
};
static_assert(sizeof(Wrappers) / sizeof(Wrappers[0]) == EntryCount, "one wrapper per function");
void* WrapperOf(size_t entry) { return Wrappers[entry]; }

size_t EntryNamed(const char* name) {
    for (size_t i = 0; i < EntryCount; ++i) {
        if (strcmp(Entries[i].name, name) == 0) return i;
    }
    return EntryCount;
}

// "timeout" or a decimal code; false when the word is neither.
bool ReadError(const char* word, DWORD& error, bool& timeout) {
    if (strcmp(word, "timeout") == 0) {
        error = 0;
        timeout = true;
        return true;
    }
    char* end = nullptr;
    error = DWORD(strtoul(word, &end, 10));
    timeout = false;
    return end != word && *end == '\0';
}

bool ReadPlan(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    char line[256] = {};
    for (bool first = true; fgets(line, sizeof line, file) != nullptr; first = false) {
        char word[16] = {}, name[128] = {}, hash[32] = {}, third[16] = {}, fourth[16] = {}, fifth[16] = {};
        const int fields = sscanf(line, "%15s %127s %31s %15s %15s %15s", word, name, hash, third, fourth, fifth);
        if (first && fields >= 1 && strcmp(word, "record") == 0) {
            PlanMode = Mode::Record;
        } else if (first && fields >= 3 && (strcmp(word, "fail") == 0 || strcmp(word, "hold") == 0)) {
            PlannedEntry = EntryNamed(name);
            PlannedStack = strtoull(hash, nullptr, 16);
            const bool hold = strcmp(word, "hold") == 0;
            const char* error = hold ? fourth : third;
            if (hold) {
                PlannedOrder = strcmp(third, "after") == 0 ? Order::After
                               : strcmp(third, "fail") == 0 ? Order::Fail
                                                            : Order::Before;
                if (strcmp(fifth, "2") == 0) PlannedMeeting = 2;
            }
            PlannedErrorGiven = error[0] != '\0' && ReadError(error, PlannedError, PlannedTimeout);
            if (PlannedEntry < EntryCount) PlanMode = hold ? Mode::Hold : Mode::Fail;
        } else if (fields >= 2 && strcmp(word, "crash") == 0) {
            CrashEntry = EntryNamed(name);
        } else if (fields >= 2 && strcmp(word, "upload") == 0 && strlen(name) < sizeof UploadPort) {
            strcpy(UploadPort, name);
        } else if (fields >= 1 && strcmp(word, "reuse") == 0) {
            ReuseIds = true;
        }
    }
    fclose(file);
    return PlanMode != Mode::None;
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

template <typename Function>
Function Lookup(const char* module, const char* name) {
    const HMODULE loaded = ::GetModuleHandleA(module);
    return loaded != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(loaded, name)))
                             : nullptr;
}

// No arguments after the program's own (quoted or bare) name.
bool StartedWithoutArguments() {
    const char* line = ::GetCommandLineA();
    if (*line == '"') {
        ++line;
        while (*line != '\0' && *line != '"') ++line;
        if (*line == '"') ++line;
    } else {
        while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
    }
    while (*line == ' ' || *line == '\t') ++line;
    return *line == '\0';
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
        InitializeCriticalSection(&StateLock);
        InitializeCriticalSection(&AppendLock);
        MainThreadId = ::GetCurrentThreadId();
        ServiceProcess = StartedWithoutArguments();
        // A file of each process's own, written under a lock: appends of two
        // threads or processes at once may land on the same place under Wine.
        snprintf(folderEnd + 1, 32, "fault-record-%lu.txt", ::GetCurrentProcessId());
        RecordFile = ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        Real.WriteFile = &::WriteFile;
        Real.OpenEventA = &::OpenEventA;
        Real.SetEvent = &::SetEvent;
        Real.WaitForSingleObject = &::WaitForSingleObject;
        Real.CloseHandle = &::CloseHandle;
        Real.DuplicateHandle = &::DuplicateHandle;
        Real.GetWindowThreadProcessId = Lookup<decltype(&::GetWindowThreadProcessId)>("user32", "GetWindowThreadProcessId");
        Real.GetClassNameA = Lookup<decltype(&::GetClassNameA)>("user32", "GetClassNameA");
        Real.RtlCaptureStackBackTrace =
            Lookup<USHORT(WINAPI*)(ULONG, ULONG, PVOID*, PULONG)>("ntdll", "RtlCaptureStackBackTrace");
        Real.CreateEventA = &::CreateEventA;
        Real.CreateThread = &::CreateThread;
        Real.RegisterClassA = Lookup<decltype(&::RegisterClassA)>("user32", "RegisterClassA");
        Real.CreateWindowExA = Lookup<decltype(&::CreateWindowExA)>("user32", "CreateWindowExA");
        Real.GetMessageA = Lookup<decltype(&::GetMessageA)>("user32", "GetMessageA");
        Real.DispatchMessageA = Lookup<decltype(&::DispatchMessageA)>("user32", "DispatchMessageA");
        Real.DefWindowProcA = Lookup<decltype(&::DefWindowProcA)>("user32", "DefWindowProcA");
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(reinterpret_cast<BYTE*>(&__ImageBase) + __ImageBase.e_lfanew);
        ImageStart = uintptr_t(&__ImageBase);
        ImageEnd = ImageStart + nt->OptionalHeader.SizeOfImage;
        if (PlanMode == Mode::Hold && ServiceProcess) {
            HeldEvent = Real.OpenEventA(EVENT_MODIFY_STATE, FALSE, HeldEventName);
            ReleaseEvent = Real.OpenEventA(SYNCHRONIZE, FALSE, ReleaseEventName);
        }
        PatchImports();
        Entries[CloseProcessHandleEntry].real = Entries[IndexOf("CloseHandle")].real;
        // The program's table of function pointers may have been filled from the
        // import table before this ran: fill it again, now through the wrappers;
        // the gateway's handle is closed through a wrapper of its own.
        win::Api = win::ApiTable{};
        win::InitApiTable();
        win::Api.CloseProcessHandle = reinterpret_cast<decltype(win::Api.CloseProcessHandle)>(Wrappers[CloseProcessHandleEntry]);
    }
};
// Before the other units' initialisation where the linker allows it.
__attribute__((init_priority(200))) Start start;

}  // namespace
}  // namespace faults
