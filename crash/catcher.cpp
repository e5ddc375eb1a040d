#include "crash/catcher.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "crash/crash_window.h"
#include "crash/module_settings.h"
#include "crash/report.h"
#include "crash/report_file.h"
#include "crash/upload.h"
#include "win/handle.h"

namespace crash {

namespace {

DWORD mainThreadId = 0;
// The thread that builds the report and runs the window for the exception being
// dealt with; 0 while there is none.
std::atomic<DWORD> reporterThreadId{0};
// One exception at a time: a second thread that fails meanwhile waits its turn.
SRWLOCK crashLock = SRWLOCK_INIT;
// Set by the reporter once the report is saved (manual reset, reset under
// crashLock for each exception); created beforehand, as a crash may come when
// nothing can be created any more.
HANDLE reportSaved = nullptr;

// Exceptions already reported in this process, read and written under crashLock.
std::set<std::string>& ReportedExceptions() {
    static std::set<std::string> reported;
    return reported;
}

// A C++ exception thrown with GCC's unwinder on a system with structured
// exceptions passes the top-level filter when no frame catches it; continuing it
// hands it back to the C++ runtime, which then calls std::terminate.
bool IsGccThrow(const EXCEPTION_RECORD& record) {
    const DWORD gccMagic = 0x20474343;  // "GCC" with the customer bit
    return (record.ExceptionCode & 0x20FFFFFF) == gccMagic && (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0;
}

// Ends the process at once. After a crash other threads may hold locks that the
// orderly exit (library detach, static destructors) would wait for, so the
// process is terminated; the report is already on disk.
[[noreturn]] void EndProcessNow(DWORD exitCode) {
    ::TerminateProcess(::GetCurrentProcess(), exitCode);
    ::ExitProcess(exitCode);
}

bool RestartProgram() {
    wchar_t path[MAX_PATH * 2] = {};
    if (::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof path / sizeof path[0])) == 0) return false;
    std::wstring commandLine = ::GetCommandLineW();
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(path, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

CrashOutcome ReportAndDecide(const CrashEvent& event, DWORD& exitCode) {
    const ModuleSettingsRecord settings = SettingsSnapshot();
    const ExceptionFacts facts = DescribeException(event);
    exitCode = facts.code;
    // Without a report there is nothing to show either: the program simply goes
    // on where it can.
    const CrashOutcome quiet = facts.continuable ? CrashOutcome::ContinueThread : CrashOutcome::CloseProcess;
    if (settings.F1NoBugRep && IsClassInList(facts.className, settings.F1Classes)) return quiet;
    const bool firstTime = ReportedExceptions().insert(facts.duplicateKey).second;
    if (settings.NoDupExcepts && !firstTime) return quiet;

    const std::string report = BuildBugReport(event, facts, settings, ::GetCurrentThreadId());
    if (settings.AutoSave) SaveBugReport(settings.BugRepFile, report, settings.BugRepFileSize, settings.AppendBugReps);
    if (reportSaved != nullptr) ::SetEvent(reportSaved);

    CrashOutcome outcome = quiet;
    const CrashPlan plan = PlanFor(facts.continuable, settings.AutoContinue, WindowStationIsVisible());
    if (plan == CrashPlan::WindowWithCountdown || plan == CrashPlan::WindowWithoutCountdown) {
        outcome = RunCrashWindow({settings, report, facts, plan == CrashPlan::WindowWithCountdown});
    } else {
        outcome = plan == CrashPlan::ContinueAtOnce ? CrashOutcome::ContinueThread : CrashOutcome::CloseProcess;
        if (settings.AutoSend) {
            win::UniqueKernelHandle sender(StartBackgroundSend(settings, report, nullptr, 0));
            // A process about to end gives the upload its time first.
            if (sender && outcome != CrashOutcome::ContinueThread) ::WaitForSingleObject(sender.get(), SendWaitMs);
        }
    }
    if (outcome == CrashOutcome::RestartProcess) RestartProgram();
    return outcome;
}

struct ReporterJob {
    const CrashEvent* event;
    CrashOutcome outcome;
    DWORD exitCode;
};

DWORD WINAPI ReporterMain(LPVOID parameter) {
    reporterThreadId = ::GetCurrentThreadId();
    auto* job = static_cast<ReporterJob*>(parameter);
    job->outcome = ReportAndDecide(*job->event, job->exitCode);
    return 0;
}

// Deals with one exception on the thread that raised it. The work runs on a
// fresh thread of its own: the failing thread's stack may be exhausted or
// damaged, and the window needs a thread that can pump messages. The failing
// thread waits and then carries out the outcome; it never returns.
[[noreturn]] void HandleCrash(const CrashEvent& event) {
    const DWORD fallbackCode = event.record != nullptr ? event.record->ExceptionCode : CppExceptionExitCode;
    // The crash reporter itself failed: nothing sound is left to do.
    if (::GetCurrentThreadId() == reporterThreadId) EndProcessNow(fallbackCode);
    ::AcquireSRWLockExclusive(&crashLock);
    ReporterJob job = {&event, CrashOutcome::CloseProcess, fallbackCode};
    if (reportSaved != nullptr) ::ResetEvent(reportSaved);
    DWORD id = 0;
    HANDLE reporter = ::CreateThread(nullptr, 1024 * 1024, ReporterMain, &job, 0, &id);
    if (reporter != nullptr) {
        // Until the report is saved the reporter only works; after that it may
        // wait for a person at the window, for as long as that takes.
        if (reportSaved != nullptr) {
            HANDLE progress[2] = {reporter, reportSaved};
            if (::WaitForMultipleObjects(2, progress, FALSE, ReportSavedWaitMs) == WAIT_TIMEOUT) {
                EndProcessNow(fallbackCode);
            }
        }
        ::WaitForSingleObject(reporter, INFINITE);
        ::CloseHandle(reporter);
    }
    reporterThreadId = 0;
    ::ReleaseSRWLockExclusive(&crashLock);
    if (job.outcome == CrashOutcome::ContinueThread) ::ExitThread(job.exitCode);
    EndProcessNow(job.exitCode);
}

std::string Demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && readable != nullptr ? readable : name;
    std::free(readable);
    return text;
}

}  // namespace

void InstallCrashCatching() {
    mainThreadId = ::GetCurrentThreadId();
    reportSaved = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetUnhandledExceptionFilter(CrashExceptionFilter);
    std::set_terminate(CrashTerminateHandler);
}

DWORD MainThreadId() { return mainThreadId; }

LONG WINAPI CrashExceptionFilter(EXCEPTION_POINTERS* pointers) {
    if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    if (IsGccThrow(*pointers->ExceptionRecord)) return EXCEPTION_CONTINUE_EXECUTION;
    CrashEvent event;
    event.record = pointers->ExceptionRecord;
    event.context = pointers->ContextRecord;
    event.threadId = ::GetCurrentThreadId();
    event.mainThread = event.threadId == mainThreadId;
    HandleCrash(event);
}

void CrashTerminateHandler() {
    CONTEXT context;
    ::RtlCaptureContext(&context);
    CrashEvent event;
    event.context = &context;
    event.threadId = ::GetCurrentThreadId();
    event.mainThread = event.threadId == mainThreadId;
    if (std::exception_ptr current = std::current_exception()) {
        if (const std::type_info* type = abi::__cxa_current_exception_type()) event.cppType = Demangle(type->name());
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            event.cppWhat = e.what();
        } catch (...) {
        }
    } else {
        event.cppWhat = "terminate called without an active exception";
    }
    HandleCrash(event);
}

CrashPlan PlanFor(bool continuable, bool autoContinue, bool windowCanBeSeen) {
    const bool automaticContinue = continuable && autoContinue;
    if (windowCanBeSeen) return automaticContinue ? CrashPlan::WindowWithCountdown : CrashPlan::WindowWithoutCountdown;
    return automaticContinue ? CrashPlan::ContinueAtOnce : CrashPlan::EndProcess;
}

bool WindowsCanBeSeen(bool stationVisible, DWORD sessionId) { return stationVisible && sessionId != 0; }

bool WindowStationIsVisible() {
    HWINSTA station = ::GetProcessWindowStation();
    if (station == nullptr) return false;
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    if (!::GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return false;
    return WindowsCanBeSeen((flags.dwFlags & WSF_VISIBLE) != 0, session);
}

}  // namespace crash
