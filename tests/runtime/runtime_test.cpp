// The service runtime's rules checked inside the test process: the status record,
// the control handler's answers, the decision and console-event tables, reading the
// gateway's exit status, and the service entry's early failures.
#include <gtest/gtest.h>

#include <thread>

#include "inprocess.h"
#include "runtime/application.h"
#include "runtime/service_main.h"
#include "runtime/status.h"
#include "runtime/stop.h"
#include "runtime/supervisor.h"
#include "service_bed.h"

using runtimetest::CountEqual;
using runtimetest::InProcessBed;
using runtimetest::StatusCapture;

namespace {

// Listed in the order ExpectRecord compares them, so a braced row can be read by position:
// {SERVICE_STOP_PENDING, kBoth, 1066, 985, 1, 500} means both controls accepted, code 985 in the
// service-specific field, checkpoint 1 and wait hint 500.
struct Expected {
    DWORD state, controls, win32, specific, checkpoint, waitHint;
};

// Every field is compared even after a mismatch, so one run shows all that differ. The service
// type is not part of Expected; the tests that report directly and use this helper call
// SetOwnProcessServiceType first.
void ExpectRecord(const SERVICE_STATUS& s, const Expected& e) {
    EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(s.dwCurrentState, e.state);
    EXPECT_EQ(s.dwControlsAccepted, e.controls);
    EXPECT_EQ(s.dwWin32ExitCode, e.win32);
    EXPECT_EQ(s.dwServiceSpecificExitCode, e.specific);
    EXPECT_EQ(s.dwCheckPoint, e.checkpoint);
    EXPECT_EQ(s.dwWaitHint, e.waitHint);
}

constexpr DWORD kBoth = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
// Lies outside the Win32 service states 1 to 7, so it cannot be confused with a state that a step
// really reports.
constexpr DWORD kCurrent = 0xFFFFFFFF;  // re-report the current state

// Gives each test its own bed and a capture of the reports it sends. Members are built in
// declaration order and destroyed in reverse, so the capture goes away before the bed.
class RuntimeUnit : public ::testing::Test {
protected:
    // The test's name becomes part of the bed's name. It needs no replacing of slashes, because
    // only parameterised tests have them in their names.
    RuntimeUnit() : bed_(std::string("unit-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
    InProcessBed bed_;
    StatusCapture status_;
};

}  // namespace

TEST_F(RuntimeUnit, EveryReportFollowsTheRecordRules) {
    // The record alone: a start after the stopped report is no service's life.
    status_.AcceptEveryReport();
    runtime::SetOwnProcessServiceType();
    runtime::PrepareFirstServiceReport();
    struct Step {
        DWORD state, exitCode, waitHint;
        Expected expected;
    };
    const Step steps[] = {
        // The first report: checkpoint 2, no controls while starting.
        {SERVICE_START_PENDING, 0, 3000, {SERVICE_START_PENDING, 0, 0, 0, 2, 3000}},
        {SERVICE_START_PENDING, 0, 3000, {SERVICE_START_PENDING, 0, 0, 0, 3, 3000}},
        // Interrogate while starting: wait hint 0, checkpoint one on.
        {kCurrent, 0, 0, {SERVICE_START_PENDING, 0, 0, 0, 4, 0}},
        {SERVICE_RUNNING, 0, 0, {SERVICE_RUNNING, kBoth, 0, 0, 0, 0}},
        {kCurrent, 0, 0, {SERVICE_RUNNING, kBoth, 0, 0, 0, 0}},
        // A code goes into the service-specific field; the next report clears it.
        {SERVICE_STOP_PENDING, 985, 500, {SERVICE_STOP_PENDING, kBoth, 1066, 985, 1, 500}},
        {kCurrent, 0, 0, {SERVICE_STOP_PENDING, kBoth, 0, 0, 2, 0}},
        // Stopped still accepts stop and shutdown.
        {SERVICE_STOPPED, 0, 0, {SERVICE_STOPPED, kBoth, 0, 0, 0, 0}},
        // Stop pending after start pending without running between counts on.
        {SERVICE_START_PENDING, 0, 3000, {SERVICE_START_PENDING, 0, 0, 0, 1, 3000}},
        {SERVICE_START_PENDING, 0, 3000, {SERVICE_START_PENDING, 0, 0, 0, 2, 3000}},
        {SERVICE_STOP_PENDING, 0, 3000, {SERVICE_STOP_PENDING, kBoth, 0, 0, 3, 3000}},
    };
    size_t n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(n));
        const bool sent = step.state == kCurrent ? runtime::ReportCurrentServiceStatus()
                                                 : runtime::ReportServiceStatus(step.state, step.exitCode, step.waitHint);
        EXPECT_TRUE(sent);
        const std::vector<SERVICE_STATUS> reports = status_.Reports();
        ASSERT_EQ(reports.size(), ++n);
        ExpectRecord(reports.back(), step.expected);
        ExpectRecord(runtime::ServiceStatus, step.expected);
    }
    const std::vector<std::string> log = bed_.Log();
    ASSERT_EQ(log.size(), n);
    EXPECT_EQ(log[0], "Report service status: 2");
    EXPECT_EQ(log[3], "Report service status: 4");
    EXPECT_EQ(log[7], "Report service status: 1");
}

TEST_F(RuntimeUnit, ARefusedReportIsLoggedAndReportedOnceAndKeepsItsValues) {
    fixture::EventCapture events;
    // The capture still records a refused report, so the count of 1 below is the number of
    // attempts.
    status_.Refuse(true);
    EXPECT_FALSE(runtime::ReportServiceStatus(SERVICE_STOP_PENDING, 0, 3000));
    EXPECT_EQ(status_.Count(), 1u);  // no retry
    // A refusal does not roll the record back. The new state stays and checkpoint 1 is used up, so
    // the accepted report at the end of the test carries 2.
    EXPECT_EQ(runtime::ServiceStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(runtime::ServiceStatus.dwCheckPoint, 1u);
    const std::vector<std::string> log = bed_.Log();
    ASSERT_EQ(log.size(), 2u);
    // The report's line is written before the call and the error line after it. The event-log
    // entry has the shorter text, without the error suffix.
    EXPECT_EQ(log[0], "Report service status: 3");
    EXPECT_EQ(log[1], "SetServiceStatus. Error");
    const std::vector<fixture::CapturedEvent> entries = events.events();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(entries[0].source, "ORVEN Modbus Gateway service");
    EXPECT_EQ(entries[0].text, "SetServiceStatus");

    status_.Refuse(false);
    EXPECT_TRUE(runtime::ReportServiceStatus(SERVICE_STOP_PENDING, 0, 500));
    EXPECT_EQ(runtime::ServiceStatus.dwCheckPoint, 2u);
}

TEST_F(RuntimeUnit, WithoutAStatusHandleAReportOnlyLogs) {
    runtime::ServiceStatusHandle = nullptr;
    // The result is true although nothing is sent, so a caller cannot take it as proof that a
    // report went out.
    EXPECT_TRUE(runtime::ReportServiceStatus(SERVICE_STOPPED, 0, 0));
    EXPECT_EQ(status_.Count(), 0u);
    EXPECT_EQ(bed_.Log(), std::vector<std::string>{"Report service status: 1"});
}

// Reports from several threads: each sent record whole (its fields from one
// report) and every checkpoint step counted exactly once, in the order sent.
TEST_F(RuntimeUnit, ReportsFromSeveralThreadsNeverInterleave) {
    app::ProgramSettings.LogEnabled = false;  // the record is what matters here
    status_.PauseInEachSend(true);            // gives another report every chance to slip in
    constexpr int kThreads = 4;
    constexpr int kReportsEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Threads 0 and 2 report start pending, 1 and 3 stop pending. Both are pending states,
            // so nothing in this test puts the checkpoint back to 0.
            const DWORD state = t % 2 == 0 ? SERVICE_START_PENDING : SERVICE_STOP_PENDING;
            // The thread's number goes into both the exit code and the wait hint. A record mixed
            // from two threads' reports would then hold two different numbers, such as 101 and
            // 102.
            for (int i = 0; i < kReportsEach; ++i) runtime::ReportServiceStatus(state, 100 + t, 100 + t);
        });
    }
    // Re-reports of the current state come in between, as interrogations would.
    threads.emplace_back([] {
        // These carry code 0 and hint 0, which lets the checks below tell them from the threads'
        // own reports, whose hints start at 100.
        for (int i = 0; i < kReportsEach; ++i) runtime::ReportCurrentServiceStatus();
    });
    for (std::thread& thread : threads) thread.join();

    const std::vector<SERVICE_STATUS> reports = status_.Reports();
    // Four reporting threads and the re-reporting one send 100 each, 500 in all.
    ASSERT_EQ(reports.size(), static_cast<size_t>((kThreads + 1) * kReportsEach));
    for (size_t i = 0; i < reports.size(); ++i) {
        const SERVICE_STATUS& s = reports[i];
        // The captured order must be the counting order, 1 to 500. An update lost between two
        // threads would repeat a number, and a send outside the lock-step would put two out of
        // order.
        ASSERT_EQ(s.dwCheckPoint, i + 1) << "report " << i;
        ASSERT_EQ(s.dwServiceSpecificExitCode, s.dwWaitHint) << "report " << i;
        // 1066 is the Win32 code that points the reader to the service-specific field; it must
        // appear exactly when that field holds a code.
        ASSERT_EQ(s.dwWin32ExitCode, s.dwWaitHint == 0 ? 0u : 1066u) << "report " << i;
        ASSERT_EQ(s.dwControlsAccepted, s.dwCurrentState == SERVICE_START_PENDING ? 0u : kBoth) << "report " << i;
        // A re-report takes whatever state the report before it left, so its state cannot be
        // predicted and is not checked.
        if (s.dwWaitHint != 0) {
            // The hint gives the sender back: 102 means thread 2, which is even and so must have
            // sent start pending.
            const DWORD thread = s.dwWaitHint - 100;
            ASSERT_EQ(s.dwCurrentState,
                      static_cast<DWORD>(thread % 2 == 0 ? SERVICE_START_PENDING : SERVICE_STOP_PENDING));
        }
    }
}

TEST_F(RuntimeUnit, ControlsWithoutAStopReReportTheCurrentState) {
    runtime::SetOwnProcessServiceType();
    // Leaves a code and a wait hint in the record, so that the re-reports below can be seen to
    // clear them while the state stays and the checkpoint rises from 1 to 4.
    runtime::ReportServiceStatus(SERVICE_STOP_PENDING, 985, 500);
    runtime::ServiceCtrlHandler(SERVICE_CONTROL_INTERROGATE);
    runtime::ServiceCtrlHandler(SERVICE_CONTROL_PAUSE);
    runtime::ServiceCtrlHandler(200);
    const std::vector<SERVICE_STATUS> reports = status_.Reports();
    ASSERT_EQ(reports.size(), 4u);
    ExpectRecord(reports[1], {SERVICE_STOP_PENDING, kBoth, 0, 0, 2, 0});
    ExpectRecord(reports[3], {SERVICE_STOP_PENDING, kBoth, 0, 0, 4, 0});
    // For each control the handler logs the number, then what it makes of it, and then sends the
    // report.
    const std::vector<std::string> expected = {
        "Report service status: 3",
        "Handler func 4",
        "Get service status service command received",
        "Report service status: 3",
        "Handler func 2",
        "Other service command received with code 2",
        "Report service status: 3",
        "Handler func 200",
        "Other service command received with code 200",
        "Report service status: 3",
    };
    EXPECT_EQ(bed_.Log(), expected);
}

TEST(RuntimeTables, ExitCodesDecideTheServicesNextStep) {
    using runtime::ExitDecision;
    // 984 and 988 border the known codes and pin the range to 985 through 987. Codes 0, 984 and
    // STILL_ACTIVE share one decision but differ in kind, so the two functions are checked
    // separately.
    const struct {
        DWORD code;
        ExitDecision decision;
        runtime::ExitCodeKind kind;
    } cases[] = {
        {0, ExitDecision::EndService, runtime::ExitCodeKind::Clean},
        {985, ExitDecision::Terminate, runtime::ExitCodeKind::Known},
        {986, ExitDecision::Restart, runtime::ExitCodeKind::Known},
        {987, ExitDecision::RestartAfterLogoff, runtime::ExitCodeKind::Known},
        {984, ExitDecision::EndService, runtime::ExitCodeKind::Unknown},
        {988, ExitDecision::EndService, runtime::ExitCodeKind::Unknown},
        {1, ExitDecision::EndService, runtime::ExitCodeKind::Unknown},
        {0xC0000005, ExitDecision::EndService, runtime::ExitCodeKind::Unknown},
        {STILL_ACTIVE, ExitDecision::EndService, runtime::ExitCodeKind::StillActive},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime::DecideOnExitCode(c.code), c.decision) << c.code;
        EXPECT_EQ(runtime::ClassifyExitCode(c.code), c.kind) << c.code;
    }
}

TEST(RuntimeTables, ConsoleEventsAreNamedHandledAndActedOn) {
    using runtime::ConsoleAction;
    // Ctrl+C, break and close are handled without any action: returning TRUE keeps Windows from
    // passing the event on to the default handler, which would end the process. The last row shows
    // that an unknown code is printed unsigned.
    const struct {
        DWORD code;
        const char* line;
        ConsoleAction action;
        BOOL handled;
    } cases[] = {
        {0, "Console event received [CTRL_C_EVENT]", ConsoleAction::None, TRUE},
        {1, "Console event received [CTRL_BREAK_EVENT]", ConsoleAction::None, TRUE},
        {2, "Console event received [CTRL_CLOSE_EVENT]", ConsoleAction::None, TRUE},
        {3, "Console event received [UNKNOWN: 3]", ConsoleAction::None, FALSE},
        {4, "Console event received [UNKNOWN: 4]", ConsoleAction::None, FALSE},
        {5, "Console event received [CTRL_LOGOFF_EVENT]", ConsoleAction::LogoffNotice, TRUE},
        {6, "Console event received [CTRL_SHUTDOWN_EVENT]", ConsoleAction::Shutdown, TRUE},
        {7, "Console event received [UNKNOWN: 7]", ConsoleAction::None, FALSE},
        {4294967295u, "Console event received [UNKNOWN: 4294967295]", ConsoleAction::None, FALSE},
    };
    for (const auto& c : cases) {
        const runtime::ConsoleEventRule rule = runtime::ConsoleEventRuleFor(c.code);
        EXPECT_EQ(runtime::ConsoleEventLine(c.code), c.line);
        EXPECT_EQ(rule.action, c.action) << c.code;
        EXPECT_EQ(rule.handled, c.handled) << c.code;
    }
}

TEST(RuntimeTables, CommandLineQuotesThePathAndAddsTheServiceArgument) {
    // The folder must bring its own trailing backslash, as none is added. The quotes close before
    // the argument, so a path with spaces stays one word.
    EXPECT_EQ(runtime::ApplicationCommandLine("C:\\Tools\\", "linkhost.exe"), "\"C:\\Tools\\linkhost.exe\" /service");
    EXPECT_EQ(runtime::ApplicationCommandLine("C:\\Program Files\\ORVEN\\", "OrvenModbusGw.exe"),
              "\"C:\\Program Files\\ORVEN\\OrvenModbusGw.exe\" /service");
}

namespace {
DWORD fakeExitCode = 0;
// Ignores the handle, so the tests can pass a made-up one.
BOOL WINAPI FakeExitCode(HANDLE, LPDWORD code) {
    *code = fakeExitCode;
    return TRUE;
}
// Leaves the output untouched, which lets the caller's handling of it be checked.
BOOL WINAPI UnreadableExitCode(HANDLE, LPDWORD) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
}  // namespace

TEST_F(RuntimeUnit, ExitStatusIsLoggedByKindAndAFailedQueryIsReported) {
    fixture::EventCapture events;
    win::Api.GetExitCodeProcess = FakeExitCode;
    // Only an unknown code reaches the event log. The log prints codes as signed numbers:
    // 0xC0000005 is 3221225477, and less 4294967296 that gives -1073741819.
    const struct {
        DWORD code;
        runtime::ExitStatus status;
        const char* line;  // null: nothing logged
        bool event;
    } cases[] = {
        {STILL_ACTIVE, runtime::ExitStatus::StillActive, nullptr, false},
        {0, runtime::ExitStatus::EndedClean, nullptr, false},
        {985, runtime::ExitStatus::EndedWithCode, "Known process exit code [985]", false},
        {986, runtime::ExitStatus::EndedWithCode, "Known process exit code [986]", false},
        {987, runtime::ExitStatus::EndedWithCode, "Known process exit code [987]", false},
        {1234, runtime::ExitStatus::EndedWithCode, "Unknown process exit code [1234]", true},
        {0xC0000005, runtime::ExitStatus::EndedWithCode, "Unknown process exit code [-1073741819]", true},
    };
    for (const auto& c : cases) {
        fakeExitCode = c.code;
        // The log file and the captured events are emptied for each case, so the exact comparisons
        // below see that case alone.
        fixture::RemoveFile(app::ProgramSettings.DebugLogPath);
        events.clear();
        // A value no case uses, so an output that was never written would show.
        DWORD code = 12345;
        EXPECT_EQ(runtime::GetProcessExitStatus(reinterpret_cast<HANDLE>(1), code), c.status) << c.code;
        EXPECT_EQ(code, c.code);
        const std::vector<std::string> log = bed_.Log();
        if (c.line == nullptr) {
            EXPECT_TRUE(log.empty()) << c.code;
        } else {
            EXPECT_EQ(log, std::vector<std::string>{c.line});
        }
        const std::vector<fixture::CapturedEvent> entries = events.events();
        ASSERT_EQ(entries.size(), c.event ? 1u : 0u) << c.code;
        if (c.event) {
            EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
            EXPECT_EQ(entries[0].text, c.line);
        }
    }

    win::Api.GetExitCodeProcess = UnreadableExitCode;
    fixture::RemoveFile(app::ProgramSettings.DebugLogPath);
    events.clear();
    DWORD code = 12345;
    EXPECT_EQ(runtime::GetProcessExitStatus(reinterpret_cast<HANDLE>(1), code), runtime::ExitStatus::QueryFailed);
    // After a failed query the caller's variable keeps its old value, so only the returned status
    // may be relied on.
    EXPECT_EQ(code, 12345u);
    const std::string line = "Unable to get process exit code [00000006][ERROR_INVALID_HANDLE]";
    EXPECT_EQ(bed_.Log(), std::vector<std::string>{line});
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(events.events()[0].text, line);
}

TEST_F(RuntimeUnit, ConsoleEventsWithoutAnActionOnlyLogTheirLine) {
    // Codes 5 and 6 are left out because they act: log-off looks for the gateway's window and is
    // tried separately below, and shutdown would start a stop.
    for (DWORD code : {0u, 1u, 2u, 3u, 4u, 7u}) {
        EXPECT_EQ(runtime::ConsoleCtrlHandler(code), code <= 2 ? TRUE : FALSE) << code;
    }
    // A log-off without a gateway window: nothing to tell, still handled.
    EXPECT_EQ(runtime::ConsoleCtrlHandler(CTRL_LOGOFF_EVENT), TRUE);
    EXPECT_EQ(status_.Count(), 0u);
    // The window search comes before the log-off line, because the handler writes an event's line
    // after its action.
    const std::vector<std::string> expected = {
        "Console event received [CTRL_C_EVENT]",     "Console event received [CTRL_BREAK_EVENT]",
        "Console event received [CTRL_CLOSE_EVENT]", "Console event received [UNKNOWN: 3]",
        "Console event received [UNKNOWN: 4]",       "Console event received [UNKNOWN: 7]",
        "Searching win: TfrmModbusGw",               "Console event received [CTRL_LOGOFF_EVENT]",
    };
    EXPECT_EQ(bed_.Log(), expected);
}

namespace {
SERVICE_STATUS_HANDLE WINAPI NoStatusHandle(LPCSTR, LPHANDLER_FUNCTION) {
    ::SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
}
HANDLE WINAPI NoEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
}  // namespace

TEST_F(RuntimeUnit, WithoutAStatusHandleTheServiceOnlyLogsItsStoppedReportAndReturns) {
    fixture::EventCapture events;
    win::Api.RegisterServiceCtrlHandlerA = NoStatusHandle;
    DWORD code = 0;
    // Registration fails before the first report, so no start-pending line precedes the stopped
    // one, and the failure itself leaves no trace in either log.
    EXPECT_FALSE(runtime::RunService(code));
    EXPECT_EQ(status_.Count(), 0u);
    EXPECT_EQ(bed_.Log(), std::vector<std::string>{"Report service status: 1"});
    EXPECT_TRUE(events.events().empty());
}

TEST_F(RuntimeUnit, ARefusedFirstReportEndsTheServiceWithATriedStoppedReport) {
    fixture::EventCapture events;
    // Refusal stays on for the whole run, so the stopped report is refused as well and the event
    // log gets one entry for each.
    status_.Refuse(true);
    DWORD code = 0;
    EXPECT_FALSE(runtime::RunService(code));
    const std::vector<SERVICE_STATUS> reports = status_.Reports();
    ASSERT_EQ(reports.size(), 2u);
    ExpectRecord(reports[0], {SERVICE_START_PENDING, 0, 0, 0, 2, 3000});
    ExpectRecord(reports[1], {SERVICE_STOPPED, kBoth, 0, 0, 0, 0});
    const std::vector<std::string> expected = {"Report service status: 2", "SetServiceStatus. Error",
                                               "Report service status: 1", "SetServiceStatus. Error"};
    EXPECT_EQ(bed_.Log(), expected);
    EXPECT_EQ(events.events().size(), 2u);
}

TEST_F(RuntimeUnit, WithoutTheWakeEventTheServiceStopsWithTheError) {
    fixture::EventCapture events;
    win::Api.CreateEventA = NoEvent;
    DWORD code = 0;
    EXPECT_FALSE(runtime::RunService(code));
    const std::vector<SERVICE_STATUS> reports = status_.Reports();
    ASSERT_EQ(reports.size(), 2u);
    ExpectRecord(reports[0], {SERVICE_START_PENDING, 0, 0, 0, 2, 3000});
    // The creation error travels as the service-specific code, unlike in the two early failures
    // above.
    ExpectRecord(reports[1], {SERVICE_STOPPED, kBoth, 1066, ERROR_NOT_ENOUGH_MEMORY, 0, 0});
    const std::vector<std::string> log = bed_.Log();
    ASSERT_EQ(log.size(), 3u);
    // Only the start of the line is compared, up to the error number; what follows it is left
    // open.
    EXPECT_EQ(log[1].rfind("Unable to create supervisor event: 0x00000008", 0), 0u) << log[1];
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].text, log[1]);
    EXPECT_EQ(runtime::SupervisorWakeEvent, nullptr);
    EXPECT_EQ(CountEqual(log, "Creating process: "), 0u);
}

// After the dispatcher has returned, the main thread waits for the service thread
// to hand over its end (or end the process itself), but not for ever; and it never
// stops waiting while a stop sequence has yet to make its stopped report.
TEST_F(RuntimeUnit, TheMainThreadsWaitForTheServiceThreadIsBoundedButOutlastsAStop) {
    runtime::ResetServiceEnd();
    {
        // A service thread that never comes to its end: the process ends with 0.
        DWORD code = 1;
        // The call runs on a second thread so that a wait without end shows as a failed
        // expectation after 30 seconds. The code starts at 1 to prove that 0 was really returned.
        runtimetest::Concurrent waiter([&] { code = runtime::AwaitServiceEnd(200); });
        EXPECT_TRUE(waiter.Wait(30000));
        EXPECT_EQ(code, 0u);
    }

    runtime::ResetApplicationState();
    ASSERT_TRUE(runtime::EnterStopSequence());
    std::atomic<bool> stoppedReported{false};
    // The stop lasts about a second, five times the 200 ms bound given below, and is left by a
    // different thread from the one that entered it.
    runtimetest::Concurrent stop([&] {
        ::Sleep(1000);
        // Set before leaving, because leaving is what releases the waiting thread; the other way
        // round the check below could read the flag too early.
        stoppedReported = true;
        runtime::LeaveStopSequence();
    });
    runtime::AwaitServiceEnd(200);
    EXPECT_TRUE(stoppedReported);
    // No stop sequence may begin once the process is about to end.
    EXPECT_FALSE(runtime::EnterStopSequence());
    EXPECT_TRUE(stop.Wait());
}

// Wine's order, which the service tests under Wine's manager meet: a handler runs
// on a thread of its own and may still be in its report when the dispatcher has
// returned. The main thread then waits for its return before the process ends,
// for the dispatcher answers the control's caller only after it.
TEST_F(RuntimeUnit, TheMainThreadWaitsForAHandlerThatStillRuns) {
    status_.AcceptEveryReport();
    runtime::ResetServiceEnd();
    runtime::ReportServiceStatus(SERVICE_STOPPED, 0, 0);
    status_.DelayStoppedReports(2000);
    runtimetest::Concurrent interrogate([] { runtime::ServiceCtrlHandler(SERVICE_CONTROL_INTERROGATE); });
    ASSERT_TRUE(runtimetest::PollUntil(
        [&] { return CountEqual(bed_.Log(), "Get service status service command received") == 1; }));
    const DWORD start = ::GetTickCount();
    EXPECT_EQ(runtime::AwaitServiceEnd(200), 0u);
    EXPECT_GE(::GetTickCount() - start, 1000u);
    EXPECT_TRUE(interrogate.Wait(10000));
}
