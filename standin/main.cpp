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

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    Program.startTick = ::GetTickCount64();
    const uint64_t startClock = ClockMicroseconds();

    char buffer[MAX_PATH * 4];
    DWORD length = ::GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return 1;
    std::string ownPath(buffer, length);
    Program.recordPath = standin::SiblingPath(ownPath, ".record");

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
