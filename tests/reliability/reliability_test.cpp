// The reliability scenarios: the service program under Wine's service control
// manager with the stand-in gateway, driven for many relaunches, through faults of
// the gateway and its surroundings, and through a storm of start and stop commands
// from two admin processes at once. The test command runs short versions;
// scripts/soak.sh runs the long ones (ORVEN_SOAK_RELAUNCHES, ORVEN_STORM_CYCLES).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "fixture/fixture.h"
#include "fixture/standin.h"
#include "inprocess.h"
#include "probe.h"
#include "runtime/application.h"
#include "runtime/service_main.h"
#include "service_bed.h"

using reliability::NowMs;
using runtimetest::CountContaining;
using runtimetest::CountEqual;
using runtimetest::Dump;
using runtimetest::FindLine;
using runtimetest::kLong;
using runtimetest::Reports;
using runtimetest::ServiceBed;

namespace {

// What a stop of a gateway that does not close may take: 302 close requests, 50 ms
// apart, before the termination (about 18 s here when idle, 30 s with both cores
// busy), with room for a loaded machine.
constexpr double kStopBoundMs = 60000;
// The supervisor sees an end within its one-second poll; room for Wine.
constexpr DWORD kEndSeenMs = 10000;

// One scenario's service, removed completely at the end so that the next scenario
// of the same entry can install it again.
struct Bed {
    explicit Bed(const std::string& name, bool withGateway = true) : bed(new ServiceBed(name, withGateway)) {}
    ~Bed() {
        delete bed;
        EXPECT_TRUE(reliability::WaitUntilServiceGone("OrvenModbusGateway"));
    }
    ServiceBed* operator->() const { return bed; }
    ServiceBed& operator*() const { return *bed; }
    ServiceBed* bed;
};

// What a failed wait for the gateway shows: the service's state and what every
// gateway run recorded (with the data folder missing there is no log to dump).
std::string StateAndRecord(const ServiceBed& bed) {
    const SERVICE_STATUS status = bed.Query();
    std::string text = "service state " + std::to_string(status.dwCurrentState) + " (exit code " +
                       std::to_string(status.dwWin32ExitCode) + ", service-specific " +
                       std::to_string(status.dwServiceSpecificExitCode) + "); gateway record:";
    for (const standin::RecordLine& line : fixture::ReadStandinRecord(bed.Gateway())) text += "\n  " + line.text;
    return text;
}

// The ids of the gateway runs recorded so far, in order.
std::vector<DWORD> GatewayIds(const ServiceBed& bed) {
    std::vector<DWORD> ids;
    for (const standin::RecordLine& line : fixture::ReadStandinRecord(bed.Gateway())) {
        if (line.kind == standin::RecordLine::Kind::Start) ids.push_back(line.pid);
    }
    return ids;
}

// A stop whose control call may block for as long as the stop takes: it runs on a
// thread of its own; the time is from the control to the stopped state.
double TimedStop(ServiceBed& bed) {
    const double start = NowMs();
    std::thread stopper([&] { bed.Control(SERVICE_CONTROL_STOP); });
    const ::testing::AssertionResult stopped = bed.WaitForState(SERVICE_STOPPED, 180000);
    const double took = NowMs() - start;
    stopper.join();
    EXPECT_TRUE(stopped) << Dump(bed.Log());
    return took;
}

// The service's last report is its stopped report, made once; the process ended with 0.
void ExpectCleanStop(const ServiceBed& bed) {
    EXPECT_EQ(bed.WaitForProcessExit(), 0u);
    const std::vector<std::string> log = bed.Log();
    const std::vector<DWORD> reports = Reports(log);
    ASSERT_FALSE(reports.empty()) << Dump(log);
    EXPECT_EQ(reports.back(), static_cast<DWORD>(SERVICE_STOPPED)) << Dump(log);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), static_cast<DWORD>(SERVICE_STOPPED)), 1) << Dump(log);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Soak: relaunches through 986 in a row. Each one is launched once the previous
// gateway has ended, never alongside it; the service process neither gains
// handles nor memory run by run; no gateway outlives the service.

// Allowed drift of the service process between the end of the warm-up runs and the
// last run: a leak of one handle per relaunch shows within a few dozen runs. Wine's
// WaitForInputIdle leaves one handle behind in the caller on every call (Windows
// does not): what the platform leaks per launch is measured here first and allowed.
constexpr long kHandleDrift = 8;
constexpr long long kWorkingSetDrift = 4 * 1024 * 1024;

double PlatformHandlesPerLaunch() {
    const std::string gateway = fixture::PlaceStandin(fixture::MakeTestFolder("soak-calibration"), "gw.exe");
    const int launches = 4;
    DWORD before = 0;
    for (int i = -1; i < launches; ++i) {
        if (i == 0) before = reliability::OwnHandleCount();  // after one launch that sets things up
        fixture::StartedProcess started = fixture::StartProcess(gateway, " /service");
        ::WaitForInputIdle(started.process.get(), 20000);
        fixture::EndProcess(started);
    }
    return (static_cast<double>(reliability::OwnHandleCount()) - before) / launches;
}

TEST(Soak, RelaunchesThrough986KeepTheServiceProcessFlat) {
    const unsigned relaunches = reliability::CountFromEnvironment("ORVEN_SOAK_RELAUNCHES", 30);
    const unsigned warmUp = 5;
    const double platformLeak = std::max(0.0, PlatformHandlesPerLaunch());
    Bed bed("soak");
    std::vector<std::string> script(relaunches, "ready=0 exit=700:986");
    script.push_back("ready=0");
    bed->Script(script);
    bed->Install();
    bed->Start();
    win::UniqueKernelHandle service(reliability::OpenForUsage(bed->ServiceProcessId()));
    ASSERT_TRUE(service);

    std::vector<win::UniqueKernelHandle> gateways;
    std::vector<reliability::ProcessUsage> samples;
    size_t overlaps = 0;
    while (gateways.size() < relaunches + 1) {
        const size_t next = gateways.size() + 1;
        ASSERT_TRUE(fixture::WaitForStandinRecord(bed->Gateway(), "start", next, kLong))
            << "run " << next << " never started\n" << Dump(bed->Log());
        const std::vector<DWORD> ids = GatewayIds(*bed);
        // Launched only after the previous gateway had ended.
        if (!gateways.empty() && ::WaitForSingleObject(gateways.back().get(), 0) != WAIT_OBJECT_0) ++overlaps;
        gateways.emplace_back(::OpenProcess(SYNCHRONIZE, FALSE, ids[next - 1]));
        samples.push_back(reliability::Usage(service.get()));
        ASSERT_TRUE(samples.back().ok) << "cannot read the service process's handles and memory";
    }
    // The last run stays: once it is reported running, the stop is accepted.
    ASSERT_TRUE(runtimetest::PollUntil([&] {
        const std::vector<std::string> log = bed->Log();
        size_t lastLaunch = log.size();
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].rfind("Creating process: ", 0) == 0) lastLaunch = i;
        }
        return CountContaining(log, "Creating process: ") == relaunches + 1 &&
               FindLine(log, "Report service status: 4", lastLaunch) < log.size();
    })) << Dump(bed->Log());
    samples.push_back(reliability::Usage(service.get()));
    EXPECT_EQ(TimedStop(*bed) < kStopBoundMs, true);
    ExpectCleanStop(*bed);

    EXPECT_EQ(overlaps, 0u);
    for (const win::UniqueKernelHandle& gateway : gateways) {
        if (gateway) EXPECT_EQ(::WaitForSingleObject(gateway.get(), 10000), WAIT_OBJECT_0) << "a gateway outlived the service";
    }
    EXPECT_TRUE(reliability::ProcessesOf(bed->Gateway()).empty());
    const std::vector<std::string> log = bed->Log();
    EXPECT_EQ(CountContaining(log, "Creating process: "), relaunches + 1);
    EXPECT_EQ(CountEqual(log, "Restarting application"), relaunches);
    EXPECT_EQ(fixture::CountStandinRecord(bed->Gateway(), "start"), relaunches + 1);
    EXPECT_EQ(fixture::CountStandinRecord(bed->Gateway(), "exit 986"), relaunches);

    const reliability::ProcessUsage& settled = samples[std::min<size_t>(warmUp, samples.size() - 1)];
    const reliability::ProcessUsage& last = samples.back();
    const long runsCounted = static_cast<long>(samples.size() - 1 - std::min<size_t>(warmUp, samples.size() - 1));
    const long allowed = kHandleDrift + static_cast<long>(platformLeak * runsCounted + 0.5);
    std::printf("soak: %u relaunches; service process handles %lu -> %lu over the last %ld runs (first run %lu; "
                "allowed +%ld, of which the platform's idle wait %.2f a launch), working set %.1f -> %.1f MiB\n",
                relaunches, static_cast<unsigned long>(settled.handles), static_cast<unsigned long>(last.handles),
                runsCounted, static_cast<unsigned long>(samples.front().handles), allowed, platformLeak,
                settled.workingSet / 1048576.0, last.workingSet / 1048576.0);
    EXPECT_LE(static_cast<long>(last.handles) - static_cast<long>(settled.handles), allowed);
    EXPECT_LE(static_cast<long long>(last.workingSet) - static_cast<long long>(settled.workingSet), kWorkingSetDrift);
}

// ---------------------------------------------------------------------------------
// Faults of the gateway and its surroundings. Covered elsewhere, under the same
// service control manager: a crash with an access violation (runtime_svc_crash), a
// stop during the log-off wait (runtime_svc_logoff); in the process, with every use
// of the gateway's process handle watched: a console shutdown and a shutdown
// control at once (runtime_inproc, runtime_inproc_terminate).

// A gateway that stops handling messages: while it starts (after its window is up,
// before it is ready), while it runs, or in the middle of the close request. The
// service reports running after ten seconds without a ready reply, and a stop ends
// with its termination after about fifteen seconds.
struct HangCase {
    const char* name;
    const char* script;
    bool hangsBeforeReady;
};

class Hang : public ::testing::TestWithParam<HangCase> {};

TEST_P(Hang, AStopTerminatesTheGatewayWithinItsBound) {
    const HangCase& c = GetParam();
    Bed bed(std::string("hang-") + c.name);
    bed->Script({c.script});
    bed->Install();
    const double started = NowMs();
    bed->Start();
    ASSERT_TRUE(bed->WaitForState(SERVICE_RUNNING)) << Dump(bed->Log());
    const double toRunning = NowMs() - started;
    if (c.hangsBeforeReady) {
        EXPECT_GT(toRunning, 10000);
        EXPECT_LT(toRunning, 10000 + 20000 + 20000);  // the fallback, plus the idle wait's limit, plus room
        EXPECT_GE(CountEqual(bed->Log(), "SendMessageTimeout error: 1460"), 1u) << Dump(bed->Log());
        EXPECT_EQ(CountContaining(bed->Log(), "SendMessageTimeout: 999"), 0u);
    }
    ::Sleep(2500);  // a gateway that hangs while running has stopped pumping by now

    const double took = TimedStop(*bed);
    std::printf("%s: running after %.0f ms, stopped %.0f ms after the stop control\n", c.name, toRunning, took);
    EXPECT_LT(took, kStopBoundMs) << Dump(bed->Log());
    ExpectCleanStop(*bed);
    const std::vector<std::string> log = bed->Log();
    EXPECT_EQ(CountEqual(log, "Terminate process of user mode application"), 1u) << Dump(log);
    EXPECT_TRUE(reliability::ProcessesOf(bed->Gateway()).empty());
    EXPECT_EQ(fixture::CountStandinRecord(bed->Gateway(), "start"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Gateway, Hang,
                         ::testing::Values(HangCase{"StartingUp", "ready=never hang=1200", true},
                                           HangCase{"Running", "ready=0 hang=1500", false},
                                           HangCase{"Stopping", "ready=0 close=hang", false}),
                         [](const ::testing::TestParamInfo<HangCase>& info) { return std::string(info.param.name); });

// Killed from outside with a code of its own: an unknown code ends the service
// with that code, in stop pending, without a relaunch.
TEST(Faults, AGatewayKilledFromOutsideEndsTheServiceWithItsCode) {
    Bed bed("killed");
    bed->Script({"ready=0"});
    bed->Install();
    bed->Start();
    ASSERT_TRUE(bed->WaitForState(SERVICE_RUNNING)) << Dump(bed->Log());
    const std::vector<DWORD> ids = GatewayIds(*bed);
    ASSERT_EQ(ids.size(), 1u);
    win::UniqueKernelHandle gateway(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, ids[0]));
    ASSERT_TRUE(gateway);
    const double killed = NowMs();
    ASSERT_TRUE(::TerminateProcess(gateway.get(), 77));
    EXPECT_EQ(bed->WaitForProcessExit(), 77u) << Dump(bed->Log());
    EXPECT_LT(NowMs() - killed, kEndSeenMs);
    const SERVICE_STATUS status = bed->Query();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 77u);
    const std::vector<std::string> log = bed->Log();
    SCOPED_TRACE(Dump(log));
    const size_t unknown = FindLine(log, "Unknown process exit code [77]");
    ASSERT_LT(unknown, log.size());
    EXPECT_EQ(log[unknown + 1], "Process exit code: 77");
    EXPECT_EQ(Reports(log).back(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(CountContaining(log, "Creating process: "), 1u);
}

// The gateway's file goes while it runs; its next relaunch fails once, and the
// service ends with the launch's error.
TEST(Faults, AGatewayFileDeletedWhileItRunsEndsTheServiceAtTheNextLaunch) {
    Bed bed("deleted");
    bed->Script({"ready=0 exit=4000:986"});
    bed->Install();
    bed->Start();
    ASSERT_TRUE(fixture::WaitForStandinRecord(bed->Gateway(), "start"));
    // A running program's file cannot be deleted on Windows, but it can be moved
    // away, which leaves the path as empty; Wine may allow the deletion itself.
    if (!::DeleteFileA(bed->Gateway().c_str())) {
        const std::string away = fixture::MakeTestFolder("deleted-away") + "gone.exe";
        ASSERT_TRUE(::MoveFileExA(bed->Gateway().c_str(), away.c_str(), MOVEFILE_REPLACE_EXISTING))
            << ::GetLastError();
    }
    ASSERT_FALSE(fixture::FileExists(bed->Gateway()));
    EXPECT_EQ(bed->WaitForProcessExit(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << Dump(bed->Log());
    const SERVICE_STATUS status = bed->Query();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(status.dwServiceSpecificExitCode, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    const std::vector<std::string> log = bed->Log();
    SCOPED_TRACE(Dump(log));
    EXPECT_EQ(CountEqual(log, "Restarting application"), 1u);
    EXPECT_EQ(CountContaining(log, "Creating process: "), 2u);
    const size_t failed = FindLine(log, "Unable to start process: ");
    ASSERT_LT(failed, log.size());
    EXPECT_EQ(log[failed + 1], "Report service status: 3");
    EXPECT_EQ(failed + 2, log.size());
}

// Another process holds the debug log so that nobody else may open it: the lines
// of that time are lost, and the service neither stalls nor changes its course.
TEST(Faults, ADebugLogHeldByAnotherProcessLosesLinesButNotTheService) {
    Bed bed("held");
    bed->Script({"ready=0 exit=4000:986", "ready=0"});
    bed->Install();
    bed->Start();
    ASSERT_TRUE(bed->WaitForState(SERVICE_RUNNING)) << Dump(bed->Log());
    // The log's writer follows the calls: the running report's line is the last
    // one until the gateway ends.
    ASSERT_TRUE(bed->WaitForLog("Report service status: 4")) << Dump(bed->Log());
    const size_t linesBefore = bed->Log().size();
    win::UniqueKernelHandle held(
        ::CreateFileA(bed->LogPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    // The relaunch and its handshake happen while the log is held.
    ASSERT_TRUE(fixture::WaitForStandinRecord(bed->Gateway(), "msg 1795", 2, kLong)) << StateAndRecord(*bed);
    ASSERT_TRUE(bed->WaitForState(SERVICE_RUNNING));
    // Each request is handled in full, its lines lost, without waiting for the file.
    const double asked = NowMs();
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(bed->Control(SERVICE_CONTROL_INTERROGATE));
    EXPECT_LT(NowMs() - asked, 5000);
    const double took = TimedStop(*bed);
    EXPECT_LT(took, 10000);
    EXPECT_EQ(bed->WaitForProcessExit(), 0u);
    EXPECT_EQ(bed->Query().dwWin32ExitCode, 0u);
    held.reset();

    const std::vector<std::string> log = bed->Log();
    SCOPED_TRACE(Dump(log));
    EXPECT_EQ(log.size(), linesBefore);  // nothing got through, nothing was torn
    EXPECT_EQ(CountEqual(log, "Restarting application"), 0u);
    EXPECT_EQ(fixture::CountStandinRecord(bed->Gateway(), "start"), 2u);
    EXPECT_EQ(fixture::ReadStandinRecord(bed->Gateway()).back().text, "exit 0");
}

namespace {
// The service's log writer holds the folder (shared for everything but deleting)
// and the log file while it writes a batch, as anyone deleting the folder by hand
// meets too: a refusal for sharing is tried again until the batch is done.
void RemoveDataFolder() {
    const std::string folder = fixture::DataFolder();
    const double start = NowMs();
    for (;;) {
        fixture::EmptyFolder(folder);
        if (::RemoveDirectoryA(folder.c_str())) return;
        const DWORD error = ::GetLastError();
        const bool inUse = error == ERROR_SHARING_VIOLATION || error == ERROR_DIR_NOT_EMPTY;
        ASSERT_TRUE(inUse && NowMs() - start < 5000) << error;
        ::Sleep(10);
    }
}
bool DataFolderExists() {
    const DWORD attributes = ::GetFileAttributesA("C:\\ProgramData\\ORVEN Modbus Gateway");
    return attributes != INVALID_FILE_ATTRIBUTES;
}
}  // namespace

// The data folder missing when the service starts (logging stays off) or vanishing
// while it logs (every line is lost): the service runs, relaunches and stops as
// always, and the folder is not created.
TEST(Faults, AMissingDataFolderChangesNothingButTheLog) {
    for (bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "missing at the start" : "vanishing while it runs");
        Bed bed(atStart ? "nodata-start" : "nodata-running");
        bed->Script({"ready=0 exit=4000:986", "ready=0"});
        bed->Install();
        if (atStart) RemoveDataFolder();
        bed->Start();
        ASSERT_TRUE(bed->WaitForState(SERVICE_RUNNING));
        if (!atStart) {
            // The running report's line is the last before the gateway's end.
            ASSERT_TRUE(bed->WaitForLog("Report service status: 4")) << Dump(bed->Log());
            RemoveDataFolder();
        }
        ASSERT_FALSE(DataFolderExists());
        ASSERT_TRUE(fixture::WaitForStandinRecord(bed->Gateway(), "msg 1795", 2, kLong)) << StateAndRecord(*bed);
        ASSERT_TRUE(bed->WaitForState(SERVICE_RUNNING));
        EXPECT_LT(TimedStop(*bed), 10000);
        EXPECT_EQ(bed->WaitForProcessExit(), 0u);
        EXPECT_FALSE(DataFolderExists());
        EXPECT_EQ(fixture::CountStandinRecord(bed->Gateway(), "start"), 2u);
        EXPECT_EQ(fixture::ReadStandinRecord(bed->Gateway()).back().text, "exit 0");
    }
}

// The same gateway faults with the runtime inside this process, where every use of
// the gateway's process handle and every status report can be seen: the handle is
// closed once and never used after, and each report the log names was sent, in order.
struct InProcessCase {
    const char* name;
    const char* script;
    enum Action { Nothing, Kill, Stop } action;
    DWORD exitCode;  // the service's result
};

class InProcessFault : public ::testing::TestWithParam<InProcessCase> {};

TEST_P(InProcessFault, ClosesTheHandleOnceAndLosesNoReport) {
    const InProcessCase& c = GetParam();
    runtimetest::InProcessBed bed(std::string("inproc-") + c.name);
    runtimetest::StatusCapture status;
    bed.Script({c.script});
    runtimetest::WatchHandleUses();
    runtimetest::ServiceThread service;
    ASSERT_TRUE(status.WaitForReport(SERVICE_RUNNING)) << Dump(bed.Log());
    const HANDLE handle = runtime::ChildProcessInfo.hProcess;
    ASSERT_NE(handle, nullptr);
    double stopTook = 0;
    if (c.action == InProcessCase::Kill) {
        ::Sleep(300);
        win::UniqueKernelHandle gateway(::OpenProcess(PROCESS_TERMINATE, FALSE, runtime::ChildProcessId()));
        ASSERT_TRUE(gateway);
        ASSERT_TRUE(::TerminateProcess(gateway.get(), c.exitCode));
    } else if (c.action == InProcessCase::Stop) {
        ::Sleep(300);
        const double start = NowMs();
        EXPECT_EQ(runtimetest::SendControl(SERVICE_CONTROL_STOP), 0u);
        stopTook = NowMs() - start;
    }
    ASSERT_TRUE(service.Join(120000));
    EXPECT_TRUE(service.Ends());
    EXPECT_EQ(service.ExitCode(), c.exitCode);
    EXPECT_LT(stopTook, kStopBoundMs);
    runtimetest::ExpectClosedOnceAndUnusedAfter(handle);
    EXPECT_TRUE(bed.GatewaysEnded());

    std::vector<DWORD> sent;
    for (const SERVICE_STATUS& report : status.Reports()) sent.push_back(report.dwCurrentState);
    const std::vector<std::string> log = bed.Log();
    EXPECT_EQ(sent, Reports(log)) << Dump(log);
    const SERVICE_STATUS last = status.Reports().back();
    if (c.exitCode == 0) {
        EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_EQ(std::count(sent.begin(), sent.end(), static_cast<DWORD>(SERVICE_STOPPED)), 1);
    } else {
        EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
        EXPECT_EQ(last.dwServiceSpecificExitCode, c.exitCode);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), static_cast<DWORD>(SERVICE_STOPPED)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, InProcessFault,
    ::testing::Values(InProcessCase{"Killed", "ready=0", InProcessCase::Kill, 77},
                      InProcessCase{"Crashing", "ready=0 crash=1500", InProcessCase::Nothing, 0xC0000005u},
                      InProcessCase{"HangingInTheStop", "ready=0 close=hang", InProcessCase::Stop, 0}),
    [](const ::testing::TestParamInfo<InProcessCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// Start/stop storm: two admin processes at a time, one start and one stop after
// the other, from two threads. Each command ends (with 0, or 1 when the service
// was in the other direction's pending state); at the end a stop leaves the
// service stopped with nothing of it running.
TEST(Storm, StartAndStopFromTwoAdminProcessesAtOnce) {
    const unsigned cycles = reliability::CountFromEnvironment("ORVEN_STORM_CYCLES", 20);
    Bed bed("storm");
    bed->Script({"ready=0"});
    bed->Install();
    const std::string program = bed->Folder() + "OrvenModbusGwSrv.exe";

    std::atomic<unsigned> hung{0}, succeeded{0}, failed{0}, strange{0};
    auto storm = [&] {
        for (unsigned i = 0; i < cycles; ++i) {
            for (const char* command : {"/S", "/P"}) {
                const fixture::ProcessResult r = fixture::RunProgram(program, command, 120000);
                if (r.timedOut) {
                    ++hung;
                } else if (r.exitCode == 0) {
                    ++succeeded;
                } else if (r.exitCode == 1) {
                    ++failed;
                } else {
                    ++strange;
                }
            }
        }
    };
    std::thread first(storm), second(storm);
    first.join();
    second.join();
    std::printf("storm: %u cycles from two processes: %u commands completed, %u failed (other direction pending)\n",
                cycles, succeeded.load(), failed.load());
    EXPECT_EQ(hung.load(), 0u);
    EXPECT_EQ(strange.load(), 0u);
    EXPECT_GE(succeeded.load(), cycles);

    // A stop refused while the service starts is given again until the service stops.
    bool stopped = false;
    std::string lastOutput;
    for (int attempt = 0; attempt < 10 && !stopped; ++attempt) {
        const fixture::ProcessResult r = fixture::RunProgram(program, "/P", 120000);
        ASSERT_FALSE(r.timedOut);
        lastOutput = r.output + "(exit code " + std::to_string(r.exitCode) + ")";
        stopped = r.exitCode == 0 && bed->Query().dwCurrentState == SERVICE_STOPPED;
        if (!stopped) ::Sleep(1000);
    }
    EXPECT_TRUE(stopped) << "last /P: " << lastOutput << "\n" << Dump(bed->Log());
    EXPECT_TRUE(runtimetest::PollUntil([&] {
        return reliability::ProcessesOf(program).empty() && reliability::ProcessesOf(bed->Gateway()).empty();
    }, 30000)) << "something of the service still runs";
    EXPECT_EQ(bed->Query().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}
