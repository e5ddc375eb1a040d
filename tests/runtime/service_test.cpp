// The service program run by Wine's service control manager with the stand-in
// gateway: each scenario installs it, scripts the gateway, starts it and reads the
// service status, the debug log and the gateway's record. Each scenario has a Wine
// prefix of its own (see CMakeLists.txt), so they run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fixture/fixture.h"
#include "env/user_shell.h"
#include "fixture/standin.h"
#include "service_bed.h"
#include "stuck_log.h"

using runtimetest::CountContaining;
using runtimetest::CountEqual;
using runtimetest::Dump;
using runtimetest::FindLine;
using runtimetest::kLong;
using runtimetest::PollUntil;
using runtimetest::Reports;
using runtimetest::ServiceBed;
using runtimetest::SetShell;

namespace {

std::vector<std::string> Between(const std::vector<std::string>& lines, size_t from, size_t to) {
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                    lines.begin() + static_cast<std::ptrdiff_t>(to));
}

void ExpectStopPendingWithCode(const SERVICE_STATUS& status, DWORD code) {
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, code);
    EXPECT_EQ(status.dwWaitHint, 500u);
}

}  // namespace

// The foreign window is the stand-in's decoy: a process the gateway starts, so
// that its window is on the service's desktop wherever the service runs (since
// Windows Vista services run in session 0, which shares no desktop with a test),
// and first in the window order before the gateway answers any query.
TEST(Service, HandshakeSkipsAForeignWindowThenAStopClosesTheGateway) {
    ServiceBed bed("service run");
    // Not ready on the first query, however late it comes; ready on the second.
    bed.Script({"readyquery=2 decoy=yes"});
    bed.Install();
    bed.Start();

    // Starting: no control accepted, the first report's checkpoint counts on.
    SERVICE_STATUS starting = bed.Query();
    EXPECT_EQ(starting.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
    EXPECT_EQ(starting.dwControlsAccepted, 0u);
    EXPECT_GE(starting.dwCheckPoint, 2u);
    EXPECT_EQ(starting.dwWaitHint, 3000u);

    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING)) << Dump(bed.Log());
    SERVICE_STATUS running = bed.Query();
    EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(running.dwCheckPoint, 0u);
    EXPECT_EQ(running.dwWaitHint, 0u);
    EXPECT_EQ(running.dwWin32ExitCode, 0u);

    // Interrogate and a control without handling of its own re-report the state.
    SERVICE_STATUS answered = {};
    EXPECT_TRUE(bed.Control(SERVICE_CONTROL_INTERROGATE, &answered));
    EXPECT_EQ(answered.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(bed.Control(200, &answered));
    ASSERT_TRUE(bed.WaitForLog("Other service command received with code 200"));

    standin::RecordLine decoy;
    for (const standin::RecordLine& line : fixture::ReadStandinRecord(bed.Gateway())) {
        if (line.kind == standin::RecordLine::Kind::Decoy) decoy = line;
    }
    ASSERT_EQ(decoy.kind, standin::RecordLine::Kind::Decoy) << "the gateway started no decoy";
    win::UniqueKernelHandle decoyProcess(::OpenProcess(SYNCHRONIZE, FALSE, decoy.pid));

    DWORD stopError = 0;
    EXPECT_TRUE(bed.Control(SERVICE_CONTROL_STOP, nullptr, &stopError)) << "error " << stopError;
    ASSERT_TRUE(bed.WaitForState(SERVICE_STOPPED)) << Dump(bed.Log());
    SERVICE_STATUS stopped = bed.Query();
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    EXPECT_EQ(stopped.dwCheckPoint, 0u);
    EXPECT_EQ(bed.WaitForProcessExit(), 0u);
    EXPECT_TRUE(decoyProcess.valid() && ::WaitForSingleObject(decoyProcess.get(), kLong) == WAIT_OBJECT_0)
        << "the decoy outlived its gateway";

    const std::vector<std::string> log = bed.Log();
    SCOPED_TRACE(Dump(log));
    // Start pending is reported before the launch, with the quoted command line.
    const size_t launch = FindLine(log, "Creating process: ");
    ASSERT_LT(launch, log.size());
    EXPECT_EQ(log[launch], "Creating process: \"" + bed.Folder() + "OrvenModbusGw.exe\" /service");
    EXPECT_EQ(FindLine(log, "Report service status: 2"), launch - 1);

    // Wherever a search met the foreign window, it logged it with the decoy as its
    // owner and went on: to the gateway's window, or to the end of the list once
    // the gateway has closed its window. (The supervisor's lines may come in between
    // those of a search of the stop.)
    const std::string foreignLine = "Win found: " + decoy.window + " (";
    const std::string ownerPart = "/" + std::to_string(decoy.pid) + ")";
    for (size_t at = FindLine(log, foreignLine); at < log.size(); at = FindLine(log, foreignLine, at + 1)) {
        EXPECT_NE(log[at].find(ownerPart), std::string::npos) << log[at];
        const size_t next = FindLine(log, "Win found: ", at + 1);
        if (next < FindLine(log, "Searching win: ", at + 1)) {
            EXPECT_EQ(log[next].find(ownerPart), std::string::npos) << log[next];
        }
    }

    // Not ready at first, then ready: the running report follows the reply 999.
    const size_t ready = FindLine(log, "SendMessageTimeout: 999");
    ASSERT_LT(ready, log.size());
    EXPECT_LT(FindLine(log, "SendMessageTimeout: 0"), ready);
    EXPECT_EQ(CountEqual(log, "SendMessageTimeout: 0"), 1u);
    EXPECT_EQ(log[ready + 1], "Report service status: 4");
    EXPECT_EQ(FindLine(log, "Report service status: 4"), ready + 1);

    EXPECT_LT(FindLine(log, "Get service status service command received"), log.size());
    const size_t stop = FindLine(log, "Stop service command received");
    ASSERT_LT(stop, log.size());
    EXPECT_EQ(log[stop - 1], "Handler func 1");
    EXPECT_EQ(log[stop + 1], "Report service status: 3");
    const std::vector<std::string> stopLines = Between(log, stop, log.size());
    // The stop's first search: the foreign window first, skipped, then the gateway's
    // (the supervisor's lines may come in between).
    const size_t search = FindLine(stopLines, "Searching win: TfrmModbusGw");
    const size_t met = FindLine(stopLines, "Win found: ", search);
    const size_t next = FindLine(stopLines, "Win found: ", met + 1);
    ASSERT_LT(next, stopLines.size());
    EXPECT_EQ(stopLines[met].rfind(foreignLine, 0), 0u);
    EXPECT_NE(stopLines[met].find(ownerPart), std::string::npos);
    EXPECT_EQ(stopLines[next].find(ownerPart), std::string::npos);
    EXPECT_LT(next, FindLine(stopLines, "Sending message to user mode application"));
    EXPECT_GE(CountEqual(stopLines, "Sending message to user mode application"), 1u);
    EXPECT_EQ(CountContaining(stopLines, "Terminate process"), 0u);
    EXPECT_EQ(Reports(stopLines).back(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(CountEqual(log, "Report service status: 1"), 1u);

    // The gateway: started in the program's folder with " /service", asked until
    // ready, closed by the request.
    const std::vector<standin::RecordLine> record = fixture::ReadStandinRecord(bed.Gateway());
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(record[0].kind, standin::RecordLine::Kind::Start);
    EXPECT_EQ(record[0].commandLine, "\"" + bed.Folder() + "OrvenModbusGw.exe\" /service");
    EXPECT_EQ(record[0].currentFolder + "\\", bed.Folder());
    EXPECT_EQ(fixture::CountStandinRecord(bed.Gateway(), "msg 1795"), 2u);
    EXPECT_GE(fixture::CountStandinRecord(bed.Gateway(), "msg 1793"), 1u);
    EXPECT_EQ(record.back().text, "exit 0");
    EXPECT_EQ(fixture::CountStandinRecord(bed.Gateway(), "start"), 1u);
}

namespace {

// A stop of a gateway that does not close on the request: the stop terminates it
// after the pass limit (302 requests), or once the gateway has kept the requests
// waiting for fifteen seconds in all, whichever comes first.
struct TerminatingStop {
    std::vector<std::string> stopLines;  // the log from the stop's first line on
    size_t requests = 0;
    DWORD gatewayEndedMs = 0;  // from the stop control to the gateway's end
    DWORD stoppedMs = 0;       // from the stop control to the stopped state
};

// What the 302 passes of a stop may take: their pauses make fifteen seconds, and
// a request, an exit check and a report come with each; about 18 s here when idle,
// 30 s with both cores busy. An emulated machine (the 32-bit program's guest,
// under WOW64) runs a pass several times slower still. (Under WOW64 on Windows the
// 32-bit program runs at the machine's own speed.)
bool RunsEmulated() {
    BOOL wow64 = FALSE;
    return fixture::RunsUnderWine() && ::IsWow64Process(::GetCurrentProcess(), &wow64) != FALSE && wow64 != FALSE;
}
DWORD PassLimitBoundMs() { return RunsEmulated() ? 150000 : 60000; }

TerminatingStop StopAndExpectTermination(ServiceBed& bed, const std::function<void()>& whileStopping = {},
                                         DWORD maxEndedMs = PassLimitBoundMs()) {
    TerminatingStop result;
    const std::vector<standin::RecordLine> record = fixture::ReadStandinRecord(bed.Gateway());
    EXPECT_FALSE(record.empty());
    if (record.empty()) return result;
    win::UniqueKernelHandle gateway(::OpenProcess(SYNCHRONIZE, FALSE, record[0].pid));
    EXPECT_TRUE(gateway);
    if (!gateway) return result;

    const DWORD control = ::GetTickCount();
    // Wine's ControlService gives up waiting for the handler after ten seconds
    // (1053) and holds other requests meanwhile; the stop goes on regardless.
    std::thread stopper([&] { bed.Control(SERVICE_CONTROL_STOP); });
    if (whileStopping) whileStopping();
    EXPECT_EQ(::WaitForSingleObject(gateway.get(), 180000), WAIT_OBJECT_0);
    result.gatewayEndedMs = ::GetTickCount() - control;
    EXPECT_TRUE(bed.WaitForState(SERVICE_STOPPED)) << Dump(bed.Log());
    result.stoppedMs = ::GetTickCount() - control;
    stopper.join();
    EXPECT_EQ(bed.WaitForProcessExit(), 0u);
    // Fifteen seconds of pauses, or of sends, at least; then room for a loaded
    // machine.
    EXPECT_GE(result.gatewayEndedMs, 14000u);
    EXPECT_LE(result.gatewayEndedMs, maxEndedMs);

    const std::vector<std::string> log = bed.Log();
    const size_t stop = FindLine(log, "Stop service command received");
    EXPECT_LT(stop, log.size()) << Dump(log);
    if (stop >= log.size()) return result;
    result.stopLines = Between(log, stop, log.size());
    SCOPED_TRACE(Dump(result.stopLines));
    // Requests up to the limit; a stop-pending report for each pass but the last,
    // after the handler's own; then the termination and one stopped report.
    result.requests = CountEqual(result.stopLines, "Sending message to user mode application");
    EXPECT_GE(result.requests, 1u);
    EXPECT_LE(result.requests, 302u);
    const std::vector<DWORD> reports = Reports(result.stopLines);
    EXPECT_EQ(reports.size(), result.requests + 1);
    EXPECT_EQ(CountEqual(result.stopLines, "Report service status: 1"), 1u);
    EXPECT_EQ(reports.empty() ? 0u : reports.back(), static_cast<DWORD>(SERVICE_STOPPED));
    const size_t terminate = FindLine(result.stopLines, "Terminate process of user mode application");
    EXPECT_LT(terminate, result.stopLines.size());
    EXPECT_EQ(CountEqual(result.stopLines, "Terminate process of user mode application"), 1u);
    EXPECT_LT(terminate, FindLine(result.stopLines, "Report service status: 1"));
    // Terminated, not ended on its own.
    for (const standin::RecordLine& line : fixture::ReadStandinRecord(bed.Gateway())) {
        EXPECT_NE(line.kind, standin::RecordLine::Kind::Exit) << line.text;
    }
    return result;
}

}  // namespace

TEST(Service, StopTerminatesAGatewayThatIgnoresTheCloseRequestAfterAboutFifteenSeconds) {
    ServiceBed bed("ignoring");
    bed.Script({"close=ignore"});
    bed.Install();
    bed.Start();
    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING)) << Dump(bed.Log());

    const TerminatingStop stop = StopAndExpectTermination(
        bed,
        [&] {
            // While it waits (about fifteen seconds): stop pending with wait hint
            // 500 and a rising checkpoint. Read from the service control manager,
            // not from the log, whose writer may lag behind on a loaded machine.
            SERVICE_STATUS first = {}, later = {};
            ASSERT_TRUE(PollUntil([&] {
                first = bed.Query();
                return first.dwCurrentState == SERVICE_STOPPED ||
                       (first.dwCurrentState == SERVICE_STOP_PENDING && first.dwWaitHint == 500);
            })) << "state " << first.dwCurrentState << ", wait hint " << first.dwWaitHint;
            ASSERT_EQ(first.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING)) << Dump(bed.Log());
            PollUntil([&] {
                later = bed.Query();
                return later.dwCurrentState != SERVICE_STOP_PENDING || later.dwCheckPoint > first.dwCheckPoint;
            });
            EXPECT_EQ(later.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
            EXPECT_EQ(later.dwWaitHint, 500u);
            EXPECT_GT(later.dwCheckPoint, first.dwCheckPoint);
        });
    // The request is sent again on every pass, and every one reached the gateway.
    EXPECT_EQ(fixture::CountStandinRecord(bed.Gateway(), "msg 1793"), stop.requests);
    if (RunsEmulated()) {
        // Each send costs the emulated machine enough that its fifteen seconds of
        // sends may come before the pass limit.
        EXPECT_GE(stop.requests, 10u);
        return;
    }
    // The pauses do not count against the fifteen seconds, however long the
    // timer makes them: the pass limit ends the stop, 302 requests and 301
    // stop-pending reports between the first request and the termination.
    EXPECT_EQ(stop.requests, 302u);
    const size_t first = FindLine(stop.stopLines, "Sending message to user mode application");
    const size_t terminate = FindLine(stop.stopLines, "Terminate process of user mode application");
    ASSERT_LT(terminate, stop.stopLines.size());
    EXPECT_EQ(CountEqual(Between(stop.stopLines, first, terminate), "Report service status: 3"), 301u);
}

// A gateway that handles every request but takes 900 ms over each: its fifteen
// seconds over the requests end the stop after 17 requests at most, about 16 s.
TEST(Service, StopTerminatesAGatewayThatTakesLongOverEachRequestWithinItsTime) {
    ServiceBed bed("slow");
    bed.Script({"close=ignore closesleep=900"});
    bed.Install();
    bed.Start();
    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING)) << Dump(bed.Log());

    const TerminatingStop stop = StopAndExpectTermination(bed);
    EXPECT_LE(stop.stoppedMs, 20000u);
    EXPECT_GE(stop.requests, 14u);
    EXPECT_LE(stop.requests, 17u);
    EXPECT_EQ(fixture::CountStandinRecord(bed.Gateway(), "msg 1793"), stop.requests);
}

TEST(Service, StopTerminatesAGatewayThatNoLongerHandlesMessages) {
    ServiceBed bed("hung");
    bed.Script({"hang=1500"});
    bed.Install();
    bed.Start();
    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING)) << Dump(bed.Log());
    ::Sleep(2500);  // the gateway has stopped pumping messages by now

    StopAndExpectTermination(bed);
    EXPECT_EQ(fixture::CountStandinRecord(bed.Gateway(), "msg 1793"), 0u);
}

TEST(Service, RelaunchesOnEveryRestartCodeThenAStopClosesTheGateway) {
    ServiceBed bed("relaunch");
    bed.Script({"ready=500 exit=3000:986", "exit=3000:986", "exit=3000:986", "ready=500"});
    bed.Install();
    bed.Start();
    ASSERT_TRUE(fixture::WaitForStandinRecord(bed.Gateway(), "start", 4));
    ASSERT_TRUE(bed.WaitForLog("Report service status: 4", 4)) << Dump(bed.Log());
    // The line is written just before the report goes to the service control
    // manager, which refuses a stop while it still sees the start pending (Wine
    // answers 1052, Windows 1061).
    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING)) << Dump(bed.Log());
    DWORD error = 0;
    const bool stopAccepted = bed.Control(SERVICE_CONTROL_STOP, nullptr, &error);
    ASSERT_TRUE(bed.WaitForState(SERVICE_STOPPED))
        << "ControlService " << (stopAccepted ? std::string("accepted the stop") : "error " + std::to_string(error))
        << "\n" << Dump(bed.Log());
    EXPECT_TRUE(stopAccepted) << "ControlService error " << error << " although the service stopped";
    EXPECT_EQ(bed.WaitForProcessExit(), 0u);

    const std::vector<std::string> log = bed.Log();
    SCOPED_TRACE(Dump(log));
    EXPECT_EQ(CountContaining(log, "Creating process: "), 4u);
    EXPECT_EQ(CountEqual(log, "Known process exit code [986]"), 3u);
    EXPECT_EQ(CountEqual(log, "Process exit code: 986"), 3u);
    EXPECT_EQ(CountEqual(log, "Restarting application"), 3u);
    // Each run: running, then after its end a relaunch that starts pending again.
    size_t at = 0;
    for (int run = 0; run < 3; ++run) {
        const size_t up = FindLine(log, "Report service status: 4", at);
        const size_t restart = FindLine(log, "Restarting application", up);
        const size_t launch = FindLine(log, "Creating process: ", restart);
        ASSERT_LT(launch, log.size()) << "run " << run + 1;
        EXPECT_EQ(log[launch - 1], "Restarting application");
        EXPECT_EQ(log[launch + 2], "Report service status: 2");
        at = launch;
    }
    EXPECT_LT(FindLine(log, "Stop service command received", at), log.size());
    EXPECT_EQ(Reports(log).back(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(fixture::CountStandinRecord(bed.Gateway(), "start"), 4u);
    EXPECT_EQ(fixture::CountStandinRecord(bed.Gateway(), "exit 986"), 3u);
    EXPECT_EQ(fixture::ReadStandinRecord(bed.Gateway()).back().text, "exit 0");
}

TEST(Service, CleanEndOfTheGatewayStopsTheService) {
    ServiceBed bed("clean");
    bed.Script({"exit=1500:0"});
    bed.Install();
    bed.Start();
    ASSERT_TRUE(bed.WaitForState(SERVICE_STOPPED)) << Dump(bed.Log());
    const SERVICE_STATUS stopped = bed.Query();
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
    EXPECT_EQ(stopped.dwCheckPoint, 0u);
    EXPECT_EQ(bed.WaitForProcessExit(), 0u);
    const std::vector<std::string> log = bed.Log();
    SCOPED_TRACE(Dump(log));
    const size_t exit = FindLine(log, "Process exit code: 0");
    ASSERT_LT(exit, log.size());
    // Stop pending (wait hint 500), then stopped, and nothing after.
    const std::vector<std::string> expected = {"Process exit code: 0", "Report service status: 3",
                                               "Report service status: 1"};
    EXPECT_EQ(Between(log, exit, log.size()), expected);
}

TEST(Service, TerminateCodeEndsTheServiceInStopPendingWithThatCode) {
    ServiceBed bed("terminate");
    bed.Script({"exit=1500:985"});
    bed.Install();
    bed.Start();
    EXPECT_EQ(bed.WaitForProcessExit(), 985u) << Dump(bed.Log());
    ExpectStopPendingWithCode(bed.Query(), 985);
    const std::vector<std::string> log = bed.Log();
    SCOPED_TRACE(Dump(log));
    const size_t known = FindLine(log, "Known process exit code [985]");
    ASSERT_LT(known, log.size());
    EXPECT_EQ(log[known + 1], "Process exit code: 985");
    EXPECT_EQ(log[known + 2], "Terminating application");
    EXPECT_EQ(log[known + 3], "Report service status: 3");
    EXPECT_EQ(known + 4, log.size());
    EXPECT_EQ(CountContaining(log, "Creating process: "), 1u);
}

TEST(Service, UnknownCodeOfACrashEndsTheServiceWithThatCode) {
    ServiceBed bed("crash");
    bed.Script({"crash=1500"});
    bed.Install();
    bed.Start();
    EXPECT_EQ(bed.WaitForProcessExit(), 0xC0000005u) << Dump(bed.Log());
    ExpectStopPendingWithCode(bed.Query(), 0xC0000005u);
    const std::vector<std::string> log = bed.Log();
    SCOPED_TRACE(Dump(log));
    const size_t unknown = FindLine(log, "Unknown process exit code [-1073741819]");
    ASSERT_LT(unknown, log.size());
    EXPECT_EQ(log[unknown + 1], "Process exit code: 3221225477");
    EXPECT_EQ(log[unknown + 2], "Report service status: 3");
    EXPECT_EQ(CountContaining(log, "Creating process: "), 1u);
}

// The gateway must not outlive a service process that ends without seeing it end
// (killed from outside here): it would keep its serial ports from the next start.
TEST(Service, GatewayEndsWithAServiceProcessKilledFromOutside) {
    ServiceBed bed("orphan");
    bed.Script({"close=ignore"});
    bed.Install();
    bed.Start();
    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING)) << Dump(bed.Log());
    const std::vector<standin::RecordLine> record = fixture::ReadStandinRecord(bed.Gateway());
    ASSERT_FALSE(record.empty());
    win::UniqueKernelHandle gateway(::OpenProcess(SYNCHRONIZE, FALSE, record[0].pid));
    ASSERT_TRUE(gateway);
    win::UniqueKernelHandle service(::OpenProcess(PROCESS_TERMINATE, FALSE, bed.ServiceProcessId()));
    ASSERT_TRUE(service);
    ASSERT_TRUE(::TerminateProcess(service.get(), 1));
    EXPECT_EQ(bed.WaitForProcessExit(), 1u);
    EXPECT_EQ(::WaitForSingleObject(gateway.get(), 30000), WAIT_OBJECT_0);
}


// The restart-after-log-off code waits while the user's shell runs (this test
// program stands in for it), relaunches once it has gone, and a stop ends the wait.
TEST(Service, LogoffWaitRelaunchesOnceTheShellHasGoneAndAStopEndsIt) {
    const fixture::WinlogonShellGuard shellBack;
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    ASSERT_NO_FATAL_FAILURE(SetShell(self));
    ASSERT_TRUE(env::IsShellRunning());

    ServiceBed bed("logoff");
    // Each gateway asks for the log-off wait once its handshake is done (the
    // relaunched one's brings the running report, without which no stop is
    // accepted), however slow the machine.
    bed.Script({"exitready=987", "exitready=987", "ready=0"});
    bed.Install();
    bed.Start();
    ASSERT_TRUE(bed.WaitForLog("Waiting for user log off")) << Dump(bed.Log());
    ::Sleep(2000);
    EXPECT_EQ(fixture::CountStandinRecord(bed.Gateway(), "start"), 1u);
    EXPECT_EQ(bed.Query().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

    // The shell goes: the gateway is launched again.
    ASSERT_NO_FATAL_FAILURE(SetShell("C:\\nowhere\\noshell.exe"));
    ASSERT_TRUE(fixture::WaitForStandinRecord(bed.Gateway(), "start", 2));
    ASSERT_NO_FATAL_FAILURE(SetShell(self));
    ASSERT_TRUE(bed.WaitForLog("Waiting for user log off", 2)) << Dump(bed.Log());
    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING));

    // A stop during the second wait: no relaunch, the stop's reports end the service.
    ASSERT_TRUE(bed.Control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(bed.WaitForState(SERVICE_STOPPED)) << Dump(bed.Log());
    EXPECT_EQ(bed.WaitForProcessExit(), 0u);

    const std::vector<std::string> log = bed.Log();
    SCOPED_TRACE(Dump(log));
    EXPECT_EQ(CountEqual(log, "Known process exit code [987]"), 2u);
    EXPECT_EQ(CountEqual(log, "Restarting application"), 1u);
    EXPECT_EQ(CountContaining(log, "Creating process: "), 2u);
    const size_t wait = FindLine(log, "Waiting for user log off", FindLine(log, "Restarting application"));
    ASSERT_LT(wait, log.size());
    const std::vector<std::string> tail = Between(log, wait + 1, log.size());
    const std::vector<std::string> expected = {"Handler func 1",
                                               "Stop service command received",
                                               "Report service status: 3",
                                               "Searching win: TfrmModbusGw",
                                               "Unable to find user mode application",
                                               "Report service status: 1"};
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(fixture::CountStandinRecord(bed.Gateway(), "start"), 2u);
}

// (The service is the program built with a held start, stuck_log_program.cpp: it
// waits after its first start-pending report until StartServiceA has returned.
// Wine's service control manager judges a start by the state it finds when it
// first wakes; a service that is already stop pending by then fails the start
// with 1053, and Wine ends its process.)
TEST(Service, MissingGatewayEndsTheServiceWithTheLaunchErrorAfterOneAttempt) {
    win::UniqueKernelHandle startGate(::CreateEventA(nullptr, TRUE, FALSE, runtimetest::kStartGateName));
    ASSERT_TRUE(startGate) << "CreateEventA failed: " << ::GetLastError();
    ServiceBed bed("missing", false, runtimetest::StuckLogProgram());
    bed.Install();
    bed.Start();
    EXPECT_EQ(bed.Query().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
    ::SetEvent(startGate.get());
    EXPECT_EQ(bed.WaitForProcessExit(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << Dump(bed.Log());
    ExpectStopPendingWithCode(bed.Query(), ERROR_FILE_NOT_FOUND);
    const std::vector<std::string> log = bed.Log();
    SCOPED_TRACE(Dump(log));
    EXPECT_EQ(CountContaining(log, "Creating process: "), 1u);
    const size_t failed = FindLine(log, "Unable to start process: ");
    ASSERT_LT(failed, log.size());
    EXPECT_GT(log[failed].size(), std::string("Unable to start process: ").size());
    EXPECT_EQ(log[failed + 1], "Report service status: 3");
}

namespace {
// Keeps both processors busy from this process, beside the service, for as long
// as it lives: the service's threads then wait their turn at every step.
class BusyThreads {
public:
    BusyThreads() {
        for (std::thread& t : threads_) t = std::thread([this] {
            volatile unsigned long long spin = 0;
            while (!done_) ++spin;
        });
    }
    ~BusyThreads() {
        done_ = true;
        for (std::thread& t : threads_) t.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread threads_[2];
};
}  // namespace

// Stop after stop under load: the caller of every stop that happened, the
// program's own /P or ControlService directly, sees it succeed (the process
// must not end before the dispatcher has answered), and the process ends with 0.
// (Under Wine alone the answer can go with the process: the bed accepts that
// only for a stopped service whose process ended with 0.)
TEST(Service, EveryStopUnderLoadIsAnsweredAndEndsTheProcessWithZero) {
    ServiceBed bed("stops");
    bed.Install();
    const std::string program = bed.Folder() + "OrvenModbusGwSrv.exe";
    BusyThreads busy;
    constexpr int kRounds = 24;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bed.Start();
        ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING)) << Dump(bed.Log());
        if (round % 2 == 0) {
            DWORD error = 0;
            EXPECT_TRUE(bed.Control(SERVICE_CONTROL_STOP, nullptr, &error)) << "error " << error;
        } else {
            const fixture::ProcessResult result = fixture::RunProgram(program, "/P", kLong);
            if (!bed.StopCommandAnswerLost(result)) {
                EXPECT_EQ(result.exitCode, 0u) << result.output;
                EXPECT_NE(result.output.find("Completed"), std::string::npos) << result.output;
            }
        }
        EXPECT_EQ(bed.WaitForProcessExit(), 0u);
        const SERVICE_STATUS status = bed.Query();
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED))
            << "exit code " << status.dwWin32ExitCode << ", service-specific " << status.dwServiceSpecificExitCode;
        if (::testing::Test::HasFailure()) break;
    }
}
