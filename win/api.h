// The few Windows calls that tests must be able to make fail (or observe) where
// Wine cannot be made to on demand. Each member defaults to the real function;
// the program always calls through this table, tests swap single members.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <winternl.h>
#include <aclapi.h>

namespace win {

struct ApiTable {
    // Run-time lookups of optional entry points (IsWow64Process, ChangeServiceConfig2A,
    // SHGetSpecialFolderPathA, ...) and the libraries they live in.
    FARPROC(WINAPI* GetProcAddress)(HMODULE, LPCSTR) = ::GetProcAddress;
    HMODULE(WINAPI* LoadLibraryA)(LPCSTR) = ::LoadLibraryA;

    // WOW64 file-system redirection switches; looked up once at start and null
    // where the system lacks them.
    BOOL(WINAPI* Wow64DisableWow64FsRedirection)(PVOID*) = nullptr;
    BOOL(WINAPI* Wow64RevertWow64FsRedirection)(PVOID) = nullptr;

    // Event log and its source registration.
    LSTATUS(WINAPI* RegCreateKeyExA)(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY,
                                     LPDWORD) = ::RegCreateKeyExA;
    LSTATUS(WINAPI* RegSetValueExA)(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD) = ::RegSetValueExA;
    HANDLE(WINAPI* RegisterEventSourceA)(LPCSTR, LPCSTR) = ::RegisterEventSourceA;
    BOOL(WINAPI* ReportEventA)(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCSTR*, LPVOID) = ::ReportEventA;
    BOOL(WINAPI* DeregisterEventSource)(HANDLE) = ::DeregisterEventSource;

    // Service control dispatcher.
    BOOL(WINAPI* StartServiceCtrlDispatcherA)(const SERVICE_TABLE_ENTRYA*) = ::StartServiceCtrlDispatcherA;

    // Reading and rewriting another service's configuration (dependency list,
    // start type), and watching a state change.
    BOOL(WINAPI* QueryServiceConfigA)(SC_HANDLE, LPQUERY_SERVICE_CONFIGA, DWORD, LPDWORD) = ::QueryServiceConfigA;
    BOOL(WINAPI* ChangeServiceConfigA)(SC_HANDLE, DWORD, DWORD, DWORD, LPCSTR, LPCSTR, LPDWORD, LPCSTR, LPCSTR, LPCSTR,
                                       LPCSTR) = ::ChangeServiceConfigA;
    BOOL(WINAPI* QueryServiceStatus)(SC_HANDLE, LPSERVICE_STATUS) = ::QueryServiceStatus;

    // The clock of the waits that give up after a while (a state change whose
    // service stands still, the stop sequence's fifteen seconds, the crash
    // reporter's save): tests run a minute in seconds, or stop the clock.
    DWORD(WINAPI* GetTickCount)() = ::GetTickCount;

    // The service's own registration, status reports and wake event: tests run the
    // service entry in a plain process, refuse a report or fail the event.
    SERVICE_STATUS_HANDLE(WINAPI* RegisterServiceCtrlHandlerA)(LPCSTR, LPHANDLER_FUNCTION) =
        ::RegisterServiceCtrlHandlerA;
    BOOL(WINAPI* SetServiceStatus)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) = ::SetServiceStatus;
    HANDLE(WINAPI* CreateEventA)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) = ::CreateEventA;
    // The service process's end: tests run the service entry in their own process
    // and see with which code, and from where, it would end.
    VOID(WINAPI* ExitProcess)(UINT) = ::ExitProcess;

    // The supervised application's process handle, and only that handle: tests make
    // its exit code unreadable and watch that it is closed once and unused afterwards.
    BOOL(WINAPI* GetExitCodeProcess)(HANDLE, LPDWORD) = ::GetExitCodeProcess;
    BOOL(WINAPI* TerminateProcess)(HANDLE, UINT) = ::TerminateProcess;
    BOOL(WINAPI* CloseProcessHandle)(HANDLE) = ::CloseHandle;
    // Tying it to the service process (the job, its kill-on-close limit, the
    // assignment): tests refuse each, which Wine never does.
    HANDLE(WINAPI* CreateJobObjectA)(LPSECURITY_ATTRIBUTES, LPCSTR) = ::CreateJobObjectA;
    BOOL(WINAPI* SetInformationJobObject)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD) = ::SetInformationJobObject;
    BOOL(WINAPI* AssignProcessToJobObject)(HANDLE, HANDLE) = ::AssignProcessToJobObject;

    // The program file's path: Wine cannot start a program whose path is longer
    // than MAX_PATH, so tests hand one in.
    DWORD(WINAPI* GetModuleFileNameA)(HMODULE, LPSTR, DWORD) = ::GetModuleFileNameA;

    // What a file opened in a folder others may create is: Wine shows no reparse
    // point on an opened handle, so tests report one to see it refused.
    BOOL(WINAPI* GetFileInformationByHandle)(HANDLE, LPBY_HANDLE_FILE_INFORMATION) = ::GetFileInformationByHandle;
    // The opening of such a folder, and of a file relative to the folder's handle
    // (ntdll, looked up once at start): tests see the quality of service asked
    // for, which Wine ignores, and change the folder between its check and the
    // file's creation.
    HANDLE(WINAPI* CreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) = ::CreateFileW;
    NTSTATUS(NTAPI* NtCreateFile)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG,
                                  ULONG, ULONG, PVOID, ULONG) = nullptr;
    // The rename, relative to such a folder's handle, that puts a rewritten file
    // in the place of the old one (ntdll, looked up once at start).
    NTSTATUS(NTAPI* NtSetInformationFile)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS) = nullptr;

    // The machine-wide turn of state changes: its mutex, and the owner of a mutex
    // of that name found. Wine has one user alone, so no test can make an object
    // of another owner there.
    HANDLE(WINAPI* CreateMutexExA)(LPSECURITY_ATTRIBUTES, LPCSTR, DWORD, DWORD) = ::CreateMutexExA;
    DWORD(WINAPI* GetSecurityInfo)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                                   PSECURITY_DESCRIPTOR*) = ::GetSecurityInfo;
    // The bug report file's writes: tests refuse one after the report's head was
    // saved (a full disk, a quota, a byte range locked by another process).
    BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) = ::WriteFile;
    // Its reads: tests make one of the earlier reports come short (a device error
    // part way), which no other opener can cause while the saver holds the file.
    BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) = ::ReadFile;
    // Cancels a file call that another thread of this process is waiting in (the
    // crash reporter's save, the debug log writer's append at the end): Wine models
    // no opportunistic lock whose break is never acknowledged, so tests hold such
    // a call through the members above and see it cancelled here.
    BOOL(WINAPI* CancelSynchronousIo)(HANDLE) = ::CancelSynchronousIo;

    // The upload's result, posted to the send assistant: tests refuse the post (a
    // full message queue refuses it) and see the result reach the assistant all
    // the same.
    BOOL(WINAPI* PostMessageW)(HWND, UINT, WPARAM, LPARAM) = ::PostMessageW;
    // The copy of the screen offered with a report: Wine's display-less driver
    // refuses it, so tests let it succeed to see the screenshot offered as a
    // desktop offers it.
    BOOL(WINAPI* BitBlt)(HDC, int, int, int, int, HDC, int, int, DWORD) = ::BitBlt;

    // The crash reporter's name look-up, which Winsock cannot cut short: tests
    // make it slow to see that an upload keeps its deadline all the same.
    INT(WSAAPI* getaddrinfo)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*) = ::getaddrinfo;
};

extern ApiTable Api;

// Looks up the optional entry points; runs once before the start-up sequence.
void InitApiTable() noexcept;

}  // namespace win
