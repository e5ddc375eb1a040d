#include "runtime/supervisor.h"

#include <cstdint>
#include <cstdio>

#include "diag/debug_log.h"
#include "diag/error_text.h"
#include "diag/event_log.h"
#include "env/settings.h"
#include "env/user_shell.h"
#include "runtime/status.h"
#include "win/api.h"
#include "win/handle.h"

namespace runtime {

// The sizes of the 32-bit records that the launch hands to CreateProcessA.
#ifndef _WIN64
static_assert(sizeof(STARTUPINFOA) == 68, "STARTUPINFOA is 68 bytes in the 32-bit program");
static_assert(sizeof(SECURITY_ATTRIBUTES) == 12, "SECURITY_ATTRIBUTES is 12 bytes in the 32-bit program");
#endif

namespace {

constexpr DWORD kInputIdleTimeoutMs = 20000;
constexpr DWORD kStartingWaitMs = 100;
constexpr DWORD kRunningWaitMs = 1000;
constexpr int32_t kQueryPeriodMs = 200;
constexpr UINT kQueryTimeoutMs = 500;
constexpr int32_t kRunningWithoutReplyMs = 10000;
constexpr DWORD kStartPendingWaitHint = 3000;
constexpr DWORD kLogoffPollMs = 500;
constexpr DWORD kFinalStopPendingWaitHint = 500;
constexpr DWORD kFinalPauseMs = 10;

void LogAndReportInformation(const std::string& text) {
    diag::WriteLog(text);
    diag::ReportToEventLog(diag::EventInformation, env::ServiceDisplayName, text);
}

void LogAndReportError(const std::string& text) {
    diag::WriteLog(text);
    diag::ReportToEventLog(diag::EventError, env::ServiceDisplayName, text);
}

// The launch goes on untied: a warning in the debug log and the event log, for
// the application may then outlive the service process. Call it right after the
// failed call.
void WarnUntied() {
    const std::string text = "Unable to tie application to service process: " + diag::LastErrorText();
    diag::WriteLog(text);
    diag::ReportToEventLog(diag::EventWarning, env::ServiceDisplayName, text);
}

// A job that ends its processes when its last handle closes. The service holds the
// only handle and never closes it: when the service process ends, however it ends,
// the system closes the handle and the application goes with it, so it cannot
// linger and keep its serial ports from the next start's application.
win::UniqueKernelHandle CreateApplicationJob() {
    win::UniqueKernelHandle job(win::Api.CreateJobObjectA(nullptr, nullptr));
    if (!job) {
        WarnUntied();
        return job;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // A job without the limit would not end the application with the service: it
    // is closed unused.
    if (!win::Api.SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        WarnUntied();
        return win::UniqueKernelHandle();
    }
    return job;
}

// Empty until a job could be made. Touched only by launches, which run one at a
// time under the application lock. Kept for the life of the process, whose end
// closes it.
win::UniqueKernelHandle applicationJob;

// Made by the first launch; a launch that finds none (it could not be made
// before: a handle quota, a shortage of memory) tries again, so that every
// launch that goes untied says so and a passing failure unties no more.
HANDLE ApplicationJob() {
    if (!applicationJob) applicationJob = CreateApplicationJob();
    return applicationJob.get();
}

int32_t TickDifference(DWORD later, DWORD earlier) { return static_cast<int32_t>(later - earlier); }

std::string FormatWindowFound(HWND window, DWORD wantedId, DWORD ownerId) {
    char text[96];
    std::snprintf(text, sizeof text, "Win found: %d (%d/%d)", static_cast<int>(reinterpret_cast<intptr_t>(window)),
                  static_cast<int>(wantedId), static_cast<int>(ownerId));
    return text;
}

}  // namespace

void CloseApplicationJob() { applicationJob.reset(); }

ExitDecision DecideOnExitCode(DWORD exitCode) {
    switch (exitCode) {
        case AppExitTerminate:
            return ExitDecision::Terminate;
        case AppExitRestart:
            return ExitDecision::Restart;
        case AppExitRestartAfterLogoff:
            return ExitDecision::RestartAfterLogoff;
        default:
            return ExitDecision::EndService;
    }
}

ExitCodeKind ClassifyExitCode(DWORD exitCode) {
    switch (exitCode) {
        case STILL_ACTIVE:
            return ExitCodeKind::StillActive;
        case 0:
            return ExitCodeKind::Clean;
        case AppExitTerminate:
        case AppExitRestart:
        case AppExitRestartAfterLogoff:
            return ExitCodeKind::Known;
        default:
            return ExitCodeKind::Unknown;
    }
}

std::string ApplicationCommandLine(const std::string& exeFolder, const std::string& appFileName) {
    return "\"" + exeFolder + appFileName + "\" /service";
}

LaunchOutcome StartUserModeApplication(std::string& commandLine, DWORD creationFlags, PROCESS_INFORMATION& processInfo,
                                       STARTUPINFOA& startupInfo) {
    ZeroMemory(&startupInfo, sizeof startupInfo);
    startupInfo.cb = sizeof startupInfo;
    LaunchOutcome outcome;
    HANDLE idleHandle = nullptr;
    const bool allowed = LaunchUnlessStopping([&] {
        ZeroMemory(&processInfo, sizeof processInfo);
        SECURITY_ATTRIBUTES processAttributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        SECURITY_ATTRIBUTES threadAttributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        // Created suspended when there is a job, so that the application runs no
        // code before it belongs to the job.
        const HANDLE job = ApplicationJob();
        const DWORD flags = creationFlags | (job != nullptr ? CREATE_SUSPENDED : 0);
        if (!::CreateProcessA(nullptr, &commandLine[0], &processAttributes, &threadAttributes, FALSE, flags, nullptr,
                              env::ProgramSettings.ExeFolder.c_str(), &startupInfo, &processInfo)) {
            outcome.result = LaunchResult::Failed;
            outcome.error = ::GetLastError();
            processInfo.hProcess = nullptr;
            return;
        }
        outcome.result = LaunchResult::Launched;
        if (job != nullptr) {
            if (!win::Api.AssignProcessToJobObject(job, processInfo.hProcess)) {
                WarnUntied();
            }
            ::ResumeThread(processInfo.hThread);
        }
        // The thread handle is of no use to the service.
        ::CloseHandle(processInfo.hThread);
        processInfo.hThread = nullptr;
        // The idle wait runs outside the lock and may outlast a stop sequence that
        // closes the shared handle: it waits on a handle of its own.
        if (!::DuplicateHandle(::GetCurrentProcess(), processInfo.hProcess, ::GetCurrentProcess(), &idleHandle, 0,
                               FALSE, DUPLICATE_SAME_ACCESS)) {
            idleHandle = nullptr;
        }
    });
    if (!allowed) return outcome;
    if (outcome.result == LaunchResult::Failed) {
        diag::WriteLog("Unable to start process: " + diag::SystemErrorMessage(outcome.error));
        return outcome;
    }
    if (idleHandle != nullptr) {
        ::WaitForInputIdle(idleHandle, kInputIdleTimeoutMs);
        ::CloseHandle(idleHandle);
    }
    return outcome;
}

ExitStatus GetProcessExitStatus(HANDLE process, DWORD& exitCode) {
    DWORD code = 0;
    if (!win::Api.GetExitCodeProcess(process, &code)) {
        const DWORD error = ::GetLastError();
        const std::string description = diag::LastErrorText();
        char text[64];
        std::snprintf(text, sizeof text, "Unable to get process exit code [%.8lX][", static_cast<unsigned long>(error));
        LogAndReportError(text + description + "]");
        return ExitStatus::QueryFailed;
    }
    exitCode = code;
    char text[64];
    switch (ClassifyExitCode(code)) {
        case ExitCodeKind::StillActive:
            return ExitStatus::StillActive;
        case ExitCodeKind::Clean:
            return ExitStatus::EndedClean;
        case ExitCodeKind::Known:
            std::snprintf(text, sizeof text, "Known process exit code [%d]", static_cast<int>(code));
            diag::WriteLog(text);
            return ExitStatus::EndedWithCode;
        case ExitCodeKind::Unknown:
            break;
    }
    std::snprintf(text, sizeof text, "Unknown process exit code [%d]", static_cast<int>(code));
    LogAndReportError(text);
    return ExitStatus::EndedWithCode;
}

HWND FindApplicationWindow(DWORD processId, const char* windowClass) {
    diag::WriteLog(std::string("Searching win: ") + windowClass);
    HWND window = nullptr;
    for (;;) {
        window = ::FindWindowExA(nullptr, window, windowClass, nullptr);
        if (window == nullptr) return nullptr;
        DWORD ownerId = 0;
        ::GetWindowThreadProcessId(window, &ownerId);
        diag::WriteLog(FormatWindowFound(window, processId, ownerId));
        // A window that vanished meanwhile has no owner; it never matches.
        if (ownerId != 0 && ownerId == processId) return window;
    }
}

DWORD WaitForApplication(DWORD runningTimeoutMs) {
    DWORD interval = kStartingWaitMs;
    bool queried = false;
    DWORD lastQuery = 0;
    // The application is ready (it replied 999, or ten seconds passed without a
    // reply) and is reported running. A running report that SetServiceStatus
    // refuses is made again on the next pass, once a second, instead of a start
    // pending one: the service control manager still sees the service starting,
    // and a starting service takes no stop request.
    bool ready = false;
    SetSupervisorState(Starting);
    const DWORD start = ::GetTickCount();
    for (;;) {
        const DWORD now = ::GetTickCount();
        // The first query comes only after more than 200 ms.
        if (!queried) {
            lastQuery = now;
            queried = true;
        }
        const int32_t elapsed = TickDifference(now, start);
        diag::WriteLog("SubTick: " + std::to_string(elapsed));

        if (SupervisorState == Starting && !ready && TickDifference(now, lastQuery) > kQueryPeriodMs) {
            DWORD_PTR reply = 0;
            // A stop sequence may close the handle meanwhile.
            const PinnedChildProcess child;
            const HWND window = FindApplicationWindow(child.Id(), ApplicationWindowClass);
            if (window != nullptr) {
                if (::SendMessageTimeoutA(window, StatusQueryMessage, 0, 0, SMTO_NORMAL, kQueryTimeoutMs, &reply) == 0) {
                    diag::WriteLog("SendMessageTimeout error: " + std::to_string(::GetLastError()));
                } else {
                    diag::WriteLog("SendMessageTimeout: " + std::to_string(static_cast<DWORD>(reply)));
                }
                lastQuery = now;
            }
            ready = elapsed > kRunningWithoutReplyMs || reply == static_cast<DWORD_PTR>(ReadyReply);
        }
        if (ready && SupervisorState == Starting) ReportForSupervisor(SERVICE_RUNNING, 0, 0);

        const SupervisorStateValue state = SupervisorState;
        if (state == Running || ready) {
            interval = runningTimeoutMs;
        } else if (state == Starting) {
            ReportForSupervisor(SERVICE_START_PENDING, 0, kStartPendingWaitHint);
        }

        const ChildExit seen = CheckChildExit();
        if (seen.status == ExitStatus::EndedClean || seen.status == ExitStatus::EndedWithCode) return seen.exitCode;
        // Still running, or its status unreadable: watch on.
        ::WaitForSingleObject(SupervisorWakeEvent, interval);
        ::ResetEvent(SupervisorWakeEvent);
    }
}

DWORD RunSupervisor() {
    DWORD result = 0;
    for (;;) {
        // A stop sequence has begun: it closes what there is and makes the reports.
        // (The launch itself checks again, under the lock.)
        if (StopUnderWay()) return 0;
        ::ResetEvent(SupervisorWakeEvent);
        std::string commandLine =
            ApplicationCommandLine(env::ProgramSettings.ExeFolder, env::ProgramSettings.UserModeAppFileName);
        diag::WriteLog("Creating process: " + commandLine);
        STARTUPINFOA startupInfo;
        const LaunchOutcome launch =
            StartUserModeApplication(commandLine, NORMAL_PRIORITY_CLASS, ChildProcessInfo, startupInfo);
        if (launch.result == LaunchResult::Refused) return 0;
        if (launch.result == LaunchResult::Failed) {
            result = launch.error;
            break;
        }

        const DWORD code = WaitForApplication(kRunningWaitMs);
        // The application ended during a stop: the stop's reports end the service.
        if (StopUnderWay()) return 0;

        const std::string exitLine = "Process exit code: " + std::to_string(code);
        diag::WriteLog(exitLine);
        if (env::ProgramSettings.LogEnabled) {
            diag::ReportToEventLog(diag::EventInformation, env::ServiceDisplayName, exitLine);
        }

        const ExitDecision decision = DecideOnExitCode(code);
        if (decision == ExitDecision::Terminate) {
            LogAndReportInformation("Terminating application");
            result = AppExitTerminate;
            break;
        }
        if (decision == ExitDecision::Restart) {
            SetSupervisorState(AwaitingRestart);
            LogAndReportInformation("Restarting application");
            continue;
        }
        if (decision == ExitDecision::RestartAfterLogoff) {
            LogAndReportInformation("Waiting for user log off");
            SetSupervisorState(AwaitingRestart);
            while (env::IsShellRunning()) {
                // Not reset here: once a stop has set it, every later wait returns at once.
                ::WaitForSingleObject(SupervisorWakeEvent, kLogoffPollMs);
                // A stop ended the wait: its sequence makes the stopped report.
                if (SupervisorState != AwaitingRestart) return 0;
            }
            LogAndReportInformation("Restarting application");
            continue;
        }
        result = code;
        break;
    }

    // The service ends on the application's account; a stop that began meanwhile
    // makes the reports instead.
    if (!ClaimServiceEnd()) return 0;
    ReportServiceStatus(SERVICE_STOP_PENDING, result, kFinalStopPendingWaitHint);
    ::Sleep(kFinalPauseMs);
    if (result == 0) ReportServiceStatus(SERVICE_STOPPED, 0, 0);
    return result;
}

}  // namespace runtime
