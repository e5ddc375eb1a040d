// Exceptions that end the process: the test probe for the window that waits for a
// button, and the real program run as a service, where no window can be seen.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/version.h"
#include "crash/catching/catcher.h"
#include "crash/window/crash_window.h"
#include "crash/common/report_file.h"
#include "crash_support.h"
#include "fixture/fixture.h"
#include "win/handle.h"

namespace {

using crashtest::ControlText;
using crashtest::CountReports;
using crashtest::FilesIn;
using crashtest::HeadValue;

struct StartedProcess {
    win::UniqueKernelHandle process;
    DWORD id = 0;
};

StartedProcess Start(const std::string& commandLine, const char* currentFolder = nullptr) {
    StartedProcess started;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    std::string line = commandLine;
    if (::CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, currentFolder, &startup, &info)) {
        ::CloseHandle(info.hThread);
        started.process.reset(info.hProcess);
        started.id = info.dwProcessId;
    }
    return started;
}

// A process that the process parent started and that runs exeName: the test's
// own, never one of that name that something else runs on the machine. (The id
// of the parent stays with the child after the parent has ended.)
DWORD ChildProcessIdOf(DWORD parent, const char* exeName) {
    win::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32First(snapshot.get(), &entry); more; more = ::Process32Next(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID == parent && _stricmp(entry.szExeFile, exeName) == 0) return entry.th32ProcessID;
    }
    return 0;
}

DWORD ExitCodeOf(HANDLE process) {
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    return code;
}

// Waits until no process that parent started runs exeName.
bool WaitForNoChildProcess(DWORD parent, const char* exeName, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    while (ChildProcessIdOf(parent, exeName) != 0) {
        if (::GetTickCount() - start >= timeoutMs) return false;
        ::Sleep(50);
    }
    return true;
}

}  // namespace

// An exception that cannot be continued: the window has no countdown, offers no
// "continue", has the send button focused and waits for a button.
TEST(CrashProbe, NoncontinuableExceptionWaitsForAButton) {
    ORVEN_SKIP_UNLESS_DESKTOP_VISIBLE();
    struct Case {
        const char* mode;
        DWORD code;
        const char* thread;
    } cases[] = {
        {"main-av", EXCEPTION_ACCESS_VIOLATION, "(main thread)"},
        {"noncontinuable", 0xE0001234, "(worker thread)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string folder = fixture::MakeTestFolder(std::string("crash-probe-") + c.mode);
        const std::string file = folder + "probe.bugreport.txt";
        StartedProcess probe = Start("\"" CRASH_PROBE_PATH "\" " + std::string(c.mode) + " \"" + file + "\" 1");
        ASSERT_TRUE(probe.process.valid());
        HWND window = crashtest::WaitForCrashWindow(probe.id);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(ControlText(window, crash::ContinueButtonId), L"&Continue application");
        EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window, crash::ContinueButtonId)));
        EXPECT_TRUE(crashtest::WaitForFocus(window, crash::SendButtonId));
        // Long past its one-second delay, the window still waits.
        EXPECT_EQ(::WaitForSingleObject(probe.process.get(), 4000), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(::IsWindow(window));
        // The report was saved before the window opened.
        std::string report = fixture::ReadFileBytes(file);
        EXPECT_EQ(CountReports(report), 1u);
        EXPECT_EQ(HeadValue(report, "continuable"), "no");
        EXPECT_NE(HeadValue(report, "exception thread").find(c.thread), std::string::npos);

        crashtest::PressButton(window, crash::CloseButtonId);
        ASSERT_EQ(::WaitForSingleObject(probe.process.get(), 60000), WAIT_OBJECT_0);
        EXPECT_EQ(ExitCodeOf(probe.process.get()), c.code);
    }
}

// "Restart" starts the program again with its command line and ends this process.
TEST(CrashProbe, RestartStartsTheProgramAgain) {
    ORVEN_SKIP_UNLESS_DESKTOP_VISIBLE();
    const std::string folder = fixture::MakeTestFolder("crash-probe-restart");
    const std::string file = folder + "probe.bugreport.txt";
    StartedProcess first = Start("\"" CRASH_PROBE_PATH "\" noncontinuable \"" + file + "\" 1");
    ASSERT_TRUE(first.process.valid());
    HWND window = crashtest::WaitForCrashWindow(first.id);
    ASSERT_NE(window, nullptr);
    crashtest::PressButton(window, crash::RestartButtonId);
    ASSERT_EQ(::WaitForSingleObject(first.process.get(), 60000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(first.process.get()), 0xE0001234u);

    // The new instance fails the same way, and, being a new process, reports it.
    DWORD secondId = 0;
    for (DWORD start = ::GetTickCount(); secondId == 0 && ::GetTickCount() - start < 30000; ::Sleep(20)) {
        secondId = ChildProcessIdOf(first.id, "crash_probe.exe");
    }
    ASSERT_NE(secondId, 0u);
    win::UniqueKernelHandle second(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, secondId));
    HWND again = crashtest::WaitForCrashWindow(secondId);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(CountReports(fixture::ReadFileBytes(file)), 2u);
    crashtest::PressButton(again, crash::CloseButtonId);
    ASSERT_EQ(::WaitForSingleObject(second.get(), 60000), WAIT_OBJECT_0);
}

// Where no window can be seen (a window station that is not interactive, as a
// service has), an exception that cannot be continued ends the process once its
// report is saved, rather than waiting for a button nobody can press.
TEST(CrashProbe, NoncontinuableExceptionWithoutAVisibleWindowEndsTheProcess) {
    const std::string folder = fixture::MakeTestFolder("crash-probe-unseen");
    const std::string file = folder + "probe.bugreport.txt";
    // A delay far beyond the wait below: nothing may wait for it.
    StartedProcess probe = Start("\"" CRASH_PROBE_PATH "\" unseen-main-av \"" + file + "\" 600");
    ASSERT_TRUE(probe.process.valid());
    ASSERT_EQ(::WaitForSingleObject(probe.process.get(), 60000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(probe.process.get()), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(crashtest::WaitForCrashWindow(probe.id, 0), nullptr);
    std::string report = fixture::ReadFileBytes(file);
    EXPECT_EQ(CountReports(report), 1u);
    EXPECT_NE(HeadValue(report, "exception thread").find("(main thread)"), std::string::npos);
    EXPECT_EQ(HeadValue(report, "continuable"), "no");
}

// A thread that overwrote its own frames: the report of a fault on another thread
// is saved all the same, and the garbled thread's call stack ends where the walk
// met the first bad frame, saying so.
TEST(CrashProbe, AGarbledStackEndsTheCallStackWhereTheWalkStopped) {
    const std::string folder = fixture::MakeTestFolder("crash-probe-garbage");
    const std::string file = folder + "probe.bugreport.txt";
    StartedProcess probe = Start("\"" CRASH_PROBE_PATH "\" unseen-garbage-stack \"" + file + "\" 600");
    ASSERT_TRUE(probe.process.valid());
    ASSERT_EQ(::WaitForSingleObject(probe.process.get(), 60000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(probe.process.get()), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    std::string report = fixture::ReadFileBytes(file);
    ASSERT_EQ(CountReports(report), 1u);
    // The faulting main thread's stack is whole: the fault, then main.
    const std::vector<std::string> mainStack = crashtest::CallStackLines(report, "(exception thread, main thread)");
    ASSERT_GE(mainStack.size(), 2u) << report;
    EXPECT_NE(mainStack[0].find("  crash_probe.exe+0x"), std::string::npos) << report;
    // The garbled worker: the threads that stopped in the probe's own code.
    std::vector<std::vector<std::string>> stopped;
    for (size_t at = report.find("\r\nthread "); at != std::string::npos; at = report.find("\r\nthread ", at + 1)) {
        const std::vector<std::string> stack = crashtest::CallStackLines(report.substr(at, report.find("\r\n\r\n", at) - at + 4), "thread ");
        if (!stack.empty() && stack.back().rfind("(stack walk stopped: ", 0) == 0 &&
            crashtest::FindLine(stack, "  crash_probe.exe+0x") < stack.size()) {
            stopped.push_back(stack);
        }
    }
    ASSERT_EQ(stopped.size(), 1u) << report;
    const std::vector<std::string>& stack = stopped[0];
    std::string shown;
    for (const std::string& line : stack) shown += line + "\n";
    // The function that garbled the stack, then at most the garbage it wrote as a
    // return address, then the stop.
    const size_t scribbler = crashtest::FindLine(stack, "  crash_probe.exe+0x");
    EXPECT_GE(stack.size(), scribbler + 2) << shown;
    EXPECT_LE(stack.size(), scribbler + 3) << shown;
    EXPECT_EQ(stack.back(), crashtest::GarbledStackStop) << shown;
}

// A fault before start-up has set the bug report file's path writes no report:
// the path would name a file in whatever the current folder is (for a service,
// the system folder).
TEST(CrashProbe, AFaultBeforeThePathIsSetWritesNoReport) {
    const std::string folder = fixture::MakeTestFolder("crash-probe-early");
    StartedProcess probe =
        Start("\"" CRASH_PROBE_PATH "\" unseen-early-av \"" + folder + "probe.bugreport.txt\" 600", folder.c_str());
    ASSERT_TRUE(probe.process.valid());
    ASSERT_EQ(::WaitForSingleObject(probe.process.get(), 60000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(probe.process.get()), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>());
}

// A fault that comes while the loader's lock is held (in a library's start-up
// code), where no new thread can start and the loader's calls wait: the reporter,
// started beforehand, builds and saves the report's head without that lock, and
// the process ends in time instead of hanging for ever.
TEST(CrashStuck, AFaultWithTheLoadersLockHeldLeavesTheReportsHeadAndEndsTheProcess) {
    const std::string folder = fixture::MakeTestFolder("crash-probe-stuck");
    const std::string file = folder + "probe.bugreport.txt";
    StartedProcess probe = Start("\"" CRASH_PROBE_PATH "\" unseen-loader-lock-av \"" + file + "\" 600");
    ASSERT_TRUE(probe.process.valid());
    const DWORD waited = ::WaitForSingleObject(probe.process.get(), 4 * crash::ReportSavedWaitMs);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(probe.process.get(), 1);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(probe.process.get()), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    const std::string report = fixture::ReadFileBytes(file);
    ASSERT_EQ(CountReports(report), 1u) << file;
    EXPECT_EQ(HeadValue(report, "exception code"), "0xC0000005");
    EXPECT_EQ(HeadValue(report, "exception address").find(crashtest::ReportPointer(0)), std::string::npos);
    EXPECT_NE(HeadValue(report, "exception address").find("(crash_probe.exe + 0x"), std::string::npos);
    EXPECT_NE(HeadValue(report, "exception message").find(" in module 'crash_probe.exe'."), std::string::npos);
    EXPECT_NE(HeadValue(report, "exception thread").find("(main thread)"), std::string::npos);
    EXPECT_NE(HeadValue(report, "program").find("crash_probe.exe"), std::string::npos);
}

namespace {

// Where Wine's debug output of this session goes (the test runner names the Unix
// file; Wine's Z: drive is /).
std::string WineErrorOutputPath() {
    char unixPath[MAX_PATH] = {};
    if (::GetEnvironmentVariableA("ORVEN_WINE_ERROR_OUTPUT", unixPath, MAX_PATH) == 0) return std::string();
    std::string path = std::string("Z:") + unixPath;
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
}

// The event-log entries written after it was made, as Wine prints them on its
// eventlog channel: under Wine from the session's debug output, on Windows from the
// Application log, each entry written in Wine's form (an error as err:eventlog:,
// the text as a C literal, on a line of its own).
class EventLogOutput {
public:
    EventLogOutput() : path_(WineErrorOutputPath()), before_(path_.empty() ? 0 : fixture::ReadFileBytes(path_).size()) {}
    bool available() const { return !fixture::RunsUnderWine() || !path_.empty(); }
    std::string since() const {
        if (fixture::RunsUnderWine()) return fixture::ReadFileBytes(path_).substr(before_);
        std::string out;
        for (const fixture::CapturedEvent& e : watch_.entries(app::ServiceDisplayName)) {
            out += e.type == EVENTLOG_ERROR_TYPE ? "err:eventlog:ReportEventW L\"" : "warn:eventlog:ReportEventW L\"";
            for (char c : e.text) {
                if (c == '\r') {
                    out += "\\r";
                } else if (c == '\n') {
                    out += "\\n";
                } else {
                    if (c == '\\' || c == '"') out += '\\';
                    out += c;
                }
            }
            out += "\"\n";
        }
        return out;
    }

private:
    std::string path_;
    size_t before_;
    fixture::EventLogWatch watch_;
};

}  // namespace

// Where nobody can see the crash window and the report cannot be saved (the bug
// report file's path names a folder), the event log gets an error entry with
// what the report's head would have said, before the process ends. (An entry of
// its own: Wine prints each event-log entry on the reporting process's error
// output with WINEDEBUG=+eventlog, taken from the environment the whole Wine
// session started with.)
TEST(CrashUnsaved, AReportThatCannotBeSavedWhereNobodySeesTheWindowGoesToTheEventLog) {
    const std::string folder = fixture::MakeTestFolder("crash-probe-unsaved");
    const std::string notAFile = folder + "probe.bugreport.txt";
    ASSERT_TRUE(::CreateDirectoryA(notAFile.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    const EventLogOutput eventLog;
    ASSERT_TRUE(eventLog.available()) << "no ORVEN_WINE_ERROR_OUTPUT: Wine's debug output cannot be read";
    StartedProcess probe = Start("\"" CRASH_PROBE_PATH "\" unseen-unsaved-av \"" + notAFile + "\" 600");
    ASSERT_TRUE(probe.process.valid());
    ASSERT_EQ(::WaitForSingleObject(probe.process.get(), 60000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(probe.process.get()), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    const std::string out = eventLog.since();
    const size_t entry = out.find("The bug report could not be saved.");
    ASSERT_NE(entry, std::string::npos) << out;
    EXPECT_LT(out.rfind("err:eventlog:", entry), entry) << "an error entry";
    // The head's lines about the exception, code, address and thread first
    // (Wine shows CR LF as \r\n, and only the first 300 characters or so).
    const std::string text = out.substr(entry, out.find('\n', entry) - entry);
    const std::string lineEnd = "\\r\\n";
    EXPECT_NE(text.find(lineEnd + "exception code     : 0xC0000005" + lineEnd), std::string::npos) << text;
    EXPECT_NE(text.find(lineEnd + "exception address  : "), std::string::npos) << text;
    EXPECT_NE(text.find(" (crash_probe.exe + 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(lineEnd + "exception thread   : "), std::string::npos) << text;
    EXPECT_NE(text.find(" (main thread)" + lineEnd), std::string::npos) << text;
    EXPECT_NE(text.find(lineEnd + "exception class    : access violation"), std::string::npos) << text;
}

namespace {

// The event-log error entry that starts with text, as Wine printed it, up to the
// end of its line; empty when there is none.
std::string EventLogErrorEntry(const std::string& out, const std::string& text) {
    const size_t entry = out.find(text);
    if (entry == std::string::npos || out.rfind("err:eventlog:", entry) == std::string::npos) return std::string();
    return out.substr(entry, out.find('\n', entry) - entry);
}

}  // namespace

// A write refused after the report's head was saved (a full disk, a quota, a byte
// range that another process has locked): the head stays in the file, and the
// event log says that the report is incomplete, with the head's lines.
TEST(CrashUnsaved, AWriteRefusedAfterTheHeadKeepsTheHeadAndTellsTheEventLog) {
    const std::string folder = fixture::MakeTestFolder("crash-probe-refused-write");
    const std::string file = folder + "probe.bugreport.txt";
    const EventLogOutput eventLog;
    ASSERT_TRUE(eventLog.available()) << "no ORVEN_WINE_ERROR_OUTPUT: Wine's debug output cannot be read";
    StartedProcess probe = Start("\"" CRASH_PROBE_PATH "\" unseen-refused-write-av \"" + file + "\" 600");
    ASSERT_TRUE(probe.process.valid());
    ASSERT_EQ(::WaitForSingleObject(probe.process.get(), 60000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(probe.process.get()), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    const std::string report = fixture::ReadFileBytes(file);
    ASSERT_EQ(CountReports(report), 1u) << report;
    EXPECT_EQ(HeadValue(report, "exception code"), "0xC0000005") << report;
    EXPECT_EQ(report.find("call stack:"), std::string::npos) << "only the head: " << report;
    const std::string out = eventLog.since();
    const std::string text = EventLogErrorEntry(
        out, "The bug report could not be saved completely; only its head is in the bug report file.");
    ASSERT_FALSE(text.empty()) << out;
    EXPECT_NE(text.find("\\r\\nexception code     : 0xC0000005\\r\\n"), std::string::npos) << text;
}

// The bug report file's open does not return (on Windows, behind an opportunistic
// lock whose break its holder never acknowledges): the save is cancelled once its
// time is up, the event log is told, and the process ends within the time the
// reporter has to save a report.
TEST(CrashUnsaved, AnOpenThatDoesNotReturnIsCancelledAndTheEventLogIsTold) {
    const std::string folder = fixture::MakeTestFolder("crash-probe-stuck-open");
    const std::string file = folder + "probe.bugreport.txt";
    const EventLogOutput eventLog;
    ASSERT_TRUE(eventLog.available()) << "no ORVEN_WINE_ERROR_OUTPUT: Wine's debug output cannot be read";
    const DWORD start = ::GetTickCount();
    StartedProcess probe = Start("\"" CRASH_PROBE_PATH "\" unseen-stuck-open-av \"" + file + "\" 600");
    ASSERT_TRUE(probe.process.valid());
    const DWORD waited = ::WaitForSingleObject(probe.process.get(), crash::ReportSavedWaitMs + 30000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(probe.process.get(), 1);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    const DWORD elapsed = ::GetTickCount() - start;
    EXPECT_EQ(ExitCodeOf(probe.process.get()), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_GE(elapsed, crash::ReportFileWorkMs) << "the open was cancelled before its time";
    EXPECT_LT(elapsed, crash::ReportSavedWaitMs) << "the failing thread gave up on the reporter";
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>());
    const std::string out = eventLog.since();
    const std::string text = EventLogErrorEntry(out, "The bug report could not be saved.");
    ASSERT_FALSE(text.empty()) << out;
    EXPECT_NE(text.find("\\r\\nexception code     : 0xC0000005\\r\\n"), std::string::npos) << text;
}

// A save that ends by itself just as the failing thread finds it overdue and
// cancels it: the cancel is done before the reporter goes on, so it cannot land
// in the reporter's next call, the event-log entry, which is made.
TEST(CrashUnsaved, ACancelMeantForTheSaveDoesNotReachTheEventLogEntry) {
    const std::string folder = fixture::MakeTestFolder("crash-probe-cancel-at-notice");
    const std::string file = folder + "probe.bugreport.txt";
    const EventLogOutput eventLog;
    ASSERT_TRUE(eventLog.available()) << "no ORVEN_WINE_ERROR_OUTPUT: Wine's debug output cannot be read";
    StartedProcess probe = Start("\"" CRASH_PROBE_PATH "\" unseen-cancel-at-notice \"" + file + "\" 600");
    ASSERT_TRUE(probe.process.valid());
    const DWORD waited = ::WaitForSingleObject(probe.process.get(), crash::ReportSavedWaitMs + 30000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(probe.process.get(), 1);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(probe.process.get()), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    const std::string out = eventLog.since();
    const std::string text = EventLogErrorEntry(out, "The bug report could not be saved.");
    ASSERT_FALSE(text.empty()) << out;
    EXPECT_NE(text.find("\\r\\nexception code     : 0xC0000005\\r\\n"), std::string::npos) << text;
}

// A second thread fails, with the loader's lock held, while the first one's crash
// window is shown. Whichever the reporter needs next, the lock or the turn, the
// process ends in time: either the first reporter, unable to go on, is given up
// once the time to decide after its saved report has passed; or the first thread
// goes on after the countdown and the second reporter, unable to start, is given
// up once the time to save a report has passed.
TEST(CrashStuck, ASecondFaultWhileTheFirstIsHandledEndsTheProcessInTime) {
    ORVEN_SKIP_UNLESS_DESKTOP_VISIBLE();
    const std::string folder = fixture::MakeTestFolder("crash-probe-second");
    const std::string file = folder + "probe.bugreport.txt";
    StartedProcess probe = Start("\"" CRASH_PROBE_PATH "\" second-fault \"" + file + "\" 1");
    ASSERT_TRUE(probe.process.valid());
    ASSERT_NE(crashtest::WaitForCrashWindow(probe.id), nullptr);
    const DWORD shown = ::GetTickCount();
    static_assert(crash::DecisionWaitMs > 1000 + crash::ReportSavedWaitMs, "the longer of the two bounds");
    const DWORD waited = ::WaitForSingleObject(probe.process.get(), crash::DecisionWaitMs + 20000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(probe.process.get(), 1);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    const DWORD elapsed = ::GetTickCount() - shown;
    const DWORD code = ExitCodeOf(probe.process.get());
    const size_t reports = CountReports(fixture::ReadFileBytes(file));
    if (code == static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)) {
        EXPECT_GE(elapsed, crash::DecisionWaitMs - 5000);
        EXPECT_EQ(reports, 1u);
    } else {
        EXPECT_EQ(code, 0xE0002222u);
        EXPECT_GE(elapsed, crash::ReportSavedWaitMs);
        // The reporter runs beforehand and saves a report's head without the
        // loader's lock: the second fault's head may be in the file as well.
        EXPECT_GE(reports, 1u);
        EXPECT_LE(reports, 2u);
    }
}

namespace {

DWORD WINAPI StartServiceThread(LPVOID service) {
    return ::StartServiceA(static_cast<SC_HANDLE>(service), 0, nullptr);
}

// The right to open any process whatever its access list says: a service runs as
// LocalSystem, whose processes let an administrator only query them and wait for
// them; threads sent elsewhere and memory written need the debug privilege, which
// an administrator holds but must switch on (OpenProcess: "If the caller has
// enabled the SeDebugPrivilege privilege, the requested access is granted
// regardless of the contents of the security descriptor").
bool EnableDebugPrivilege() {
    win::UniqueKernelHandle token;
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    return ::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token.put()) &&
           ::LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &privileges.Privileges[0].Luid) &&
           ::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr) &&
           ::GetLastError() == ERROR_SUCCESS;
}

// The real program installed and started as a service of this prefix. Without
// an interactive window station its crash window could never be seen.
class CrashProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string data = fixture::DataFolder();
        reportPath_ = data + "OrvenModbusGwSrv.exe.bugreport.txt";
        logPath_ = data + "OrvenModbusGwSrv.debug";
        fixture::RemoveFile(reportPath_);
        // With its log file present the program logs the end of its start-up,
        // which comes after it has configured the crash reporter.
        fixture::WriteFileBytes(logPath_, "");
        manager_.reset(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_TRUE(manager_.valid()) << fixture::ServiceManagerFailure(::GetLastError());
        const std::string binary = "\"" + fixture::ProgramPath() + "\"";
        service_.reset(::CreateServiceA(manager_.get(), app::ServiceName, app::ServiceDisplayName, SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                        binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(service_.valid()) << "CreateServiceA failed: " << ::GetLastError();
        // StartService waits for the service's first status report; the crashes
        // need not wait for it.
        starter_.reset(::CreateThread(nullptr, 0, StartServiceThread, service_.get(), 0, nullptr));
        ASSERT_TRUE(starter_.valid());
        const DWORD start = ::GetTickCount();
        while (fixture::ReadFileBytes(logPath_).find("Execute service application") == std::string::npos &&
               ::GetTickCount() - start < 60000) {
            ::Sleep(20);
        }
        ASSERT_NE(fixture::ReadFileBytes(logPath_).find("Execute service application"), std::string::npos);
        // The service's own process, as its service control manager knows it.
        SERVICE_STATUS_PROCESS status = {};
        DWORD needed = 0;
        ASSERT_TRUE(::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                           sizeof status, &needed))
            << "QueryServiceStatusEx failed: " << ::GetLastError();
        processId_ = status.dwProcessId;
        ASSERT_NE(processId_, 0u);
        const bool debugging = EnableDebugPrivilege();
        process_.reset(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId_));
        ASSERT_TRUE(process_.valid()) << "OpenProcess failed: " << ::GetLastError()
                                      << (debugging ? "" : " (the debug privilege could not be switched on)");
    }
    void TearDown() override {
        if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process_.get(), 1);
        if (starter_) ::WaitForSingleObject(starter_.get(), 60000);
        if (service_) ::DeleteService(service_.get());
        fixture::RemoveFile(logPath_);
    }

    // A thread of the service that starts at address, where nothing can run.
    DWORD RunRemoteThreadAt(ULONG_PTR address) {
        win::UniqueKernelHandle thread(::CreateRemoteThread(
            process_.get(), nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(address), nullptr, 0, nullptr));
        if (!thread) return 0xFFFFFFFF;
        if (::WaitForSingleObject(thread.get(), 60000) != WAIT_OBJECT_0) return STILL_ACTIVE;
        DWORD code = 0;
        ::GetExitCodeThread(thread.get(), &code);
        return code;
    }

    // Waits until the service reports running, its supervisor watching the gateway.
    ::testing::AssertionResult WaitUntilRunning() {
        SERVICE_STATUS status = {};
        const DWORD start = ::GetTickCount();
        BOOL queried = FALSE;
        while ((queried = ::QueryServiceStatus(service_.get(), &status)) != FALSE &&
               status.dwCurrentState != SERVICE_RUNNING && ::GetTickCount() - start < 60000) {
            ::Sleep(50);
        }
        if (!queried) return ::testing::AssertionFailure() << "QueryServiceStatus failed: " << ::GetLastError();
        if (status.dwCurrentState == SERVICE_RUNNING && ChildProcessIdOf(processId_, GatewayFileName) != 0) {
            return ::testing::AssertionSuccess();
        }
        DWORD exitCode = STILL_ACTIVE;
        ::GetExitCodeProcess(process_.get(), &exitCode);
        return ::testing::AssertionFailure()
               << "service state " << status.dwCurrentState << " (exit code " << status.dwWin32ExitCode
               << ", service-specific " << status.dwServiceSpecificExitCode << "), gateway "
               << (ChildProcessIdOf(processId_, GatewayFileName) != 0 ? "running" : "not running") << ", service process "
               << (exitCode == STILL_ACTIVE ? std::string("running") : "ended with " + std::to_string(exitCode));
    }

    // Waits for the end of the service process; a failure naming the service's
    // state when it still runs after timeoutMs.
    ::testing::AssertionResult WaitForEnd(DWORD timeoutMs) {
        if (::WaitForSingleObject(process_.get(), timeoutMs) == WAIT_OBJECT_0) return ::testing::AssertionSuccess();
        SERVICE_STATUS status = {};
        ::QueryServiceStatus(service_.get(), &status);
        return ::testing::AssertionFailure() << "the service process still runs after " << timeoutMs
                                             << " ms; service state " << status.dwCurrentState;
    }

    static constexpr const char* GatewayFileName = "OrvenModbusGw.exe";
    std::string reportPath_;
    std::string logPath_;
    win::UniqueServiceHandle manager_;
    win::UniqueServiceHandle service_;
    win::UniqueKernelHandle starter_;
    win::UniqueKernelHandle process_;
    DWORD processId_ = 0;
};

// The thread of a process that has the name given.
DWORD ThreadNamed(DWORD processId, const wchar_t* threadName) {
    using DescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto description = reinterpret_cast<DescriptionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (description == nullptr) return 0;
    win::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != processId) continue;
        win::UniqueKernelHandle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
        PWSTR name = nullptr;
        if (!thread || FAILED(description(thread.get(), &name))) continue;
        const bool found = name != nullptr && std::wstring(name) == threadName;
        ::LocalFree(name);
        if (found) return entry.th32ThreadID;
    }
    return 0;
}

// The service thread of a process: the thread named so.
DWORD ServiceThreadOf(DWORD processId) { return ThreadNamed(processId, crash::ServiceThreadName); }

// Suspends a thread of another process, lets edit change its registers (false:
// leave them), sets them and lets the thread go on.
template <typename Edit>
bool EditThreadContext(DWORD threadId, Edit edit) {
    win::UniqueKernelHandle thread(
        ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId));
    if (!thread || ::SuspendThread(thread.get()) == static_cast<DWORD>(-1)) return false;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    const bool done = ::GetThreadContext(thread.get(), &context) != FALSE && edit(context) &&
                      ::SetThreadContext(thread.get(), &context) != FALSE;
    ::ResumeThread(thread.get());
    return done;
}

// Makes a thread of another process call a null function pointer: its return
// address is pushed on its stack and it goes on at address 0, where nothing can run.
bool CallNullOnThread(HANDLE process, DWORD threadId) {
    return EditThreadContext(threadId, [process](CONTEXT& context) {
#ifdef _WIN64
        DWORD64& stack = context.Rsp;
        DWORD64& next = context.Rip;
#else
        DWORD& stack = context.Esp;
        DWORD& next = context.Eip;
#endif
        stack -= sizeof next;
        if (!::WriteProcessMemory(process, reinterpret_cast<void*>(static_cast<ULONG_PTR>(stack)), &next, sizeof next,
                                  nullptr)) {
            return false;
        }
        next = 0;
        return true;
    });
}

// The service runs in a prefix of its own: a service process that ended still
// counts as running there, so its name cannot be installed again.
class CrashService : public CrashProgram {};

}  // namespace

// A fault on another thread of the service, where no window can be seen: the
// report is saved and the service process ends with the exception's code, the
// gateway with it.
TEST_F(CrashProgram, AFaultOnAnyThreadEndsTheServiceWithItsCode) {
    ASSERT_TRUE(WaitUntilRunning());
    EXPECT_EQ(RunRemoteThreadAt(0), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    ASSERT_TRUE(WaitForEnd(30000));
    EXPECT_EQ(ExitCodeOf(process_.get()), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_TRUE(WaitForNoChildProcess(processId_, GatewayFileName, 10000));
    std::string report = fixture::ReadFileBytes(reportPath_);
    ASSERT_EQ(CountReports(report), 1u) << reportPath_;
    EXPECT_EQ(HeadValue(report, "exception code"), "0xC0000005");
    const std::string null = crashtest::ReportPointer(0);
    EXPECT_EQ(HeadValue(report, "exception message"),
              "Access violation at address " + null + ". Execution of address " + null + ".");
    EXPECT_EQ(HeadValue(report, "exception address"), null + " (unknown module)");
    EXPECT_NE(HeadValue(report, "exception thread").find("(worker thread)"), std::string::npos);
    // The failed thread's registers, in this build's layout, with the instruction
    // pointer where the thread was sent.
    const size_t thread = report.find("(exception thread):\r\ncall stack:\r\n");
    EXPECT_NE(thread, std::string::npos);
    EXPECT_NE(report.find(std::string("\r\nregisters:\r\n") + crashtest::FirstRegister, thread), std::string::npos);
    EXPECT_NE(report.find(std::string("  ") + crashtest::InstructionPointer + " " + null), std::string::npos);
    EXPECT_EQ(HeadValue(report, "continuable"), "no");
    EXPECT_NE(HeadValue(report, "program").find("OrvenModbusGwSrv.exe"), std::string::npos);
    // What start-up configured travels in the report's head.
    EXPECT_EQ(HeadValue(report, "tpl"), "eureka");
    EXPECT_EQ(HeadValue(report, "product"), "ORVEN Modbus Gateway service " ORVEN_VERSION_TEXT);
}

// A fault on the service thread, which runs the supervisor: the process ends with
// 1064, as for an exception in the supervisor, rather than going on without
// anything supervising the gateway.
TEST_F(CrashService, AFaultOnTheServiceThreadEndsTheServiceWith1064) {
    ASSERT_TRUE(WaitUntilRunning());
    const DWORD serviceThread = ServiceThreadOf(processId_);
    ASSERT_NE(serviceThread, 0u);
    ASSERT_TRUE(CallNullOnThread(process_.get(), serviceThread));
    ASSERT_TRUE(WaitForEnd(30000));
    EXPECT_EQ(ExitCodeOf(process_.get()), static_cast<DWORD>(ERROR_EXCEPTION_IN_SERVICE));
    EXPECT_TRUE(WaitForNoChildProcess(processId_, GatewayFileName, 10000));
    std::string report = fixture::ReadFileBytes(reportPath_);
    ASSERT_EQ(CountReports(report), 1u) << reportPath_;
    EXPECT_EQ(HeadValue(report, "exception code"), "0xC0000005");
    EXPECT_EQ(HeadValue(report, "exception thread"), std::to_string(serviceThread) + " (service thread)");
    EXPECT_EQ(HeadValue(report, "continuable"), "no");

    // The call stack starts where the thread was sent, at no module, and names
    // from the program's own function table where it had been: waiting for the
    // gateway in the supervisor's loop, which ServiceMain runs.
    const std::vector<std::string> stack = crashtest::CallStackLines(report, "(exception thread");
    std::string shown;
    for (const std::string& line : stack) shown += line + "\n";
    ASSERT_FALSE(stack.empty()) << report;
    EXPECT_EQ(stack[0], crashtest::ReportPointer(0) + "  (no module)");
    const size_t waiting = crashtest::FindLine(stack, "  OrvenModbusGwSrv.exe+0x");
    EXPECT_NE(stack[waiting < stack.size() ? waiting : 0].find("  runtime::WaitForApplication(unsigned long)+0x"),
              std::string::npos)
        << shown;
    const char* const callers[] = {"  runtime::RunSupervisor()+0x", "  runtime::RunService(unsigned long&)+0x",
                                   "  runtime::ServiceMain(unsigned long, char**)+0x"};
    size_t previous = waiting;
    for (const char* caller : callers) {
        const size_t line = crashtest::FindLine(stack, caller, previous);
        EXPECT_EQ(line, previous + 1) << caller << "\n" << shown;
        previous = line;
    }
    for (const std::string& line : stack) {
        const bool frame = line.size() > 2 * sizeof(void*) + 2 && line.compare(2 * sizeof(void*), 2, "  ") == 0;
        EXPECT_TRUE(frame || line.rfind("(stack walk stopped: ", 0) == 0) << line;
    }
    // The main thread waits in the service control dispatcher, which main called.
    const std::vector<std::string> mainStack = crashtest::CallStackLines(report, "(main thread)");
    EXPECT_LT(crashtest::FindLine(mainStack, "  main+0x"), mainStack.size()) << report;
    // The other threads the program started are named as well.
    for (const char* name : {"debug log writer", "service thread watch"}) {
        EXPECT_NE(report.find(std::string(" (") + name + "):\r\ncall stack:\r\n"), std::string::npos) << name << "\n"
                                                                                                  << report;
    }
}

namespace {

// Sends a thread of another process into a loop that moves its stack pointer
// down a page at a time and writes there, until its stack runs out.
bool OverflowStackOfThread(HANDLE process, DWORD threadId) {
#ifdef _WIN64
    // sub rsp, 0x1000; mov qword [rsp], 0; jmp back to the sub
    static const unsigned char loop[] = {0x48, 0x81, 0xEC, 0x00, 0x10, 0x00, 0x00, 0x48, 0xC7,
                                         0x04, 0x24, 0x00, 0x00, 0x00, 0x00, 0xEB, 0xEF};
#else
    // sub esp, 0x1000; mov dword [esp], 0; jmp back to the sub
    static const unsigned char loop[] = {0x81, 0xEC, 0x00, 0x10, 0x00, 0x00, 0xC7, 0x04,
                                         0x24, 0x00, 0x00, 0x00, 0x00, 0xEB, 0xF1};
#endif
    void* code = ::VirtualAllocEx(process, nullptr, sizeof loop, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (code == nullptr || !::WriteProcessMemory(process, code, loop, sizeof loop, nullptr)) return false;
    return EditThreadContext(threadId, [code](CONTEXT& context) {
#ifdef _WIN64
        context.Rip = reinterpret_cast<DWORD64>(code);
#else
        context.Eip = reinterpret_cast<DWORD>(code);
#endif
        return true;
    });
}

class CrashOverflow : public CrashProgram {};

}  // namespace

// A real stack overflow on the service thread: whether the system hands the
// exception to the reporter or removes the thread, the process ends with 1064
// within the reporter's bounds and the gateway with it, rather than going on
// with nothing supervising the gateway.
TEST_F(CrashOverflow, AStackOverflowOnTheServiceThreadEndsTheServiceWith1064) {
    ASSERT_TRUE(WaitUntilRunning());
    const DWORD serviceThread = ServiceThreadOf(processId_);
    ASSERT_NE(serviceThread, 0u);
    ASSERT_TRUE(OverflowStackOfThread(process_.get(), serviceThread));
    ASSERT_TRUE(WaitForEnd(crash::ReportSavedWaitMs + 30000));
    EXPECT_EQ(ExitCodeOf(process_.get()), static_cast<DWORD>(ERROR_EXCEPTION_IN_SERVICE));
    EXPECT_TRUE(WaitForNoChildProcess(processId_, GatewayFileName, 10000));
    // Which way it went: a saved report shows the exception reached the reporter.
    const std::string report = fixture::ReadFileBytes(reportPath_);
    std::printf("stack overflow on the service thread: %s\n",
                CountReports(report) == 0 ? "no report (the thread was removed)"
                                          : ("report saved, code " + HeadValue(report, "exception code")).c_str());
    if (CountReports(report) == 0) {
        // The watch over the service thread ended the process, and said why.
        EXPECT_NE(fixture::ReadFileBytes(logPath_).find("Service thread ended unexpectedly"), std::string::npos);
    } else {
        EXPECT_EQ(HeadValue(report, "exception code"), "0xC00000FD");
        EXPECT_EQ(HeadValue(report, "exception thread"), std::to_string(serviceThread) + " (service thread)");
    }
}

namespace {
class CrashReporterFault : public CrashProgram {};
}  // namespace

// The reporter fails while it deals with a fault on the service thread: the
// process still ends with 1064, as the service thread's fault would have ended
// it, and the gateway with it.
TEST_F(CrashReporterFault, AFaultOfTheReporterWhileItDealsWithTheServiceThreadEndsTheServiceWith1064) {
    ASSERT_TRUE(WaitUntilRunning());
    const DWORD reporter = ThreadNamed(processId_, crash::ReporterThreadName);
    ASSERT_NE(reporter, 0u);
    const DWORD serviceThread = ServiceThreadOf(processId_);
    ASSERT_NE(serviceThread, 0u);
    // The reporter waits for an exception to deal with; sent to address 0 there,
    // it goes on at that address (and fails) once its wait returns: when the
    // service thread's fault has been handed to it.
    ASSERT_TRUE(CallNullOnThread(process_.get(), reporter));
    ASSERT_TRUE(CallNullOnThread(process_.get(), serviceThread));
    ASSERT_TRUE(WaitForEnd(crash::ReportSavedWaitMs + 30000));
    EXPECT_EQ(ExitCodeOf(process_.get()), static_cast<DWORD>(ERROR_EXCEPTION_IN_SERVICE));
    EXPECT_TRUE(WaitForNoChildProcess(processId_, GatewayFileName, 10000));
}
