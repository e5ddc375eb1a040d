// The application supervisor: launches the user mode application, waits for its
// ready reply, watches it and decides from its exit code what the service does.
#pragma once
#include <windows.h>

#include <string>

#include "runtime/application.h"

namespace runtime {

constexpr const char* ApplicationWindowClass = "TfrmModbusGw";
constexpr UINT StatusQueryMessage = WM_USER + 771;  // 1795
constexpr LRESULT ReadyReply = 999;

constexpr DWORD AppExitTerminate = 985;
constexpr DWORD AppExitRestart = 986;
constexpr DWORD AppExitRestartAfterLogoff = 987;

// What an exit code of the application makes the supervisor do.
enum class ExitDecision {
    EndService,          // 0 and every code without a meaning of its own
    Terminate,           // 985: end the service with 985
    Restart,             // 986: launch again at once
    RestartAfterLogoff,  // 987: launch again once the user's shell has gone
};
ExitDecision DecideOnExitCode(DWORD exitCode);

// How GetProcessExitStatus sees and logs an exit code.
enum class ExitCodeKind { StillActive, Clean, Known, Unknown };
ExitCodeKind ClassifyExitCode(DWORD exitCode);

// "\"" + folder + file + "\" /service"
std::string ApplicationCommandLine(const std::string& exeFolder, const std::string& appFileName);

// The supervisor's whole run, on the service thread: the process exit code (0 after
// a clean end or when a stop ended it, otherwise the application's exit code or the
// Windows error of a failed launch).
DWORD RunSupervisor();

enum class LaunchResult { Launched, Failed, Refused };
struct LaunchOutcome {
    LaunchResult result = LaunchResult::Refused;
    DWORD error = 0;  // the creation's Windows error code when it failed
};
// Launches the application into processInfo (ChildProcessInfo; process handle null
// on failure) in the folder of the service program, and waits up to 20 s for it to
// become idle for input. Refused, without a launch, once a stop sequence has begun.
LaunchOutcome StartUserModeApplication(std::string& commandLine, DWORD creationFlags, PROCESS_INFORMATION& processInfo,
                                       STARTUPINFOA& startupInfo);

// Closes the job that ties launched applications to the service process, which
// ends whatever still runs in it; the next launch makes a new one (tests run the
// supervisor several times in one process).
void CloseApplicationJob();

// Watches the launched application through its start-up handshake until it ends;
// returns its exit code (0 also when a stop sequence saw the end first).
DWORD WaitForApplication(DWORD runningTimeoutMs);

// Reads the exit code and logs it (and reports failures and unknown codes to the
// event log); exitCode is stored whenever it could be read.
ExitStatus GetProcessExitStatus(HANDLE process, DWORD& exitCode);

// The first top-level window of the class owned by the process, logging every
// window of the class met on the way.
HWND FindApplicationWindow(DWORD processId, const char* windowClass);

}  // namespace runtime
