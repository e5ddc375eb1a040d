// A helper program of the crash tests: it links the crash reporter and fails in
// the way its first argument names, for the cases that end the process.
//   crash_probe MODE BUGREPORTFILE AUTODELAY
// MODE: "main-av" (access violation on the main thread), "noncontinuable" (an
// exception raised as noncontinuable on a worker thread), "unseen-main-av"
// (the access violation after moving to a window station of its own, which is
// not interactive, as a service's is), "unseen-loader-lock-av" (the same with
// the loader's lock held), "unseen-early-av" (the access violation before the
// bug report file's path is set, as if start-up had failed before that step),
// "unseen-unsaved-av" (the access violation where nobody can see the window and
// the report cannot be saved, with start-up's event-log notice in place) or
// "second-fault" (an access violation on a worker thread, then, while its crash
// window is shown, a second exception on the main thread with the loader's lock
// held, as if it came from a library's start-up code) or "unseen-garbage-stack"
// (after moving to a window station that is not interactive, a worker thread
// overwrites its stack above its own locals, its frames among them, and waits;
// then the main thread faults), "unseen-refused-write-av" (as unseen-unsaved-av,
// but the file can be written once only: the report's head is saved, the whole
// report is refused, as on a full disk) or "unseen-stuck-open-av" (as
// unseen-unsaved-av, but every open of the bug report file's folder waits until
// the waiting thread's file call is cancelled, as behind an opportunistic lock
// whose break nobody acknowledges) or "unseen-cancel-at-notice" (as
// unseen-unsaved-av, but the head's write is held until the failing thread,
// finding the save overdue, cancels it; the write ends by itself at that very
// moment, refused as on a full disk, and the cancel lands in whatever call the
// reporter makes next: should that be the event-log entry, the entry is lost).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/startup.h"
#include "crash/catching/catcher.h"
#include "crash/window/crash_window.h"
#include "crash/common/module_settings.h"
#include "diag/crash_config.h"
#include "win/api.h"

namespace {

// The exception of the second fault.
constexpr DWORD SecondFaultCode = 0xE0002222;

__attribute__((noinline)) void AccessViolation() {
    volatile std::uintptr_t address = 0x20;
    *reinterpret_cast<volatile int*>(address) = 1;
}

DWORD WINAPI RaiseNoncontinuable(LPVOID) {
    ::RaiseException(0xE0001234, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 0;
}

// Writes value over the stack from..to. A function of its own, so that its own
// frame lies below what it overwrites.
__attribute__((noinline)) void Fill(volatile ULONG_PTR* from, volatile ULONG_PTR* to, ULONG_PTR value) {
    for (volatile ULONG_PTR* at = from; at < to; ++at) *at = value;
}

// Set once the worker's stack is garbled.
HANDLE garbledStack = nullptr;

// Overwrites the frame chain above its own locals with a value that is no frame,
// then waits for ever. The 32-bit value is a code address, which passes for a
// return address: only the check that a frame lies within the thread's stack
// stops the walk there. The 64-bit walk follows the unwind data, not the saved
// frame pointers: a return address that points into no code stops it. (The
// thread does not fault itself: with its stack garbled the system could not find
// the handlers of its frames, the crash reporter's among them.)
__attribute__((noinline)) void ScribbleAndWait() {
    volatile ULONG_PTR marker = 0;
    auto* tib = reinterpret_cast<NT_TIB*>(::NtCurrentTeb());
    auto* top = static_cast<volatile ULONG_PTR*>(tib->StackBase);
    volatile ULONG_PTR* end = &marker + 512 < top ? &marker + 512 : top;
#ifdef _WIN64
    const ULONG_PTR garbage = 0x0BAD0BAD0BAD0BA0ull;
#else
    const ULONG_PTR garbage = reinterpret_cast<ULONG_PTR>(&Fill) + 1;
#endif
    Fill(&marker + 1, end, garbage);
    ::SetEvent(garbledStack);
    for (;;) ::Sleep(INFINITE);
}

DWORD WINAPI GarbageStackOnWorker(LPVOID) {
    ScribbleAndWait();
    return 0;
}

DWORD WINAPI AccessViolationOnWorker(LPVOID) {
    AccessViolation();
    return 0;
}

// The bug report file's writes: the first (the report's head) goes through, every
// later one is refused.
std::atomic<int> writes{0};
BOOL WINAPI WriteOnlyOnce(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    if (writes++ == 0) return ::WriteFile(file, bytes, count, written, overlapped);
    if (written != nullptr) *written = 0;
    ::SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

// Opens of the bug report file's folder wait until CancelSynchronousIo names the
// thread that waits.
std::wstring heldFolder;
HANDLE openCancelled = nullptr;
std::atomic<DWORD> heldThread{0};
HANDLE WINAPI HeldFolderOpen(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                             DWORD disposition, DWORD flags, HANDLE model) {
    if (::lstrcmpiW(path, heldFolder.c_str()) == 0) {
        heldThread = ::GetCurrentThreadId();
        ::WaitForSingleObject(openCancelled, 600000);
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(path, access, share, security, disposition, flags, model);
}
BOOL WINAPI CancelHeldOpen(HANDLE thread) {
    if (heldThread != 0 && ::GetThreadId(thread) == heldThread) return ::SetEvent(openCancelled);
    ::SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}

bool HoldOpensOfTheFolderOf(const char* file) {
    wchar_t full[MAX_PATH] = {};
    if (::GetFullPathNameW(diag::AnsiToWide(file).c_str(), MAX_PATH, full, nullptr) == 0) return false;
    heldFolder = full;
    heldFolder.erase(heldFolder.find_last_of(L'\\'));
    openCancelled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (openCancelled == nullptr) return false;
    win::Api.CreateFileW = HeldFolderOpen;
    win::Api.CancelSynchronousIo = CancelHeldOpen;
    return true;
}

// The head's write, held until the cancel comes; the save's clock is past its
// time as soon as the write is held.
std::atomic<bool> writeHeld{false};
HANDLE writeEnded = nullptr;
BOOL WINAPI HeldWrite(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
    writeHeld = true;
    ::WaitForSingleObject(writeEnded, 120000);
    if (written != nullptr) *written = 0;
    ::SetLastError(ERROR_DISK_FULL);
    return FALSE;
}
DWORD WINAPI ClockPastTheSavesTime() { return ::GetTickCount() + (writeHeld ? crash::ReportFileWorkMs : 0); }

// The cancel: it lets the write end, then gives the reporter the time to begin
// its next call. One that begins the event-log entry meanwhile has that entry
// cancelled.
HANDLE eventLogBegun = nullptr;
HANDLE cancelDone = nullptr;
std::atomic<bool> cancelling{false};
std::atomic<bool> cancelCame{false};
std::atomic<bool> eventLogCancelled{false};
BOOL WINAPI CancelAsTheWriteEnds(HANDLE) {
    if (cancelCame.exchange(true)) return TRUE;
    cancelling = true;
    ::SetEvent(writeEnded);
    if (::WaitForSingleObject(eventLogBegun, 5000) == WAIT_OBJECT_0) eventLogCancelled = true;
    cancelling = false;
    ::SetEvent(cancelDone);
    return TRUE;
}
HANDLE WINAPI EventSourceAsTheEntryBegins(LPCSTR server, LPCSTR source) {
    ::SetEvent(eventLogBegun);
    if (cancelling) ::WaitForSingleObject(cancelDone, 60000);
    return ::RegisterEventSourceA(server, source);
}
BOOL WINAPI EntryUnlessCancelled(HANDLE log, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD size,
                                 LPCSTR* strings, LPVOID data) {
    if (eventLogCancelled) {
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    return ::ReportEventA(log, type, category, id, user, count, size, strings, data);
}

bool CancelAsTheWriteEndsOnItsOwn() {
    writeEnded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    eventLogBegun = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    cancelDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (writeEnded == nullptr || eventLogBegun == nullptr || cancelDone == nullptr) return false;
    win::Api.WriteFile = HeldWrite;
    win::Api.GetTickCount = ClockPastTheSavesTime;
    win::Api.CancelSynchronousIo = CancelAsTheWriteEnds;
    win::Api.RegisterEventSourceA = EventSourceAsTheEntryBegins;
    win::Api.ReportEventA = EntryUnlessCancelled;
    return true;
}

bool MoveToUnseenStation() {
    HWINSTA station = ::CreateWindowStationW(L"CrashProbeStation", 0, WINSTA_ALL_ACCESS, nullptr);
    return station != nullptr && ::SetProcessWindowStation(station);
}

// As if what follows ran in a library's start-up code, which runs with the
// loader's lock held: no thread can start or end until it is released.
bool HoldLoaderLock() {
    using LockFn = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
    auto lock = reinterpret_cast<LockFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock")));
    ULONG_PTR cookie = 0;
    return lock != nullptr && lock(0, nullptr, &cookie) == 0;
}

bool WaitForOwnCrashWindow() {
    for (int i = 0; i < 3000; ++i) {
        for (HWND window = ::FindWindowExW(nullptr, nullptr, crash::CrashWindowClass, nullptr); window != nullptr;
             window = ::FindWindowExW(nullptr, window, crash::CrashWindowClass, nullptr)) {
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == ::GetCurrentProcessId() && ::IsWindowVisible(window)) return true;
        }
        ::Sleep(10);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    if (mode == "unseen-early-av") {
        if (!MoveToUnseenStation()) return 4;
        AccessViolation();
    }
    crash::ModuleSettings().SetBugRepFile(diag::AnsiToWide(argv[2]));
    crash::ModuleSettings().SetAutoDelay(std::atoi(argv[3]));
    const bool unsaved = mode == "unseen-unsaved-av" || mode == "unseen-refused-write-av" ||
                         mode == "unseen-stuck-open-av" || mode == "unseen-cancel-at-notice";
    if (unsaved) app::InstallCrashReportNotice();
    if (mode == "unseen-refused-write-av") win::Api.WriteFile = WriteOnlyOnce;
    if (mode == "unseen-stuck-open-av" && !HoldOpensOfTheFolderOf(argv[2])) return 8;
    if (mode == "unseen-cancel-at-notice" && !CancelAsTheWriteEndsOnItsOwn()) return 9;
    if (mode == "unseen-main-av" || mode == "unseen-loader-lock-av" || unsaved) {
        if (!MoveToUnseenStation()) return 4;
        if (mode == "unseen-loader-lock-av" && !HoldLoaderLock()) return 5;
        AccessViolation();
    } else if (mode == "unseen-garbage-stack") {
        if (!MoveToUnseenStation()) return 4;
        garbledStack = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE worker = ::CreateThread(nullptr, 0, GarbageStackOnWorker, nullptr, 0, nullptr);
        if (garbledStack == nullptr || worker == nullptr) return 3;
        if (::WaitForSingleObject(garbledStack, 30000) != WAIT_OBJECT_0) return 7;
        AccessViolation();
    } else if (mode == "second-fault") {
        HANDLE worker = ::CreateThread(nullptr, 0, AccessViolationOnWorker, nullptr, 0, nullptr);
        if (worker == nullptr) return 3;
        if (!WaitForOwnCrashWindow()) return 6;
        if (!HoldLoaderLock()) return 5;
        ::RaiseException(SecondFaultCode, 0, 0, nullptr);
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
