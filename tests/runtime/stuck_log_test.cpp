// A debug log whose file does not open (a local user holds up the open, as an
// opportunistic lock whose break is never acknowledged would): the service still
// starts, relaunches and stops within its usual bounds, the process ends within
// the bound it gives the log's writer, and the lines that waited arrive in the
// order of the calls once the file opens again. The service is the program built
// with the held open (stuck_log_program.cpp), run by Wine's service control manager.
#include <gtest/gtest.h>

#include "diag/debug_log.h"
#include "fixture/fixture.h"
#include "fixture/standin.h"
#include "service_bed.h"
#include "stuck_log.h"

using runtimetest::CountEqual;
using runtimetest::Dump;
using runtimetest::FindLine;
using runtimetest::Reports;
using runtimetest::ServiceBed;
using runtimetest::StuckLogProgram;

namespace {

// Shut at first: the log's opens wait until Open().
class Gate {
public:
    Gate() : event_(::CreateEventA(nullptr, TRUE, FALSE, runtimetest::kStuckLogGateName)) {}
    ~Gate() { Open(); }
    bool valid() const { return event_.valid(); }
    void Open() { ::SetEvent(event_.get()); }
    void Shut() { ::ResetEvent(event_.get()); }

private:
    win::UniqueKernelHandle event_;
};

// Room for a loaded machine above the times the service takes here (start and
// relaunch well under a second, a stop a fraction of one), far below what a
// wait for the file would cost: for ever.
constexpr DWORD kStepBound = 10000;
// The end: the writer's bounded moment, plus room.
constexpr DWORD kEndBound = diag::DebugLogFlushMs + 3000;

}  // namespace

TEST(StuckLog, TheServiceStartsRelaunchesAndStopsInTimeAndTheLinesFollowInOrder) {
    Gate gate;
    ASSERT_TRUE(gate.valid());
    ServiceBed bed("stuck log", true, StuckLogProgram());
    bed.Script({"ready=0 exit=2000:986", "ready=0"});
    bed.Install();

    DWORD since = ::GetTickCount();
    bed.Start();
    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING, kStepBound)) << "no running report while the log is stuck";
    EXPECT_LT(::GetTickCount() - since, kStepBound);
    // The gateway asks for a relaunch two seconds after its start.
    ASSERT_TRUE(fixture::WaitForStandinRecord(bed.Gateway(), "exit 986", 1, kStepBound));
    since = ::GetTickCount();
    ASSERT_TRUE(fixture::WaitForStandinRecord(bed.Gateway(), "start", 2, kStepBound)) << "no relaunch";
    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING, kStepBound)) << "no running report after the relaunch";
    EXPECT_LT(::GetTickCount() - since, kStepBound);
    // Nothing has reached the file: the writer really is stuck.
    EXPECT_TRUE(bed.Log().empty()) << Dump(bed.Log());

    // The file opens again: what waited arrives, in the order of the calls.
    gate.Open();
    ASSERT_TRUE(bed.WaitForLog("Report service status: 4", 2, kStepBound)) << Dump(bed.Log());
    {
        const std::vector<std::string> log = bed.Log();
        SCOPED_TRACE(Dump(log));
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], "User mode application: OrvenModbusGw.exe");
        EXPECT_EQ(log[1], "Execute service application");
        const size_t firstLaunch = FindLine(log, "Creating process: ");
        const size_t up = FindLine(log, "Report service status: 4");
        const size_t restart = FindLine(log, "Restarting application", up);
        const size_t relaunch = FindLine(log, "Creating process: ", restart);
        const size_t upAgain = FindLine(log, "Report service status: 4", relaunch);
        EXPECT_EQ(log[firstLaunch - 1], "Report service status: 2");
        EXPECT_LT(firstLaunch, up);
        EXPECT_EQ(log[relaunch - 1], "Restarting application");
        EXPECT_EQ(log[relaunch + 2], "Report service status: 2");
        EXPECT_LT(upAgain, log.size());
        // Every report of the start and the relaunch, none lost or moved: start
        // pending until running, twice.
        const std::vector<DWORD> reports = Reports(log);
        ASSERT_FALSE(reports.empty());
        size_t running = 0;
        for (size_t i = 0; i < reports.size(); ++i) {
            if (reports[i] == SERVICE_RUNNING) {
                ++running;
                continue;
            }
            EXPECT_EQ(reports[i], DWORD(SERVICE_START_PENDING)) << "report " << i;
            if (i > 0 && reports[i - 1] == SERVICE_RUNNING) {
                EXPECT_EQ(running, 1u) << "start pending again only for the relaunch";
            }
        }
        EXPECT_EQ(running, 2u);
        EXPECT_EQ(CountEqual(log, std::string(diag::LostLinesText) + "0"), 0u);
        EXPECT_EQ(FindLine(log, diag::LostLinesText), log.size()) << "no line was dropped";
    }

    // Stuck again for the stop: the control is answered, the stopped report made,
    // and the process ends after at most the writer's moment.
    const size_t before = bed.Log().size();
    gate.Shut();
    since = ::GetTickCount();
    DWORD error = 0;
    EXPECT_TRUE(bed.Control(SERVICE_CONTROL_STOP, nullptr, &error)) << "ControlService error " << error;
    ASSERT_TRUE(bed.WaitForState(SERVICE_STOPPED, kStepBound));
    EXPECT_LT(::GetTickCount() - since, kStepBound);
    since = ::GetTickCount();
    EXPECT_EQ(bed.WaitForProcessExit(kEndBound), 0u) << "the process did not end within the writer's moment";
    EXPECT_LT(::GetTickCount() - since, kEndBound);
    // The stop's lines went with the process.
    EXPECT_EQ(bed.Log().size(), before) << Dump(bed.Log());
    EXPECT_EQ(fixture::ReadStandinRecord(bed.Gateway()).back().text, "exit 0");
}

// A slow log file at the stop: the process ends only once the stop's lines, the
// stopped report's included, are in the file.
TEST(StuckLog, TheStopsLinesAreWrittenBeforeTheServiceProcessEnds) {
    win::UniqueKernelHandle slow(::CreateEventA(nullptr, TRUE, FALSE, runtimetest::kSlowLogName));
    ASSERT_TRUE(slow);
    ServiceBed bed("slow log", true, StuckLogProgram());
    bed.Script({"ready=0"});
    bed.Install();
    bed.Start();
    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING, kStepBound));
    ASSERT_TRUE(bed.WaitForLog("Report service status: 4", 1, kStepBound)) << Dump(bed.Log());
    ::SetEvent(slow.get());
    DWORD error = 0;
    EXPECT_TRUE(bed.Control(SERVICE_CONTROL_STOP, nullptr, &error)) << "ControlService error " << error;
    ASSERT_TRUE(bed.WaitForState(SERVICE_STOPPED, kStepBound));
    EXPECT_EQ(bed.WaitForProcessExit(kEndBound), 0u);

    const std::vector<std::string> log = bed.Log();
    SCOPED_TRACE(Dump(log));
    const size_t stop = FindLine(log, "Stop service command received");
    ASSERT_LT(stop, log.size());
    EXPECT_EQ(log[stop - 1], "Handler func 1");
    EXPECT_EQ(log[stop + 1], "Report service status: 3");
    ASSERT_FALSE(Reports(log).empty());
    EXPECT_EQ(Reports(log).back(), DWORD(SERVICE_STOPPED));
    EXPECT_EQ(CountEqual(log, "Report service status: 1"), 1u);
}

// A fault that the crash reporter ends the process for: the writer gets the same
// moment first. (The fault comes on a thread sent to address 0 from outside; the
// file opens once the report is saved, so only that moment can write the lines.)
TEST(StuckLog, ACrashEndGivesTheWriterItsMomentToo) {
    Gate gate;
    ASSERT_TRUE(gate.valid());
    const std::string report = fixture::DataFolder() + "OrvenModbusGwSrv.exe.bugreport.txt";
    fixture::RemoveFile(report);
    ServiceBed bed("stuck log crash", true, StuckLogProgram());
    bed.Script({"ready=0"});
    bed.Install();
    bed.Start();
    ASSERT_TRUE(bed.WaitForState(SERVICE_RUNNING, kStepBound));
    EXPECT_TRUE(bed.Log().empty());
    win::UniqueKernelHandle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, bed.ServiceProcessId()));
    ASSERT_TRUE(process);
    win::UniqueKernelHandle thread(::CreateRemoteThread(process.get(), nullptr, 0, nullptr, nullptr, 0, nullptr));
    ASSERT_TRUE(thread);
    ASSERT_TRUE(runtimetest::PollUntil([&] { return fixture::FileExists(report); }, kStepBound)) << "no report";
    gate.Open();
    EXPECT_EQ(bed.WaitForProcessExit(kStepBound + kEndBound), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));

    const std::vector<std::string> log = bed.Log();
    SCOPED_TRACE(Dump(log));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "User mode application: OrvenModbusGw.exe");
    EXPECT_LT(FindLine(log, "Report service status: 4"), log.size());
    fixture::RemoveFile(report);
}

namespace {

// The program run from a command line as stuckSrv.exe, logging to its own log
// in the data folder; the usage switch only prints.
struct CommandLineRun {
    std::string program;
    std::string log;
    CommandLineRun() {
        const std::string folder = fixture::MakeTestFolder("stuck log cli");
        program = folder + "stuckSrv.exe";
        EXPECT_TRUE(fixture::CopyTo(StuckLogProgram(), program));
        log = fixture::DataFolder() + "stuckSrv.debug";
        fixture::WriteFileBytes(log, std::string());
    }
};

}  // namespace

// A command-line run's lines are all in the file once the process has ended, also
// when the writer was slow to open it; and a writer that never gets the file
// delays the end by no more than its bound.
TEST(StuckLog, ACommandLineRunEndsWithItsLinesWrittenOrWithinTheBound) {
    Gate gate;
    ASSERT_TRUE(gate.valid());
    CommandLineRun run;
    const auto printed = [](const std::string& output) { return !output.empty(); };
    {
        // The file opens once the usage text is out, that is while the process ends.
        fixture::StartedProgram program(run.program, "/?");
        ASSERT_TRUE(program.waitForOutput(printed, 60000));
        gate.Open();
        const fixture::ProcessResult result = program.wait(60000);
        EXPECT_EQ(result.exitCode, 0u);
        const std::vector<std::string> lines = fixture::SplitLines(fixture::ReadFileBytes(run.log));
        ASSERT_EQ(lines.size(), 2u) << fixture::ReadFileBytes(run.log);
        EXPECT_NE(lines[0].find(" User mode application: stuck.exe"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(" Execute service application"), std::string::npos) << lines[1];
    }
    {
        gate.Shut();
        fixture::WriteFileBytes(run.log, std::string());
        fixture::StartedProgram program(run.program, "/?");
        ASSERT_TRUE(program.waitForOutput(printed, 60000));
        const DWORD since = ::GetTickCount();
        const fixture::ProcessResult result = program.wait(kEndBound + 10000);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_LT(::GetTickCount() - since, kEndBound);
        EXPECT_EQ(fixture::ReadFileBytes(run.log), "");
    }
}
