// The service runtime inside the test process with the stand-in gateway: console
// events, the log-off notice, two stop sequences at once, no launch after a stop
// has begun, an unreadable exit status, and an exception in the supervisor.
// Status reports are captured through the function table; so are the uses of the
// gateway's process handle, to see that it is closed once and never used after.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "diag/error_text.h"
#include "fixture/standin.h"
#include "inprocess.h"
#include "runtime/application.h"
#include "runtime/service_main.h"
#include "runtime/status.h"
#include "runtime/stop.h"
#include "runtime/supervisor.h"
#include "service_bed.h"

using runtimetest::Concurrent;
using runtimetest::CountContaining;
using runtimetest::CountEqual;
using runtimetest::CountHandleUses;
using runtimetest::ExpectClosedOnceAndUnusedAfter;
using runtimetest::FindLine;
using runtimetest::HandleUse;
using runtimetest::InProcessBed;
using runtimetest::ProcessEnd;
using runtimetest::SendControl;
using runtimetest::ServiceThread;
using runtimetest::StatusCapture;
using runtimetest::WatchHandleUses;

namespace {

std::string Dump(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

size_t CountState(const std::vector<SERVICE_STATUS>& reports, DWORD state) {
    size_t count = 0;
    for (const SERVICE_STATUS& s : reports) count += s.dwCurrentState == state ? 1 : 0;
    return count;
}

// A folder name for the running test (parameterised names hold a slash).
std::string TestFolderName() {
    std::string name = std::string("inproc-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
        if (c == '/') c = '-';
    }
    return name;
}

class RuntimeInProcess : public ::testing::Test {
protected:
    RuntimeInProcess() : bed_(TestFolderName()) {}
    InProcessBed bed_;
    StatusCapture status_;
};

}  // namespace

TEST_F(RuntimeInProcess, LogoffNoticeReachesTheGatewayAndTheServiceRunsOn) {
    bed_.Script({"ready=0"});
    ServiceThread service;
    ASSERT_TRUE(status_.WaitForReport(SERVICE_RUNNING)) << Dump(bed_.Log());
    const size_t reportsBefore = status_.Count();

    EXPECT_EQ(runtime::ConsoleCtrlHandler(CTRL_LOGOFF_EVENT), TRUE);
    EXPECT_TRUE(fixture::WaitForStandinRecord(bed_.Gateway(), "msg 1794"));
    EXPECT_EQ(status_.Count(), reportsBefore);
    EXPECT_FALSE(service.Finished());
    EXPECT_EQ(runtime::SupervisorState, runtime::Running);
    EXPECT_EQ(CountEqual(bed_.Log(), "Console event received [CTRL_LOGOFF_EVENT]"), 1u);

    EXPECT_EQ(SendControl(SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(service.Join());
    EXPECT_TRUE(service.Ends());
    EXPECT_EQ(service.ExitCode(), 0u);
}

// The console's shutdown event closes the gateway as a shutdown control does, its
// line follows the stopped report, and the service does not end before that
// report (the stopped report is held up a while to give it every chance to).
TEST_F(RuntimeInProcess, ConsoleShutdownClosesTheGatewayAndTheServiceEndsOnlyAfterItsStoppedReport) {
    bed_.Script({"closedelay=500"});
    ServiceThread service;
    ASSERT_TRUE(status_.WaitForReport(SERVICE_RUNNING)) << Dump(bed_.Log());
    status_.DelayStoppedReports(1500);

    BOOL handled = FALSE;
    Concurrent console([&] { handled = runtime::ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT); });
    ASSERT_TRUE(service.Join());
    // The service has ended: by now the stop sequence has reported stopped.
    EXPECT_EQ(status_.Reports().back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(console.Wait());
    EXPECT_EQ(handled, TRUE);
    EXPECT_TRUE(service.Ends());
    EXPECT_EQ(service.ExitCode(), 0u);
    // No control waits for an answer: the service thread ends the process itself.
    EXPECT_TRUE(service.EndedByServiceThread());

    const std::vector<SERVICE_STATUS> reports = status_.Reports();
    EXPECT_EQ(CountState(reports, SERVICE_STOPPED), 1u);
    const size_t firstStop = [&] {
        for (size_t i = 0; i < reports.size(); ++i) {
            if (reports[i].dwCurrentState == SERVICE_STOP_PENDING) return i;
        }
        return reports.size();
    }();
    ASSERT_LT(firstStop, reports.size());
    EXPECT_EQ(reports[firstStop].dwWaitHint, 3000u);
    for (size_t i = firstStop + 1; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
        EXPECT_EQ(reports[i].dwWaitHint, 500u);
    }

    const std::vector<std::string> log = bed_.Log();
    SCOPED_TRACE(Dump(log));
    const size_t stopped = FindLine(log, "Report service status: 1");
    ASSERT_LT(stopped, log.size());
    EXPECT_GT(FindLine(log, "Console event received [CTRL_SHUTDOWN_EVENT]"), stopped);
    EXPECT_LT(FindLine(log, "Console event received [CTRL_SHUTDOWN_EVENT]"), log.size());
    EXPECT_GE(CountEqual(log, "Sending message to user mode application"), 1u);
    EXPECT_EQ(CountContaining(log, "Terminate process"), 0u);
    EXPECT_TRUE(fixture::WaitForStandinRecord(bed_.Gateway(), "exit 0"));
}

// A shutdown control and the console's shutdown event at the same moment, on a
// gateway that closes a little late: whichever sees the end closes the handle.
// Then the same on a gateway that ignores the request. One stop runs its steps,
// the other waits for it to end and reports nothing: one stopped report, the last.
class TwoStops : public RuntimeInProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(TwoStops, RunTogetherAndCloseTheProcessHandleOnce) {
    bed_.Script({GetParam()});
    WatchHandleUses();
    ServiceThread service;
    ASSERT_TRUE(status_.WaitForReport(SERVICE_RUNNING)) << Dump(bed_.Log());
    const HANDLE handle = runtime::ChildProcessInfo.hProcess;
    ASSERT_NE(handle, nullptr);

    HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BOOL handled = FALSE;
    bool sent = false;
    Concurrent control([&] {
        ::WaitForSingleObject(go, INFINITE);
        sent = runtimetest::scm::Shutdown();
    });
    Concurrent console([&] {
        ::WaitForSingleObject(go, INFINITE);
        handled = runtime::ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT);
    });
    ::SetEvent(go);
    ASSERT_TRUE(control.Wait(120000));
    ASSERT_TRUE(console.Wait(120000));
    ASSERT_TRUE(service.Join());
    ::CloseHandle(go);
    EXPECT_TRUE(sent);
    EXPECT_EQ(handled, TRUE);
    EXPECT_TRUE(service.Ends());
    EXPECT_EQ(service.ExitCode(), 0u);

    ExpectClosedOnceAndUnusedAfter(handle);
    EXPECT_EQ(runtime::ChildProcessInfo.hProcess, nullptr);
    EXPECT_EQ(runtime::SupervisorState, runtime::Stopped);
    const std::vector<SERVICE_STATUS> reports = status_.Reports();
    EXPECT_EQ(CountState(reports, SERVICE_STOPPED), 1u);
    EXPECT_EQ(reports.back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    size_t stopStarts = 0;
    for (const SERVICE_STATUS& r : reports) {
        stopStarts += r.dwCurrentState == SERVICE_STOP_PENDING && r.dwWaitHint == 3000 ? 1 : 0;
    }
    EXPECT_EQ(stopStarts, 1u);
    EXPECT_TRUE(bed_.GatewaysEnded());
    const std::vector<std::string> log = bed_.Log();
    SCOPED_TRACE(Dump(log));
    EXPECT_EQ(CountEqual(log, "Shutdown service command received"), 1u);
    EXPECT_EQ(CountEqual(log, "Console event received [CTRL_SHUTDOWN_EVENT]"), 1u);
    // The console handler's line follows the stopped report, whichever stop made it.
    EXPECT_GT(FindLine(log, "Console event received [CTRL_SHUTDOWN_EVENT]"), FindLine(log, "Report service status: 1"));
    EXPECT_EQ(CountEqual(log, "Report service status: 1"), 1u);
    EXPECT_EQ(FindLine(log, "Report service status: 3", FindLine(log, "Report service status: 1")), log.size());
    if (std::string(GetParam()) == "close=ignore") {
        EXPECT_EQ(CountHandleUses(HandleUse::Terminate), 1u);
        EXPECT_EQ(CountEqual(log, "Terminate process of user mode application"), 1u);
    } else {
        EXPECT_EQ(CountHandleUses(HandleUse::Terminate), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Gateway, TwoStops, ::testing::Values("close=exit closedelay=1500", "close=ignore"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "ClosingLate" : "Ignoring");
                         });

// A gateway that asks for a relaunch again and again, and a shutdown that comes
// at different moments of that cycle: once the stop has begun nothing is launched,
// and every gateway that was launched has ended when the service ends.
TEST_F(RuntimeInProcess, NothingIsLaunchedOnceAStopHasBegun) {
    for (DWORD delay : {0u, 70u, 150u, 260u, 400u}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        StatusCapture status;
        bed_.Script({"ready=0 exit=250:986"});
        ServiceThread service;
        ASSERT_TRUE(fixture::WaitForStandinRecord(bed_.Gateway(), "start", 2));
        ::Sleep(delay);
        EXPECT_EQ(runtime::ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT), TRUE);
        ASSERT_TRUE(service.Join());
        EXPECT_EQ(service.ExitCode(), 0u);
        const size_t runs = fixture::CountStandinRecord(bed_.Gateway(), "start");
        EXPECT_TRUE(bed_.GatewaysEnded());
        ::Sleep(1000);
        EXPECT_EQ(fixture::CountStandinRecord(bed_.Gateway(), "start"), runs);
        EXPECT_EQ(status.Reports().back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_EQ(CountState(status.Reports(), SERVICE_STOPPED), 1u);
        // After the stop's first report the supervisor reports nothing of its own.
        const std::vector<SERVICE_STATUS> reports = status.Reports();
        bool stopping = false;
        for (const SERVICE_STATUS& s : reports) {
            if (s.dwCurrentState == SERVICE_STOP_PENDING && s.dwWaitHint == 3000) stopping = true;
            if (stopping) EXPECT_NE(s.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
            if (stopping) EXPECT_NE(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
        }
    }
}

// A console shutdown that comes between the registrations and the service's first
// report: its stop reports stop pending and stopped, and no start-pending or
// running report follows; nothing is launched and the service ends.
namespace {
SERVICE_STATUS_HANDLE WINAPI RegisterThenShutDown(LPCSTR name, LPHANDLER_FUNCTION handler) {
    const SERVICE_STATUS_HANDLE handle = runtimetest::scm::RegisterServiceCtrlHandlerA(name, handler);
    runtimetest::Concurrent console([] { runtime::ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT); });
    console.Wait();
    return handle;
}
}  // namespace

TEST_F(RuntimeInProcess, AConsoleShutdownBeforeTheFirstReportLeavesNoStartPendingAfterIt) {
    bed_.Script({"ready=0"});
    win::Api.RegisterServiceCtrlHandlerA = RegisterThenShutDown;
    ServiceThread service;
    ASSERT_TRUE(service.Join());
    EXPECT_TRUE(service.Ends());
    EXPECT_EQ(service.ExitCode(), 0u);
    const std::vector<SERVICE_STATUS> reports = status_.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(reports[1].dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    ::Sleep(500);
    EXPECT_EQ(fixture::CountStandinRecord(bed_.Gateway(), "start"), 0u);
    EXPECT_EQ(CountContaining(bed_.Log(), "Creating process"), 0u);
}

// With the clock stopped, the sends take no time at all and the pass limit alone
// ends the stop of a gateway that ignores the request, however loaded the machine:
// 302 requests, 301 stop-pending reports of the passes with wait hint 500 and
// rising checkpoints, then the termination.
namespace {
DWORD WINAPI StoppedClock() { return 1000; }
}  // namespace

TEST_F(RuntimeInProcess, ThePassLimitTerminatesAGatewayThatIgnoresTheRequest) {
    bed_.Script({"close=ignore"});
    ServiceThread service;
    ASSERT_TRUE(status_.WaitForReport(SERVICE_RUNNING)) << Dump(bed_.Log());
    win::Api.GetTickCount = StoppedClock;
    const size_t before = status_.Count();
    // The handler's thirty seconds (ControlService's time-out) may pass on a
    // loaded machine: the answer is not what is looked at here.
    SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(service.Join());
    EXPECT_TRUE(bed_.GatewaysEnded());

    const std::vector<SERVICE_STATUS> all = status_.Reports();
    const std::vector<SERVICE_STATUS> reports(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(reports.size(), 303u);
    EXPECT_EQ(reports.front().dwWaitHint, 3000u);
    for (size_t i = 1; i < 302; ++i) {
        EXPECT_EQ(reports[i].dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
        EXPECT_EQ(reports[i].dwWaitHint, 500u);
        EXPECT_EQ(reports[i].dwCheckPoint, reports[i - 1].dwCheckPoint + 1);
    }
    EXPECT_EQ(reports.back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    const std::vector<std::string> log = bed_.Log();
    EXPECT_EQ(CountEqual(log, "Sending message to user mode application"), 302u);
    EXPECT_EQ(CountEqual(log, "Terminate process of user mode application"), 1u);
    EXPECT_EQ(fixture::CountStandinRecord(bed_.Gateway(), "msg 1793"), 302u);
}

std::string DumpEnds(const std::vector<ProcessEnd>& ends) {
    std::string text = "process ends:";
    for (const ProcessEnd& end : ends) {
        text += " " + std::to_string(end.code) +
                (end.threadId == runtimetest::scm::ServiceThreadId() ? " (service thread)" : " (other)");
    }
    return text;
}

// After a stop by control the service thread leaves the end to the main thread
// and returns: the dispatcher returns there after the accepted stopped report, its
// answer to the stop sent, and the process ends with 0. The watch over the
// service thread, disarmed by that end, neither logs nor ends the process when
// the thread then ends.
TEST_F(RuntimeInProcess, AfterAStopByControlTheMainThreadEndsTheProcessAndTheWatchStaysSilent) {
    bed_.Script({"ready=0"});
    ServiceThread service;
    ASSERT_TRUE(status_.WaitForReport(SERVICE_RUNNING)) << Dump(bed_.Log());
    EXPECT_EQ(SendControl(SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(service.Join()) << Dump(bed_.Log());
    ASSERT_TRUE(runtime::WaitForServiceThreadWatch(10000));
    EXPECT_TRUE(runtimetest::scm::DispatcherReturned());
    const std::vector<ProcessEnd> ends = runtimetest::ProcessEnds();
    ASSERT_EQ(ends.size(), 1u) << DumpEnds(ends);
    EXPECT_EQ(ends[0].code, 0u);
    EXPECT_EQ(ends[0].threadId, service.MainThreadId());
    EXPECT_EQ(CountEqual(bed_.Log(), "Service thread ended unexpectedly"), 0u) << Dump(bed_.Log());
}

namespace {
SERVICE_STATUS_HANDLE WINAPI NoStatusHandle(LPCSTR, LPHANDLER_FUNCTION) {
    ::SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
}
HANDLE WINAPI NoWakeEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
}  // namespace

// An own-process service's process ends with its service: after an early failure
// the service thread ends it at once (the dispatcher need not return, and no
// hand-over comes for the main thread), with 0 as for any stopped service, or with
// the error when the wake event could not be made.
TEST_F(RuntimeInProcess, AnEarlyFailureEndsTheProcessAtOnceWithItsCode) {
    struct Case {
        const char* what;
        void (*arrange)(StatusCapture&);
        DWORD code;
    };
    const Case cases[] = {
        {"no status handle", [](StatusCapture&) { win::Api.RegisterServiceCtrlHandlerA = NoStatusHandle; }, 0},
        {"first report refused", [](StatusCapture& status) { status.Refuse(true); }, 0},
        {"no wake event", [](StatusCapture&) { win::Api.CreateEventA = NoWakeEvent; }, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusCapture status;
        c.arrange(status);
        const DWORD start = ::GetTickCount();
        ServiceThread service;
        ASSERT_TRUE(service.Join(10000));
        EXPECT_LT(::GetTickCount() - start, 5000u);
        ASSERT_TRUE(runtime::WaitForServiceThreadWatch(10000));
        const std::vector<ProcessEnd> ended = runtimetest::ProcessEnds();
        ASSERT_EQ(ended.size(), 1u) << DumpEnds(ended) << "\n" << Dump(bed_.Log());
        EXPECT_EQ(ended[0].code, c.code);
        EXPECT_TRUE(service.EndedByServiceThread());
        EXPECT_EQ(CountEqual(bed_.Log(), "Service thread ended unexpectedly"), 0u);
    }
}

namespace {
// The three calls that tie a gateway to the service process; one of them is
// refused (with an error of its own) a number of times, and the calls that
// reach the system are counted.
enum class JobCall { Create, Limit, Assign };
JobCall refusedCall = JobCall::Create;
DWORD refusedError = 0;
std::atomic<int> refusalsLeft{0};
std::atomic<int> assignments{0};
bool Refused(JobCall call) {
    if (call != refusedCall || refusalsLeft <= 0) return false;
    --refusalsLeft;
    ::SetLastError(refusedError);
    return true;
}
HANDLE WINAPI RefusableCreateJob(LPSECURITY_ATTRIBUTES attributes, LPCSTR name) {
    return Refused(JobCall::Create) ? nullptr : ::CreateJobObjectA(attributes, name);
}
BOOL WINAPI RefusableSetJobLimit(HANDLE job, JOBOBJECTINFOCLASS type, LPVOID information, DWORD size) {
    return Refused(JobCall::Limit) ? FALSE : ::SetInformationJobObject(job, type, information, size);
}
BOOL WINAPI RefusableAssign(HANDLE job, HANDLE process) {
    ++assignments;
    return Refused(JobCall::Assign) ? FALSE : ::AssignProcessToJobObject(job, process);
}
}  // namespace

// A gateway that cannot be tied to the service process (no job, a job without its
// kill-on-close limit, or no place in the job) runs untied, and that goes to the
// event log as a warning, with the failed call's error, as well as to the debug
// log. The relaunch tries again and is tied; a job without its limit is never used,
// for the first launch nor for the relaunch.
TEST_F(RuntimeInProcess, AGatewayLeftOutsideTheJobRunsAndTheEventLogWarnsOfIt) {
    const struct Case {
        const char* what;
        JobCall call;
        DWORD error;
        int assignments;  // tries to put a gateway in the job, the second launch's included
    } cases[] = {
        {"no job", JobCall::Create, ERROR_NOT_ENOUGH_MEMORY, 1},
        {"no limit", JobCall::Limit, ERROR_INVALID_PARAMETER, 1},
        {"no place in the job", JobCall::Assign, ERROR_ACCESS_DENIED, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusCapture status;
        fixture::EventCapture events;
        const size_t logBefore = bed_.Log().size();
        // Each case begins without a job, as the service process does.
        runtime::CloseApplicationJob();
        win::Api.CreateJobObjectA = RefusableCreateJob;
        win::Api.SetInformationJobObject = RefusableSetJobLimit;
        win::Api.AssignProcessToJobObject = RefusableAssign;
        refusedCall = c.call;
        refusedError = c.error;
        refusalsLeft = 1;
        assignments = 0;
        bed_.Script({"ready=0 exit=300:986", "ready=0"});

        ServiceThread service;
        // The relaunch's running report: both launches are behind, the second one
        // with the job made then (a job kept without its limit would take both).
        ASSERT_TRUE(runtimetest::PollUntil([&] { return CountState(status.Reports(), SERVICE_RUNNING) == 2; }))
            << Dump(bed_.Log());
        EXPECT_EQ(fixture::CountStandinRecord(bed_.Gateway(), "start"), 2u);
        EXPECT_EQ(assignments, c.assignments);
        const std::vector<std::string> all = bed_.Log();
        const std::vector<std::string> log(all.begin() + static_cast<std::ptrdiff_t>(logBefore), all.end());
        const std::string warning = "Unable to tie application to service process: " + diag::DescribeError(c.error);
        EXPECT_EQ(CountEqual(log, warning), 1u) << Dump(log);
        EXPECT_EQ(CountContaining(log, "Unable to tie application"), 1u) << Dump(log);
        size_t warnings = 0;
        for (const fixture::CapturedEvent& e : events.events()) {
            warnings += e.type == EVENTLOG_WARNING_TYPE && e.text == warning ? 1 : 0;
        }
        EXPECT_EQ(warnings, 1u);
        EXPECT_EQ(SendControl(SERVICE_CONTROL_STOP), 0u);
        ASSERT_TRUE(service.Join());
        EXPECT_TRUE(bed_.GatewaysEnded());
        EXPECT_EQ(assignments, c.assignments);
    }
}

namespace {
DWORD failingError = 0;
BOOL WINAPI FailingQuery(HANDLE, LPDWORD) {
    ::SetLastError(failingError);
    return FALSE;
}
BOOL WINAPI ThrowingQuery(HANDLE, LPDWORD) { throw std::runtime_error("query failed"); }
}  // namespace

// While the exit status cannot be read the supervisor watches on; a stop then ends
// at its first check, as if the gateway had ended, without terminating it.
TEST_F(RuntimeInProcess, AnUnreadableExitStatusKeepsTheServiceRunningAndEndsAStopAtOnce) {
    fixture::EventCapture events;
    bed_.Script({"close=ignore"});
    ServiceThread service;
    ASSERT_TRUE(status_.WaitForReport(SERVICE_RUNNING)) << Dump(bed_.Log());
    const size_t reportsBefore = status_.Count();

    WatchHandleUses();
    failingError = ERROR_ACCESS_DENIED;
    win::Api.GetExitCodeProcess = FailingQuery;
    const std::string failure = "Unable to get process exit code [00000005][ERROR_ACCESS_DENIED]";
    ASSERT_TRUE(runtimetest::PollUntil([&] { return CountEqual(bed_.Log(), failure) >= 2; }));
    EXPECT_FALSE(service.Finished());
    EXPECT_EQ(status_.Count(), reportsBefore);

    EXPECT_EQ(SendControl(SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(service.Join());
    EXPECT_EQ(service.ExitCode(), 0u);
    EXPECT_EQ(CountHandleUses(HandleUse::Terminate), 0u);
    const std::vector<std::string> log = bed_.Log();
    SCOPED_TRACE(Dump(log));
    const size_t stop = FindLine(log, "Stop service command received");
    ASSERT_LT(stop, log.size());
    EXPECT_EQ(CountEqual(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(stop), log.end()),
                         "Sending message to user mode application"),
              1u);
    EXPECT_EQ(status_.Reports().back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    bool reported = false;
    for (const fixture::CapturedEvent& e : events.events()) reported |= e.text == failure;
    EXPECT_TRUE(reported);
    // Not terminated: the gateway still runs until the test ends it.
    EXPECT_FALSE(bed_.GatewaysEnded(0));
}

TEST_F(RuntimeInProcess, AnExceptionInTheSupervisorEndsTheServiceWith1064WithoutAReport) {
    bed_.Script({"ready=0"});
    ServiceThread service;
    ASSERT_TRUE(status_.WaitForReport(SERVICE_RUNNING)) << Dump(bed_.Log());
    const size_t reportsBefore = status_.Count();
    win::Api.GetExitCodeProcess = ThrowingQuery;
    ::SetEvent(runtime::SupervisorWakeEvent);
    ASSERT_TRUE(service.Join());
    EXPECT_TRUE(service.Ends());
    EXPECT_EQ(service.ExitCode(), static_cast<DWORD>(ERROR_EXCEPTION_IN_SERVICE));
    EXPECT_EQ(status_.Count(), reportsBefore);
    EXPECT_EQ(runtime::SupervisorWakeEvent, nullptr);
    runtime::CloseChildProcessHandle();
}

// The launch itself refuses once a stop has begun, whether the stop has made its
// first report only or has already moved the state to Stopping.
TEST_F(RuntimeInProcess, TheLaunchIsRefusedOnceAStopHasBegun) {
    bed_.Script({"ready=0"});
    runtime::SupervisorWakeEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (int stage = 0; stage < 2; ++stage) {
        SCOPED_TRACE(stage == 0 ? "stop entered" : "state Stopping");
        runtime::ResetApplicationState();
        ASSERT_TRUE(runtime::EnterStopSequence());
        if (stage == 1) runtime::BeginStopping();
        std::string commandLine = runtime::ApplicationCommandLine(bed_.Folder(), "gw.exe");
        STARTUPINFOA startupInfo;
        const runtime::LaunchOutcome outcome = runtime::StartUserModeApplication(
            commandLine, NORMAL_PRIORITY_CLASS, runtime::ChildProcessInfo, startupInfo);
        EXPECT_EQ(outcome.result, runtime::LaunchResult::Refused);
        EXPECT_EQ(runtime::ChildProcessInfo.hProcess, nullptr);
        // The supervisor, too, returns at once without a report of its own.
        EXPECT_EQ(runtime::RunSupervisor(), 0u);
        runtime::LeaveStopSequence();
    }
    EXPECT_EQ(status_.Count(), 0u);
    ::Sleep(500);
    EXPECT_EQ(fixture::CountStandinRecord(bed_.Gateway(), "start"), 0u);
    EXPECT_EQ(CountContaining(bed_.Log(), "Creating process"), 0u);
    ::CloseHandle(runtime::SupervisorWakeEvent);
    runtime::SupervisorWakeEvent = nullptr;
}

// Without logging, the exit code line goes nowhere, while the decisions still reach
// the event log; with logging, the exit code line is an event-log entry as well.
TEST_F(RuntimeInProcess, DecisionsReachTheEventLogAndTheExitCodeLineOnlyWithLogging) {
    for (bool logging : {false, true}) {
        SCOPED_TRACE(logging ? "logging on" : "logging off");
        StatusCapture status;
        fixture::EventCapture events;
        app::ProgramSettings.LogEnabled = logging;
        bed_.Script({"ready=0 exit=300:986", "ready=0 exit=300:985"});
        ServiceThread service;
        ASSERT_TRUE(service.Join());
        EXPECT_TRUE(service.Ends());
        EXPECT_EQ(service.ExitCode(), 985u);
        const SERVICE_STATUS last = status.Reports().back();
        EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
        EXPECT_EQ(last.dwWin32ExitCode, 1066u);
        EXPECT_EQ(last.dwServiceSpecificExitCode, 985u);
        EXPECT_EQ(last.dwWaitHint, 500u);

        std::vector<std::string> information;
        for (const fixture::CapturedEvent& e : events.events()) {
            EXPECT_EQ(e.type, EVENTLOG_INFORMATION_TYPE) << e.text;
            EXPECT_EQ(e.source, "ORVEN Modbus Gateway service");
            information.push_back(e.text);
        }
        std::vector<std::string> expected;
        if (logging) expected.push_back("Process exit code: 986");
        expected.push_back("Restarting application");
        if (logging) expected.push_back("Process exit code: 985");
        expected.push_back("Terminating application");
        EXPECT_EQ(information, expected);
    }
}

// The ten-second fallback: a gateway that never answers 999 (and here stops
// answering at all, so that queries time out), or has no window, is reported
// running on the first handshake pass after ten seconds; until then every pass
// reports start pending.
class Fallback : public RuntimeInProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(Fallback, ReportsRunningAfterTenSecondsWithoutAReadyReply) {
    bed_.Script({GetParam()});
    ServiceThread service;
    ASSERT_TRUE(status_.WaitForReport(SERVICE_RUNNING, 60000)) << Dump(bed_.Log());
    const std::vector<std::string> log = bed_.Log();
    SCOPED_TRACE(Dump(log));
    const size_t running = FindLine(log, "Report service status: 4");
    ASSERT_LT(running, log.size());
    EXPECT_EQ(CountContaining(log, "SendMessageTimeout: 999"), 0u);
    // The pass that reported running began more than ten seconds after the wait.
    size_t tick = running;
    while (tick > 0 && log[tick].rfind("SubTick: ", 0) != 0) --tick;
    EXPECT_GT(std::stol(log[tick].substr(9)), 10000);
    size_t earlier = tick - 1;
    while (earlier > 0 && log[earlier].rfind("SubTick: ", 0) != 0) --earlier;
    EXPECT_LE(std::stol(log[earlier].substr(9)), 10000 + 1000);

    // A start-pending report on every pass (about every 100 ms, or after each timed
    // out query), each one checkpoint higher.
    const std::vector<SERVICE_STATUS> reports = status_.Reports();
    size_t pending = 0;
    for (size_t i = 1; i < reports.size() && reports[i].dwCurrentState == SERVICE_START_PENDING; ++i) {
        EXPECT_EQ(reports[i].dwCheckPoint, reports[i - 1].dwCheckPoint + 1);
        EXPECT_EQ(reports[i].dwWaitHint, 3000u);
        ++pending;
    }
    const bool withoutWindow = std::string(GetParam()) == "window=no";
    EXPECT_GE(pending, withoutWindow ? 20u : 5u);
    if (withoutWindow) {
        EXPECT_EQ(CountContaining(log, "SendMessageTimeout"), 0u);
        EXPECT_EQ(CountContaining(log, "Win found: "), 0u);
    } else {
        EXPECT_GE(CountEqual(log, "SendMessageTimeout: 0"), 1u);
        EXPECT_GE(CountEqual(log, "SendMessageTimeout error: 1460"), 1u);
    }
    // Ended here, so that the stop at the end of the test need not wait for it.
    bed_.EndGateways();
}

INSTANTIATE_TEST_SUITE_P(Gateway, Fallback, ::testing::Values("ready=never hang=4000", "window=no"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "NeverReadyThenHung" : "WithoutWindow");
                         });

namespace {
HANDLE WINAPI NoEventForTheService(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
}  // namespace

// A stopped report that the service control manager refuses leaves the service
// stop pending as the manager sees it, and the dispatcher, which returns only
// once the service has stopped as the manager sees it, never returns: the
// service thread ends the process itself, with the service's exit code, and says
// so in the event log. After a stop by control; after the gateway's end with 0
// when a stop control comes in just before the supervisor's own stop reports
// (the control finds the service ending and makes no report); and after an
// early failure.
TEST_F(RuntimeInProcess, ARefusedStoppedReportEndsTheProcessWithTheServicesExitCode) {
    enum class Way { StopControl, StopMeetsCleanEnd, NoWakeEvent };
    const struct Case {
        const char* what;
        Way way;
        const char* script;
        DWORD code;
    } cases[] = {
        {"stop by control", Way::StopControl, "ready=0", 0},
        {"a stop meets the gateway's clean end", Way::StopMeetsCleanEnd, "exitready=0", 0},
        {"no wake event", Way::NoWakeEvent, "ready=0", ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusCapture status;
        fixture::EventCapture events;
        const size_t logBefore = bed_.Log().size();
        bed_.Script({c.script});
        runtimetest::scm::RefuseReportsOf(SERVICE_STOPPED, ERROR_INVALID_HANDLE);
        if (c.way == Way::NoWakeEvent) win::Api.CreateEventA = NoEventForTheService;
        std::atomic<DWORD> stopAnswer{0xFFFFFFFF};
        if (c.way == Way::StopMeetsCleanEnd) {
            // The supervisor's final stop-pending report (wait hint 500) follows its
            // claim to the end; the stop comes in before the manager takes it.
            runtimetest::scm::OnEachReport([&](const SERVICE_STATUS& s) {
                if (s.dwCurrentState == SERVICE_STOP_PENDING && s.dwWaitHint == 500 && stopAnswer == 0xFFFFFFFF) {
                    stopAnswer = SendControl(SERVICE_CONTROL_STOP);
                }
            });
        }
        ServiceThread service;
        if (c.way == Way::StopControl) {
            ASSERT_TRUE(status.WaitForReport(SERVICE_RUNNING)) << Dump(bed_.Log());
            EXPECT_EQ(SendControl(SERVICE_CONTROL_STOP), 0u);
        }
        ASSERT_TRUE(service.Join(30000)) << Dump(bed_.Log());
        if (c.way == Way::StopMeetsCleanEnd) EXPECT_EQ(stopAnswer, 0u);
        EXPECT_FALSE(runtimetest::scm::DispatcherReturned());
        const std::vector<ProcessEnd> ends = runtimetest::ProcessEnds();
        ASSERT_EQ(ends.size(), 1u) << DumpEnds(ends);
        EXPECT_EQ(ends[0].code, c.code);
        EXPECT_TRUE(service.EndedByServiceThread());

        const std::vector<runtimetest::scm::Report> reports = runtimetest::scm::Reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_FALSE(reports.back().accepted);
        EXPECT_EQ(CountState(status.Reports(), SERVICE_STOPPED), 1u);
        const std::string text =
            "Unable to report service stopped: ending service process with exit code " + std::to_string(c.code);
        const std::vector<std::string> all = bed_.Log();
        const std::vector<std::string> log(all.begin() + static_cast<std::ptrdiff_t>(logBefore), all.end());
        EXPECT_EQ(CountEqual(log, text), 1u) << Dump(log);
        EXPECT_GT(FindLine(log, text), FindLine(log, "Report service status: 1"));
        size_t entries = 0;
        for (const fixture::CapturedEvent& e : events.events()) {
            entries += e.type == EVENTLOG_ERROR_TYPE && e.text == text ? 1 : 0;
        }
        EXPECT_EQ(entries, 1u);
        EXPECT_TRUE(bed_.GatewaysEnded());
    }
}

namespace {
// A console shutdown run to its end from inside the service entry's creation of
// the wake event, which then fails.
HANDLE WINAPI ShutDownThenNoWakeEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
    runtimetest::Concurrent console([] { runtime::ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT); });
    console.Wait();
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
}  // namespace

// The service entry's early failures meet a console shutdown: one that has run
// its stop steps before the wake event could not be made, and one that comes as
// the entry, its first report refused, makes its own stopped report. Whichever
// begins first makes the stop reports and the other none: one stopped report, the
// last of all, no report after it, and the process ends after it.
TEST_F(RuntimeInProcess, AnEarlyFailureAndAConsoleShutdownMakeOneStoppedReportTheLast) {
    for (bool eventFails : {true, false}) {
        SCOPED_TRACE(eventFails ? "no wake event after the console's stop" : "first report refused");
        StatusCapture status;
        bed_.Script({"ready=0"});
        std::unique_ptr<Concurrent> console;
        std::atomic<bool> consoleReturned{false};
        if (eventFails) {
            win::Api.CreateEventA = ShutDownThenNoWakeEvent;
        } else {
            runtimetest::scm::RefuseReportsOf(SERVICE_START_PENDING, ERROR_INVALID_HANDLE);
            // At the entry's stopped report the console's event comes; the report
            // waits until its stop has begun, or has been turned away. (The hook
            // runs under the status lock; looking at the stop takes the lock that
            // comes before it, which no stop holds while it waits for a report.)
            runtimetest::scm::OnEachReport([&](const SERVICE_STATUS& s) {
                if (s.dwCurrentState != SERVICE_STOPPED || ::GetCurrentThreadId() != runtimetest::scm::ServiceThreadId() ||
                    console) {
                    return;
                }
                console.reset(new Concurrent([&] {
                    runtime::ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT);
                    consoleReturned = true;
                }));
                runtimetest::PollUntil([&] { return consoleReturned || runtime::StopUnderWay(); }, 10000);
            });
        }
        ServiceThread service;
        ASSERT_TRUE(service.Join(30000)) << Dump(bed_.Log());
        if (console) EXPECT_TRUE(console->Wait(30000));
        EXPECT_TRUE(runtimetest::scm::Breaches().empty());
        const std::vector<SERVICE_STATUS> accepted = runtimetest::scm::AcceptedReports();
        ASSERT_FALSE(accepted.empty());
        EXPECT_EQ(CountState(accepted, SERVICE_STOPPED), 1u);
        EXPECT_EQ(accepted.back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_EQ(CountState(status.Reports(), SERVICE_STOPPED), 1u);
        const std::vector<ProcessEnd> ends = runtimetest::ProcessEnds();
        ASSERT_EQ(ends.size(), 1u) << DumpEnds(ends);
        EXPECT_EQ(ends[0].code, 0u);
        EXPECT_EQ(fixture::CountStandinRecord(bed_.Gateway(), "start"), 0u);
    }
}

namespace {
// A top-level window of the gateway's class in this process, for as long as it
// lives: every look-up for the gateway's window meets it and logs the id it
// looks for.
class WindowOfTheClass {
public:
    WindowOfTheClass() {
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = ::DefWindowProcA;
        windowClass.hInstance = ::GetModuleHandleA(nullptr);
        windowClass.lpszClassName = runtime::ApplicationWindowClass;
        ::RegisterClassA(&windowClass);
        window_ = ::CreateWindowExA(0, runtime::ApplicationWindowClass, "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                    ::GetModuleHandleA(nullptr), nullptr);
    }
    ~WindowOfTheClass() {
        if (window_ != nullptr) ::DestroyWindow(window_);
    }
    WindowOfTheClass(const WindowOfTheClass&) = delete;
    WindowOfTheClass& operator=(const WindowOfTheClass&) = delete;
    bool made() const { return window_ != nullptr; }

private:
    HWND window_ = nullptr;
};
}  // namespace

// Windows may give the id of a process that has ended, once its last handle is
// closed, to another program at once. After the gateway's end, a log-off notice
// and a stop's window look-ups (here while the supervisor waits for the user's
// log-off) look for no window of that id.
TEST_F(RuntimeInProcess, NoWindowIsLookedUpByTheIdOfAGatewayThatHasEnded) {
    const fixture::WinlogonShellGuard shellBack;
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    ASSERT_NO_FATAL_FAILURE(runtimetest::SetShell(self));
    WindowOfTheClass window;
    ASSERT_TRUE(window.made());
    bed_.Script({"exitready=987"});
    ServiceThread service;
    ASSERT_TRUE(runtimetest::PollUntil([&] { return CountEqual(bed_.Log(), "Waiting for user log off") == 1; }))
        << Dump(bed_.Log());
    const std::vector<standin::RecordLine> record = fixture::ReadStandinRecord(bed_.Gateway());
    ASSERT_FALSE(record.empty());
    const std::string wanted = "(" + std::to_string(static_cast<int>(record.front().pid)) + "/";

    EXPECT_EQ(runtime::ConsoleCtrlHandler(CTRL_LOGOFF_EVENT), TRUE);
    EXPECT_EQ(SendControl(SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(service.Join());
    EXPECT_EQ(service.ExitCode(), 0u);

    const std::vector<std::string> log = bed_.Log();
    SCOPED_TRACE(Dump(log));
    const size_t ended = FindLine(log, "Known process exit code [987]");
    ASSERT_LT(ended, log.size());
    size_t before = 0, after = 0, looked = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].rfind("Win found: ", 0) != 0) continue;
        const bool byGatewayId = log[i].find(wanted) != std::string::npos;
        if (i < ended) {
            before += byGatewayId ? 1 : 0;
        } else {
            ++looked;
            after += byGatewayId ? 1 : 0;
        }
    }
    // The handshake looked for the gateway by its id; the log-off notice and the
    // stop's first pass looked again after its end.
    EXPECT_GE(before, 1u);
    EXPECT_GE(looked, 2u);
    EXPECT_EQ(after, 0u);
}
