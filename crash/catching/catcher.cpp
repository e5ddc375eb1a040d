#include "crash/catching/catcher.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "crash/window/crash_window.h"
#include "crash/common/module_settings.h"
#include "crash/common/process_facts.h"
#include "crash/report/report.h"
#include "crash/common/report_file.h"
#include "crash/sending/upload.h"
#include "win/api.h"
#include "win/handle.h"
#include "win/thread_name.h"

namespace crash {

namespace {

// The reporter's thread, started with the catching; its handle is kept to cancel
// its file calls.
std::atomic<DWORD> reporterThreadId{0};
HANDLE reporterThread = nullptr;
std::atomic<UnsavedReportNotice> unsavedReportNotice{nullptr};
// The three events below are created beforehand, as a crash may come when
// nothing can be created any more.
// One exception at a time: a second thread that fails meanwhile waits for this
// turn (auto reset, signalled while free).
HANDLE crashTurn = nullptr;
// Set by the reporter once the report is saved, and once it has decided how the
// program goes on (both manual reset, reset by the turn's holder).
HANDLE reportSaved = nullptr;
HANDLE reportDecided = nullptr;
// Set by the failing thread once its job is in place for the reporter (auto reset).
HANDLE jobPosted = nullptr;

// How often a waiting failing thread looks at the reporter's window, and how long
// the window has to answer.
constexpr DWORD ReporterCheckMs = 250;
constexpr DWORD WindowAnswerMs = 2000;

// Exceptions already reported in this process, read and written by the turn's holder.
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

std::atomic<ProcessEndHook> processEndHook{nullptr};

// Ends the process at once. After a crash other threads may hold locks that the
// orderly exit (library detach, static destructors) would wait for, so the
// process is terminated; the report is already on disk.
[[noreturn]] void EndProcessNow(DWORD exitCode) {
    if (ProcessEndHook hook = processEndHook) hook(ProcessEndHookMs);
    ::TerminateProcess(::GetCurrentProcess(), exitCode);
    ::ExitProcess(exitCode);
}

bool RestartProgram() {
    // The program file is named, not left to be found from the command line's
    // first word (which, unquoted, could name another file before the blank).
    const std::wstring path = ModulePath(nullptr);
    if (path.empty()) return false;
    std::wstring commandLine = ::GetCommandLineW();
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(path.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
        return false;
    }
    win::UniqueKernelHandle thread(process.hThread), child(process.hProcess);
    return true;
}

// Where it names no folder, the bug report file's path has not been set by
// start-up yet: a report saved there would land in whatever the current folder
// is (for a service, the system folder).
bool IsFullPath(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return true;
    return path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

// The reporter's save in progress: when it began (GetTickCount, made odd so that
// it is never 0), 0 while there is none. Ended and checked under the lock, so
// that a cancel meant for an overdue save never reaches the reporter's next call
// (the event-log entry that follows).
std::atomic<DWORD> saveSince{0};
SRWLOCK saveLock = SRWLOCK_INIT;

bool SaveWithinBound(const std::wstring& path, const std::string& report, size_t limit, bool append,
                     const std::string& replacing = std::string()) {
    saveSince = win::Api.GetTickCount() | 1;
    const bool saved = SaveBugReport(path, report, limit, append, replacing);
    ::AcquireSRWLockExclusive(&saveLock);
    saveSince = 0;
    ::ReleaseSRWLockExclusive(&saveLock);
    return saved;
}

// Run by a failing thread while it waits for the reporter: a save that has run
// past its time has its file call cancelled, and again should it go on to the
// next call of the same save.
void CancelOverdueSave() {
    ::AcquireSRWLockExclusive(&saveLock);
    const DWORD since = saveSince;
    if (since != 0 && win::Api.GetTickCount() - since >= ReportFileWorkMs && reporterThread != nullptr) {
        win::Api.CancelSynchronousIo(reporterThread);
    }
    ::ReleaseSRWLockExclusive(&saveLock);
}

CrashOutcome ReportAndDecide(const CrashEvent& event, DWORD& exitCode) {
    const ModuleSettingsRecord settings = SettingsSnapshot();
    ExceptionFacts facts = DescribeException(event);
    exitCode = facts.code;
    const bool seen = WindowStationIsVisible();
    // Where nobody can see the window the program never goes on after an exception.
    facts.continuable = facts.continuable && seen;
    // Without a report there is nothing to show either: the program simply goes
    // on where it can.
    const CrashOutcome quiet = facts.continuable ? CrashOutcome::ContinueThread : CrashOutcome::CloseProcess;
    if (settings.F1NoBugRep && IsClassInList(facts.className, settings.F1Classes)) return quiet;
    const bool firstTime = ReportedExceptions().insert(facts.duplicateKey).second;
    if (settings.NoDupExcepts && !firstTime) return quiet;

    // The head first, saved before anything that needs the loader's lock is
    // done: a thread that failed while it held that lock leaves at least the head.
    const std::string head = BuildBugReportHead(event, facts, settings);
    const bool saving = settings.AutoSave && IsFullPath(settings.BugRepFile);
    const size_t limit = settings.BugRepFileSize;
    const bool headSaved = saving && SaveWithinBound(settings.BugRepFile, head, limit, settings.AppendBugReps);
    const std::string report = head + BuildBugReportBody(event, settings, ::GetCurrentThreadId());
    // The whole report takes the place of its head.
    const bool saved =
        headSaved && SaveWithinBound(settings.BugRepFile, report, limit, settings.AppendBugReps, head);
    if (!saved && !seen) {
        if (UnsavedReportNotice notice = unsavedReportNotice) notice(headSaved, ExceptionSummaryLines(event, facts));
    }
    ::SetEvent(reportSaved);

    CrashOutcome outcome = quiet;
    const CrashPlan plan = PlanFor(facts.continuable, settings.AutoContinue, seen);
    if (plan == CrashPlan::WindowWithCountdown || plan == CrashPlan::WindowWithoutCountdown) {
        outcome = RunCrashWindow({settings, report, facts, plan == CrashPlan::WindowWithCountdown});
    } else {
        outcome = CrashOutcome::CloseProcess;
        if (settings.AutoSend) {
            // A process about to end gives the upload its time first.
            win::UniqueKernelHandle sender(StartBackgroundSend(settings, report, nullptr, 0));
            if (sender) ::WaitForSingleObject(sender.get(), SendWaitMs);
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
// The exception being dealt with, put in place by the failing thread that holds
// the turn before it sets jobPosted; null while there is none.
std::atomic<ReporterJob*> postedJob{nullptr};
// How the failing thread ends should the reporter fail meanwhile (for the
// service thread: the service's code).
std::atomic<DWORD> postedJobEndCode{0};

DWORD WINAPI ReporterMain(LPVOID) {
    for (;;) {
        if (::WaitForSingleObject(jobPosted, INFINITE) != WAIT_OBJECT_0) return 0;
        ReporterJob* job = postedJob;
        if (job == nullptr) continue;
        job->outcome = ReportAndDecide(*job->event, job->exitCode);
        // A repeat or an exception without report has nothing saved to wait for.
        ::SetEvent(reportSaved);
        // The failing thread goes on from here; nothing of the job is touched
        // after this.
        ::SetEvent(reportDecided);
    }
}

BOOL CALLBACK FindVisibleWindow(HWND window, LPARAM found) {
    if (!::IsWindowVisible(window)) return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

// Whether the reporter shows a window that answers messages: a person may be
// reading it, and that takes as long as it takes.
bool ReporterWindowAnswers() {
    const DWORD reporter = reporterThreadId;
    if (reporter == 0) return false;
    HWND window = nullptr;
    ::EnumThreadWindows(reporter, FindVisibleWindow, reinterpret_cast<LPARAM>(&window));
    DWORD_PTR result = 0;
    return window != nullptr && ::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG,
                                                      WindowAnswerMs, &result) != 0;
}

// Waits until the event is set, or until the reporter has gone silentMs without
// a window that answers; false then: the reporter is stuck. Before the report is
// saved there is no window to look for (looking lists windows on the heap,
// whose lock may be what the reporter is stuck on).
bool WaitForReporter(HANDLE event, DWORD silentMs, bool windowPossible = true) {
    DWORD lastSign = ::GetTickCount();
    for (;;) {
        const DWORD waited = ::WaitForSingleObject(event, ReporterCheckMs);
        if (waited == WAIT_OBJECT_0) return true;
        if (waited != WAIT_TIMEOUT) return false;
        CancelOverdueSave();
        if (windowPossible && ReporterWindowAnswers()) {
            lastSign = ::GetTickCount();
        } else if (::GetTickCount() - lastSign >= silentMs) {
            return false;
        }
    }
}

// Deals with one exception on the thread that raised it. The work runs on a
// fresh thread of its own: the failing thread's stack may be exhausted or
// damaged, and the window needs a thread that can pump messages. The failing
// thread waits and then carries out the outcome; it never returns. None of its
// waits is unbounded unless a crash window answers: whatever locks the failing
// threads hold, the process goes on or ends.
[[noreturn]] void HandleCrash(const CrashEvent& event) {
    const DWORD serviceCode = ServiceExitCode();
    const auto endCode = [&](DWORD code) { return event.serviceThread ? serviceCode : code; };
    const DWORD fallbackCode = endCode(event.record != nullptr ? event.record->ExceptionCode : CppExceptionExitCode);
    // The crash reporter itself failed: nothing sound is left to do. The process
    // ends as the thread it was dealing with would have ended it (a fault on the
    // service thread still ends the service with its code).
    if (::GetCurrentThreadId() == reporterThreadId) {
        EndProcessNow(postedJob.load() != nullptr ? postedJobEndCode.load() : fallbackCode);
    }
    if (!WaitForReporter(crashTurn, TurnWaitMs)) EndProcessNow(fallbackCode);
    ReporterJob job = {&event, CrashOutcome::CloseProcess, fallbackCode};
    ::ResetEvent(reportSaved);
    ::ResetEvent(reportDecided);
    postedJobEndCode = fallbackCode;
    postedJob = &job;
    ::SetEvent(jobPosted);
    // Until the report is saved the reporter only works; after that it may wait
    // for a person at its window.
    const bool saved = WaitForReporter(reportSaved, ReportSavedWaitMs, false);
    if (!saved || !WaitForReporter(reportDecided, DecisionWaitMs)) EndProcessNow(fallbackCode);
    postedJob = nullptr;
    const DWORD exitCode = endCode(job.exitCode);
    if (job.outcome == CrashOutcome::ContinueThread) {
        ::SetEvent(crashTurn);
        ::ExitThread(exitCode);
    }
    EndProcessNow(exitCode);
}

std::string Demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && readable != nullptr ? readable : name;
    std::free(readable);
    return text;
}

DWORD WINAPI StartReporter(LPVOID started) {
    // Named first: naming looks the function up, which takes the loader's lock.
    win::NameThisThread(ReporterThreadName);
    // Ready: the loader has let this thread in (it takes the loader's lock to
    // start every thread) and nothing left before the wait for a job needs that
    // lock, so a fault that later comes with the lock held finds the reporter
    // waiting for it.
    ::SetEvent(static_cast<HANDLE>(started));
    return ReporterMain(nullptr);
}

// How long the catching's installation waits for the reporter to be ready: a
// thread only created, not yet started or still naming itself, would wait for the
// loader's lock behind the first fault that holds it. Bounded, so that the
// program always starts.
constexpr DWORD kReporterStartWaitMs = 10000;

}  // namespace

void InstallCrashCatching() {
    NoteMainThread();
    ULONG guarantee = StackGuaranteeBytes;
    ::SetThreadStackGuarantee(&guarantee);
    PrepareReportFacts();
    crashTurn = ::CreateEventW(nullptr, FALSE, TRUE, nullptr);
    reportSaved = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    reportDecided = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    jobPosted = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Without its events the reporter could neither take turns nor be waited for.
    if (crashTurn == nullptr || reportSaved == nullptr || reportDecided == nullptr || jobPosted == nullptr) return;
    // Never closed, as the events above: the reporter may start after the wait
    // below has given up.
    static const HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (started == nullptr) return;
    DWORD id = 0;
    // The reporter lives as long as the process, and so does its handle.
    win::UniqueKernelHandle reporter(
        ::CreateThread(nullptr, 1024 * 1024, StartReporter, started, STACK_SIZE_PARAM_IS_A_RESERVATION, &id));
    if (!reporter) return;
    reporterThreadId = id;
    reporterThread = reporter.release();
    ::WaitForSingleObject(started, kReporterStartWaitMs);
    ::SetUnhandledExceptionFilter(CrashExceptionFilter);
    std::set_terminate(CrashTerminateHandler);
}

void SetProcessEndHook(ProcessEndHook hook) { processEndHook = hook; }

void SetUnsavedReportNotice(UnsavedReportNotice notice) { unsavedReportNotice = notice; }

LONG WINAPI CrashExceptionFilter(EXCEPTION_POINTERS* pointers) {
    if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    if (IsGccThrow(*pointers->ExceptionRecord)) return EXCEPTION_CONTINUE_EXECUTION;
    CrashEvent event;
    event.record = pointers->ExceptionRecord;
    event.context = pointers->ContextRecord;
    event.threadId = ::GetCurrentThreadId();
    event.mainThread = event.threadId == MainThreadId();
    event.serviceThread = event.threadId == ServiceThreadId();
    HandleCrash(event);
}

void CrashTerminateHandler() {
    CONTEXT context;
    ::RtlCaptureContext(&context);
    CrashEvent event;
    event.context = &context;
    event.threadId = ::GetCurrentThreadId();
    event.mainThread = event.threadId == MainThreadId();
    event.serviceThread = event.threadId == ServiceThreadId();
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
    if (!windowCanBeSeen) return CrashPlan::EndProcess;
    return continuable && autoContinue ? CrashPlan::WindowWithCountdown : CrashPlan::WindowWithoutCountdown;
}

}  // namespace crash
