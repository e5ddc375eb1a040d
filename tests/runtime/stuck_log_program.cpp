// The service program, app/main.cpp itself (built here with its main renamed),
// whose debug log stands for a file that a local user stalls, for instance by an
// opportunistic lock whose break is never acknowledged: every open of the log by a
// thread other than the main thread waits inside the open while the gate event is
// reset, or a while longer while the slow event is set. Opening checks the file on
// the opened handle first, and that check goes through the function table; only
// the log's opens are held. The main thread's check at start-up (is there a log
// file?) is not held, so logging is on as in the real program.
//
// The service thread's start can be held as well: its first call into the table
// after the first start-pending report is the creation of the supervisor's wake
// event, which waits while the start gate exists and is reset. Wine's service
// control manager judges a start by the state it finds when it first wakes, and
// ends the process when that is no longer start pending; held there, the start
// is judged by the report that Windows would go by.
#include <windows.h>

#include <string>

#include "crash/common/process_facts.h"
#include "stuck_log.h"
#include "win/api.h"

int ProgramMain();

namespace {

DWORD mainThread = 0;

// The debug log, not the bug report file (the crash reporter's save must go on).
bool IsTheLog(HANDLE file) {
    char path[MAX_PATH * 2] = {};
    const DWORD length = ::GetFinalPathNameByHandleA(file, path, sizeof path, FILE_NAME_NORMALIZED);
    const std::string name(path, length < sizeof path ? length : 0);
    return name.size() > 6 && ::lstrcmpiA(name.c_str() + name.size() - 6, ".debug") == 0;
}

BOOL WINAPI HeldWhileTheGateIsShut(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    if (::GetCurrentThreadId() != mainThread && IsTheLog(file)) {
        if (HANDLE gate = ::OpenEventA(SYNCHRONIZE, FALSE, runtimetest::kStuckLogGateName)) {
            ::WaitForSingleObject(gate, INFINITE);
            ::CloseHandle(gate);
        }
        if (HANDLE slow = ::OpenEventA(SYNCHRONIZE, FALSE, runtimetest::kSlowLogName)) {
            if (::WaitForSingleObject(slow, 0) == WAIT_OBJECT_0) ::Sleep(runtimetest::kSlowCheckMs);
            ::CloseHandle(slow);
        }
    }
    return ::GetFileInformationByHandle(file, info);
}

HANDLE WINAPI EventHeldWhileTheStartGateIsShut(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                                LPCSTR name) {
    if (::GetCurrentThreadId() == crash::ServiceThreadId()) {
        if (HANDLE gate = ::OpenEventA(SYNCHRONIZE, FALSE, runtimetest::kStartGateName)) {
            ::WaitForSingleObject(gate, INFINITE);
            ::CloseHandle(gate);
        }
    }
    return ::CreateEventA(attributes, manualReset, initialState, name);
}

}  // namespace

int main() {
    mainThread = ::GetCurrentThreadId();
    win::Api.GetFileInformationByHandle = HeldWhileTheGateIsShut;
    win::Api.CreateEventA = EventHeldWhileTheStartGateIsShut;
    return ProgramMain();
}
