// The stand-in gateway: a small desktop program that plays the user mode
// application for the service's tests and its demonstration. What each run does
// comes from <name>.script beside the program; what it sees goes to <name>.record
// (formats in standin/script.h and standin/README.md).
#include <windows.h>

#include <cstdint>
#include <string>

#include "standin/script.h"

namespace {

using standin::RunScript;

constexpr UINT_PTR HangTimer = 1;
constexpr UINT_PTR CloseTimer = 2;
// Posted to itself after a ready reply with exitready=CODE: handled once the reply
// has gone back to the sender.
constexpr UINT ExitWhenReadyMessage = WM_APP + 1;
// Sent by a gateway to its decoy once its own window exists: the decoy's window
// goes to the top of the window order, where every search meets it first.
constexpr UINT RaiseDecoyMessage = WM_APP + 2;

struct ProgramState {
    ULONGLONG startTick = 0;
    std::string recordPath;
    RunScript script;
    bool closing = false;  // a close request is being honoured
    uint32_t queries = 0;  // status queries (1795) received
};
ProgramState Program;

uint32_t Elapsed() { return static_cast<uint32_t>(::GetTickCount64() - Program.startTick); }

// Microseconds of the performance counter, which all processes of the machine share.
uint64_t ClockMicroseconds() {
    LARGE_INTEGER counter = {};
    LARGE_INTEGER frequency = {};
    ::QueryPerformanceCounter(&counter);
    ::QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart > 0
               ? static_cast<uint64_t>(counter.QuadPart / frequency.QuadPart * 1000000 +
                                       counter.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart)
               : 0;
}

HANDLE OpenRecord(DWORD access) {
    // Readers (tests, the demo) may hold the file open at any time: share everything,
    // and retry briefly in case a reader opened it without write sharing.
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE file = ::CreateFileA(Program.recordPath.c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        if (::GetLastError() != ERROR_SHARING_VIOLATION) break;
        ::Sleep(10);
    }
    return INVALID_HANDLE_VALUE;
}

// Appends one line with a single write to a handle opened for appending only, so
// that a line is never split or interleaved with the lines of another copy.
void WriteRecordLine(HANDLE file, const std::string& line) {
    std::string bytes = line + "\r\n";
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void Record(const std::string& line) {
    HANDLE file = OpenRecord(FILE_APPEND_DATA);
    if (file == INVALID_HANDLE_VALUE) return;
    WriteRecordLine(file, line);
    ::CloseHandle(file);
}

std::string ReadWholeFile(HANDLE file) {
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

std::string ReadFileText(const std::string& path) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string text = ReadWholeFile(file);
    ::CloseHandle(file);
    return text;
}

std::string CurrentFolder() {
    char buffer[MAX_PATH * 4];
    DWORD length = ::GetCurrentDirectoryA(sizeof buffer, buffer);
    return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

// Counts the runs recorded so far and records this one's start. A lock on the
// record keeps two copies that start at the same moment from taking the same number.
unsigned RecordStart() {
    HANDLE file = OpenRecord(GENERIC_READ | FILE_APPEND_DATA);
    if (file == INVALID_HANDLE_VALUE) return 1;
    OVERLAPPED region = {};
    bool locked = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region) != FALSE;
    unsigned run = standin::CountRuns(ReadWholeFile(file)) + 1;
    WriteRecordLine(file, standin::StartLine(run, ::GetCurrentProcessId(), ::GetCommandLineA(), CurrentFolder()));
    if (locked) ::UnlockFileEx(file, 0, 1, 0, &region);
    ::CloseHandle(file);
    return run;
}

[[noreturn]] void ExitWith(uint32_t code) {
    Record(standin::ExitLine(code));
    if (Program.script.clock) Record(standin::ClockLine("exit", ClockMicroseconds()));
    ::ExitProcess(code);
}

[[noreturn]] void Crash() {
    Record(standin::CrashLine());
    // A real write to an unmapped address, so the process ends the way a crashing
    // gateway does (exception code 0xC0000005).
    static volatile uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
    ::ExitProcess(0xC0000005u);  // not reached
}

// Carries out exit=MS:CODE and crash=MS on a thread of its own, so that they fire
// whatever the window thread is doing (sleeping before start, hung, never pumping).
DWORD WINAPI EndTimerThread(LPVOID) {
    const RunScript& s = Program.script;
    bool crashFirst = s.crashAfter && (!s.exitAfter || *s.crashAfter <= *s.exitAfter);
    uint32_t due = crashFirst ? *s.crashAfter : *s.exitAfter;
    uint32_t now = Elapsed();
    if (due > now) ::Sleep(due - now);
    if (crashFirst) Crash();
    ExitWith(s.exitCode);
}

// The reply to a status query. Queries are counted, so that a test can have a
// reply of "not yet" however late the first query comes.
LRESULT StatusReply() {
    const RunScript& s = Program.script;
    if (s.readyQuery > 0) return ++Program.queries >= s.readyQuery ? standin::ReadyReply : 0;
    return s.readyAfter && Elapsed() >= *s.readyAfter ? standin::ReadyReply : 0;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const RunScript& s = Program.script;
    switch (message) {
    case standin::StatusQueryMessage: {
        Record(standin::MessageLine(message));
        const LRESULT reply = StatusReply();
        if (reply == standin::ReadyReply && s.exitWhenReadyCode) ::PostMessageA(window, ExitWhenReadyMessage, 0, 0);
        return reply;
    }
    case ExitWhenReadyMessage:
        ExitWith(*s.exitWhenReadyCode);
    case standin::CloseRequestMessage:
        Record(standin::MessageLine(message));
        if (s.closeHangs) {
            // Stops handling messages for good, in the middle of the request.
            for (;;) ::Sleep(INFINITE);
        }
        // A slow handler: the sender waits this long for each request.
        if (s.closeSleep > 0) ::Sleep(s.closeSleep);
        if (s.closeExits && !Program.closing) {
            Program.closing = true;
            if (s.closeDelay == 0) {
                ::PostQuitMessage(0);
            } else {
                ::SetTimer(window, CloseTimer, s.closeDelay, nullptr);
            }
        }
        return 0;
    case standin::LogoffNoticeMessage:
        Record(standin::MessageLine(message));
        return 0;
    case WM_TIMER:
        ::KillTimer(window, wParam);
        if (wParam == HangTimer) {
            for (;;) ::Sleep(INFINITE);
        }
        if (wParam == CloseTimer) ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcA(window, message, wParam, lParam);
    }
}

// decoy=yes: a second copy of this program with a top-level window of the
// gateway's class, a window of another process for the service's window searches
// to meet and pass over. It is started by the gateway, so that it shares the
// gateway's desktop wherever the service runs (a service's desktop in session 0
// is no desktop a test can reach), as "PATH" /decoy GATEWAY-PID, and ends with
// the gateway.
LRESULT CALLBACK DecoyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == RaiseDecoyMessage) {
        return ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    return ::DefWindowProcA(window, message, wParam, lParam);
}

DWORD WINAPI EndWithGateway(LPVOID gateway) {
    ::WaitForSingleObject(static_cast<HANDLE>(gateway), INFINITE);
    ::ExitProcess(0);
}

int RunDecoy(HINSTANCE instance, DWORD gatewayId) {
    HANDLE gateway = ::OpenProcess(SYNCHRONIZE, FALSE, gatewayId);
    if (gateway == nullptr) return 1;
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DecoyWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = standin::WindowClass;
    if (!::RegisterClassA(&windowClass)) return 1;
    HWND window = ::CreateWindowExA(WS_EX_TOPMOST, standin::WindowClass, "not the gateway", WS_OVERLAPPEDWINDOW, 0, 0,
                                    100, 100, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 1;
    Record(standin::DecoyLine(::GetCurrentProcessId(), window));
    HANDLE watch = ::CreateThread(nullptr, 0, EndWithGateway, gateway, 0, nullptr);
    if (watch == nullptr) return 1;
    ::CloseHandle(watch);
    MSG message;
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) ::DispatchMessageA(&message);
    return 0;
}

// The gateway's side: the decoy started, its window there once it waits for input.
DWORD StartDecoy(const std::string& ownPath) {
    std::string commandLine = "\"" + ownPath + "\" /decoy " + std::to_string(::GetCurrentProcessId());
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return 0;
    }
    ::WaitForInputIdle(process.hProcess, 20000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return process.dwProcessId;
}

// Once the gateway's own window exists: the decoy's window above it. No message
// sent to the gateway is handled meanwhile, so a reply to a status query means
// that the decoy's window is first.
void RaiseDecoy(DWORD decoyId) {
    for (HWND window = ::FindWindowExA(nullptr, nullptr, standin::WindowClass, nullptr); window != nullptr;
         window = ::FindWindowExA(nullptr, window, standin::WindowClass, nullptr)) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != decoyId) continue;
        DWORD_PTR result = 0;
        ::SendMessageTimeoutA(window, RaiseDecoyMessage, 0, 0, SMTO_BLOCK, 20000, &result);
        return;
    }
}

// The gateway id of "... /decoy ID", or 0.
DWORD DecoysGateway(const std::string& commandLine) {
    const std::string marker = " /decoy ";
    const std::string::size_type at = commandLine.rfind(marker);
    if (at == std::string::npos) return 0;
    const std::optional<uint32_t> id = standin::ParseUnsigned(commandLine.substr(at + marker.size()));
    return id ? *id : 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    Program.startTick = ::GetTickCount64();
    const uint64_t startClock = ClockMicroseconds();

    char buffer[MAX_PATH * 4];
    DWORD length = ::GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return 1;
    std::string ownPath(buffer, length);
    Program.recordPath = standin::SiblingPath(ownPath, ".record");
    if (const DWORD gateway = DecoysGateway(::GetCommandLineA())) return RunDecoy(instance, gateway);

    unsigned run = RecordStart();
    std::string scriptText = ReadFileText(standin::SiblingPath(ownPath, ".script"));
    Program.script = standin::ParseRunScript(standin::SelectScriptLine(scriptText, run));
    const RunScript& s = Program.script;
    if (s.clock) Record(standin::ClockLine("start", startClock));

    if (s.exitAfter || s.crashAfter) {
        HANDLE thread = ::CreateThread(nullptr, 0, EndTimerThread, nullptr, 0, nullptr);
        if (thread) ::CloseHandle(thread);
    }
    if (!s.idle) {
        for (;;) ::Sleep(INFINITE);
    }
    if (s.startDelay > 0) ::Sleep(s.startDelay);
    const DWORD decoy = s.decoy ? StartDecoy(ownPath) : 0;

    // Without the gateway's window the program still pumps messages through a hidden
    // window of another class, so that it becomes idle for input all the same.
    const char* className = s.window ? standin::WindowClass : "OrvenStandinIdle";
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className;
    if (!::RegisterClassA(&windowClass)) return 1;
    HWND window = ::CreateWindowExA(0, className, "ORVEN Modbus Gateway (stand-in)", WS_OVERLAPPEDWINDOW,
                                    CW_USEDEFAULT, CW_USEDEFAULT, 320, 120, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;
    if (decoy != 0) RaiseDecoy(decoy);
    if (s.hangAfter) {
        uint32_t now = Elapsed();
        ::SetTimer(window, HangTimer, *s.hangAfter > now ? *s.hangAfter - now : USER_TIMER_MINIMUM, nullptr);
    }

    MSG message;
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
    ExitWith(s.closeCode);
}
