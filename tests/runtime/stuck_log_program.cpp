// The service program (the same start-up sequence and dispatcher as app/main.cpp)
// whose debug log stands for a file that a local user stalls, for instance by an
// opportunistic lock whose break is never acknowledged: every open of the log by a
// thread other than the main thread waits inside the open while the gate event
// is reset. Opening checks the file on the opened handle first, and that check
// goes through the function table. The main thread's check at start-up (is there
// a log file?) is not held, so logging is on as in the real program.
#include "app/command_line.h"
#include "app/startup.h"
#include "diag/debug_log.h"
#include "stuck_log.h"
#include "win/api.h"

namespace {

DWORD mainThread = 0;

BOOL WINAPI HeldWhileTheGateIsShut(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    if (::GetCurrentThreadId() != mainThread) {
        if (HANDLE gate = ::OpenEventA(SYNCHRONIZE, FALSE, runtimetest::kStuckLogGateName)) {
            ::WaitForSingleObject(gate, INFINITE);
            ::CloseHandle(gate);
        }
    }
    return ::GetFileInformationByHandle(file, info);
}

}  // namespace

int main() {
    mainThread = ::GetCurrentThreadId();
    win::Api.GetFileInformationByHandle = HeldWhileTheGateIsShut;
    app::RunStartupSequence();
    app::ProcessCommandLine();
    diag::FlushDebugLog(diag::DebugLogFlushMs);
    return app::ProcessExitCode;
}
