// What the crash reporter knows of the process it serves: which threads carry
// it, and whether anyone can see its windows. A leaf below the catcher, the
// report and the screenshot.
#pragma once
#include <windows.h>

namespace crash {

// Notes the calling thread as the main thread; the catcher's installation, before
// main, runs on it.
void NoteMainThread();
// The main thread: the one that initialised the program.
DWORD MainThreadId();

// Marks the calling thread as the service thread, the one that carries the
// service: an exception on it is never continued, since ending the thread would
// leave the service reporting "running" with nothing supervising, and it ends
// the process with exitCode. The thread gets that name for debuggers too, and
// the stack guarantee below.
void MarkServiceThread(DWORD exitCode);
// The calling thread, about to end, carries the service no more.
void UnmarkServiceThread();
// The service thread, or 0 when none is marked.
DWORD ServiceThreadId();
// The exit code that a fault on the service thread ends the process with.
DWORD ServiceExitCode();
// The name the service thread gets.
constexpr const wchar_t* ServiceThreadName = L"service thread";
// Stack kept back on the main thread and the service thread for the handling of
// a stack overflow there (the exception is handled on the thread that overflowed).
constexpr ULONG StackGuaranteeBytes = 64 * 1024;

// The memory manager's name of a mapped file (GetMappedFileNameW), which names a
// module without the loader's lock. Windows 7 and later export it from kernel32
// (K32GetMappedFileNameW); Vista has it in psapi.dll alone. Looked up once by
// FindMappedFileNameFunction, at start, while no fault holds the loader's lock;
// MappedFileNameFunction is null before that or where the system has none.
using MappedFileNameFn = DWORD(WINAPI*)(HANDLE, LPVOID, LPWSTR, DWORD);
void FindMappedFileNameFunction();
MappedFileNameFn MappedFileNameFunction();

// Whether a person can see the windows of a process, from whether its window
// station has visible display surfaces and the session it runs in. Since Windows
// Vista session 0 holds services only and no user's desktop is shown there: a
// service installed as interactive gets the interactive station WinSta0 of that
// session, flagged visible, yet nobody sees its windows.
bool WindowsCanBeSeen(bool stationVisible, DWORD sessionId);

// WindowsCanBeSeen for this process. A failed query counts as not visible, so
// that the process ends rather than waits.
bool WindowStationIsVisible();

}  // namespace crash
