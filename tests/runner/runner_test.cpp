// The native runner over a list of its own probe's entries (probe.cpp): whatever
// an entry does (fail, hang with a child, crash at its start, say nothing, match
// no test, skip, change the machine), the runner records it, ends what it left
// running, puts the machine back, goes on with the next entry and writes its
// reports; the entries after a bad one are judged as if it had not been there.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "fixture/fixture.h"
#include "fixture/machine_state.h"
#include "win/handle.h"

namespace {

std::string TestsFolder() {
    char self[MAX_PATH * 2] = {};
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    const std::string path = self;
    return path.substr(0, path.find_last_of('\\') + 1);
}

struct ListEntry {
    std::string name, filter;
    unsigned timeoutS;
    std::string settings, skips;
    bool changing;
};

// The list as the build writes it (tests/CMakeLists.txt), with the probe named by
// its full path and no "root" line.
std::string List(const std::vector<ListEntry>& entries) {
    std::string text;
    for (const ListEntry& e : entries) {
        text += e.name + "\t" + TestsFolder() + "runner_probe.exe\t" + e.filter + "\t" + std::to_string(e.timeoutS) +
                "\t0\t" + e.settings + "\t" + e.skips + "\t" + (e.changing ? "1" : "0") + "\n";
    }
    return text;
}

std::string RunnerArguments(const std::string& folder) {
    return "--list \"" + folder + "entries.txt\" --logs \"" + folder + "logs\" --junit \"" + folder +
           "junit.xml\" --summary \"" + folder + "summary.md\"";
}

// The verdict line of each entry: "[ PASS ] name (1.0 s)..." by name.
std::map<std::string, std::string> VerdictLines(const std::string& output) {
    std::map<std::string, std::string> lines;
    for (const std::string& line : fixture::SplitLines(output)) {
        if (line.compare(0, 9, "[ PASS ] ") != 0 && line.compare(0, 9, "[ SKIP ] ") != 0 &&
            line.compare(0, 9, "[ FAIL ] ") != 0) {
            continue;
        }
        const std::string::size_type end = line.find(" (", 9);
        if (end != std::string::npos) lines[line.substr(9, end - 9)] = line;
    }
    return lines;
}

std::vector<DWORD> ProcessIds(const std::string& path) {
    std::vector<DWORD> ids;
    for (const std::string& line : fixture::SplitLines(fixture::ReadFileBytes(path))) {
        if (!line.empty()) ids.push_back(std::strtoul(line.c_str(), nullptr, 10));
    }
    return ids;
}

// Whether the process has ended (or is gone), waiting up to timeoutMs.
bool Ended(DWORD id, DWORD timeoutMs) {
    win::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, id));
    return !process || ::WaitForSingleObject(process.get(), timeoutMs) == WAIT_OBJECT_0;
}

// A JUnit file as an XML parser reads it: Python's under Wine, PowerShell's on Windows.
std::string ParserVerdict(const std::string& path) {
    if (fixture::RunsUnderWine()) {
        char prefix[MAX_PATH] = {};
        if (::GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof prefix) == 0) return "no WINEPREFIX to find the file by";
        std::string unixPath = std::string(prefix) + "/drive_c" + path.substr(2);
        for (char& c : unixPath) c = c == '\\' ? '/' : c;
        return fixture::UnixCommandOutput("python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1]); "
                                          "print(sys.argv[2])' '" + unixPath + "' parsed 2>&1");
    }
    return fixture::RunProgram("powershell.exe", "-NoProfile -Command \"[xml](Get-Content -Raw '" + path +
                                                     "') | Out-Null; 'parsed'\"")
        .output;
}

}  // namespace

TEST(Runner, EveryEntryIsRecordedAndNoneHarmsTheEntriesAfterIt) {
    const std::string folder = fixture::MakeTestFolder("runner");
    const std::string pids = folder + "pids.txt";
    fixture::RemoveFile(pids);
    const machine::State before = machine::Capture();
    fixture::WriteFileBytes(
        folder + "entries.txt",
        List({
            {"pass", "Probe.Passes", 600, "", "", false},
            {"fail", "Probe.Fails", 600, "", "", false},
            // Time enough to start the probe and its child on a loaded machine.
            {"hang", "Probe.HangsWithAChild", 20, "ORVEN_PROBE_PIDS=" + pids, "", false},
            {"after_hang", "Probe.Passes", 600, "", "", false},
            {"crash", "Probe.Passes", 600, "ORVEN_PROBE=crash", "", false},
            {"after_crash", "Probe.Passes", 600, "", "", false},
            {"zero", "Probe.NoSuchTest", 600, "", "", false},
            {"silent", "Probe.Passes", 600, "ORVEN_PROBE=silent", "", false},
            {"leaves", "Probe.LeavesTheMachineChanged", 600, "", "", false},
            {"after_leaves", "Probe.Passes", 600, "", "", false},
            {"skip_allowed", "Probe.Skips", 600, "", "any=Probe.Skip*", false},
            {"skip_elsewhere", "Probe.Skips", 600, "", fixture::RunsUnderWine() ? "windows=Probe.*" : "wine=Probe.*", false},
            {"skip_other", "Probe.Passes:Probe.Skips", 600, "", "any=Probe.Pass*", false},
            {"mixed", "Probe.Passes:Probe.Skips", 600, "", "any=Probe.Fails:Probe.Skips", false},
            {"changing", "Probe.Passes", 600, "", "", true},
        }));

    const fixture::ProcessResult run = fixture::RunProgram(TestsFolder() + "orven_runner.exe", RunnerArguments(folder), 600000);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    const std::map<std::string, std::string> lines = VerdictLines(run.output);
    struct Expected {
        const char* entry;
        const char* verdict;
        std::vector<const char*> texts;  // in its verdict line
    };
    const std::vector<Expected> expected = {
        {"pass", "PASS", {}},
        {"fail", "FAIL", {"exit code 1"}},
        {"hang", "FAIL", {"not finished after 20 s: its processes were ended", "left behind: event sources (ORVEN runner probe)",
                          "(put back)"}},
        {"after_hang", "PASS", {}},
        {"crash", "FAIL", {"exit code 0xC0000005", "no test report"}},
        {"after_crash", "PASS", {}},
        {"zero", "FAIL", {"no test matches its filter \"Probe.NoSuchTest\""}},
        {"silent", "FAIL", {"no test report"}},
        {"leaves", "FAIL", {"left behind: event sources (ORVEN runner probe)", "Winlogon shell", "(put back)"}},
        {"after_leaves", "PASS", {}},
        {"skip_allowed", "SKIP", {}},
        {"skip_elsewhere", "FAIL", {}},
        {"skip_other", "FAIL", {}},
        {"mixed", "PASS", {}},
        {"changing", "SKIP", {"not run: it changes the Winlogon shell"}},
    };
    EXPECT_EQ(lines.size(), expected.size()) << run.output;
    for (const Expected& e : expected) {
        auto line = lines.find(e.entry);
        ASSERT_NE(line, lines.end()) << e.entry << " has no verdict:\n" << run.output;
        EXPECT_EQ(line->second.compare(0, 6, std::string("[ ") + e.verdict), 0) << line->second;
        for (const char* text : e.texts) EXPECT_NE(line->second.find(text), std::string::npos) << text << " in: " << line->second;
        if (e.texts.empty() && std::string(e.verdict) != "FAIL") {
            EXPECT_EQ(line->second.find("): "), std::string::npos) << "no remark expected: " << line->second;
        }
    }
    // A skip its entry does not allow here fails that test, with the reason kept.
    EXPECT_NE(run.output.find("FAILED  Probe.Skips: skipped where its entry allows no skip on this system"),
              std::string::npos)
        << run.output;

    // The hung entry's program and its child are gone, and the machine is as it was.
    const std::vector<DWORD> hung = ProcessIds(pids);
    ASSERT_EQ(hung.size(), 2u) << "the hanging probe noted no child";
    for (DWORD id : hung) EXPECT_TRUE(Ended(id, 0)) << "process " << id << " of the hung entry still runs";
    EXPECT_EQ(machine::Differences(before, machine::Capture()), "");

    // The reports: each test with its verdict, every skip with its reason, in a
    // JUnit file an XML parser reads.
    const std::string junit = fixture::ReadFileBytes(folder + "junit.xml");
    EXPECT_NE(junit.find("<testcase classname=\"orven.mixed.Probe\" name=\"Skips\" time=\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("<skipped message=\"a skip with its reason\"/>"), std::string::npos) << junit;
    EXPECT_NE(junit.find("<testcase classname=\"orven.hang\" name=\"(entry)\""), std::string::npos) << junit;
    EXPECT_NE(ParserVerdict(folder + "junit.xml").find("parsed"), std::string::npos);
    const std::string summary = fixture::ReadFileBytes(folder + "summary.md");
    EXPECT_NE(summary.find("5 passed, 2 skipped, 8 failed of 15 entries"), std::string::npos) << summary;
    EXPECT_NE(summary.find("- mixed: `Probe.Skips`: a skip with its reason"), std::string::npos) << summary;
    EXPECT_NE(summary.find("- changing: not run: it changes the Winlogon shell"), std::string::npos) << summary;
}

// A run ended from outside, in the middle of an entry, leaves the report of the
// entries before it whole, and the entry's processes end with the runner.
TEST(Runner, ARunEndedFromOutsideLeavesAWholeReportAndNoProcess) {
    const std::string folder = fixture::MakeTestFolder("runner-ended");
    const std::string pids = folder + "pids.txt";
    fixture::RemoveFile(pids);
    fixture::WriteFileBytes(folder + "entries.txt",
                            List({
                                {"pass", "Probe.Passes", 600, "", "", false},
                                {"hang", "Probe.HangsWithAChild", 600, "ORVEN_PROBE_PIDS=" + pids, "", false},
                            }));
    fixture::StartedProgram runner(TestsFolder() + "orven_runner.exe", RunnerArguments(folder));
    ASSERT_TRUE(fixture::PollUntil([&] { return ProcessIds(pids).size() == 2; }, 120000)) << runner.output();
    runner.wait(0);  // ended, as a cancelled job ends it

    for (DWORD id : ProcessIds(pids)) EXPECT_TRUE(Ended(id, 30000)) << "process " << id << " outlived the runner";
    const std::string junit = fixture::ReadFileBytes(folder + "junit.xml");
    EXPECT_NE(junit.find("<testcase classname=\"orven.pass.Probe\" name=\"Passes\""), std::string::npos) << junit;
    EXPECT_EQ(junit.find("orven.hang"), std::string::npos) << junit;
    EXPECT_NE(ParserVerdict(folder + "junit.xml").find("parsed"), std::string::npos);
    EXPECT_NE(fixture::ReadFileBytes(folder + "summary.md").find("(1 not run yet)"), std::string::npos);
}

// The runner does not start on a machine where the program has left files: the
// tests would write over them.
TEST(Runner, RefusesAMachineWhoseDataFolderHoldsFiles) {
    const std::string folder = fixture::MakeTestFolder("runner-refused");
    fixture::WriteFileBytes(folder + "entries.txt", List({{"pass", "Probe.Passes", 600, "", "", false}}));
    const std::string data = fixture::DataFolder();
    fixture::WriteFileBytes(data + "OrvenModbusGwSrv.log", "a log of the real program\r\n");
    const fixture::ProcessResult run = fixture::RunProgram(TestsFolder() + "orven_runner.exe", RunnerArguments(folder));
    EXPECT_EQ(run.exitCode, 2u) << run.output;
    EXPECT_NE(run.output.find("the data folder " + data + " holds files (OrvenModbusGwSrv.log)"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("[ RUN  ]"), std::string::npos) << run.output;
    EXPECT_EQ(fixture::ReadFileBytes(data + "OrvenModbusGwSrv.log"), "a log of the real program\r\n");
}

// A test program does not run beside a data file whose bytes it could not put
// back: it would lose it.
TEST(MachineGuard, NoTestRunsBesideADataFileTooLargeToPutBack) {
    const std::string large = fixture::DataFolder() + "OrvenModbusGwSrv.log";
    {
        win::UniqueKernelHandle file(::CreateFileA(large.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(file);
        LARGE_INTEGER size = {};
        size.QuadPart = machine::kLargestSavedFile + 1;
        ASSERT_TRUE(::SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN) && ::SetEndOfFile(file.get()));
    }
    char self[MAX_PATH * 2] = {};
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    const fixture::ProcessResult run = fixture::RunProgram(self, "--gtest_filter=Runner.RefusesAMachineWhoseDataFolderHoldsFiles");
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    EXPECT_NE(run.output.find("holds files that the tests could not put back (larger than 32 MB, or unreadable): "
                              "OrvenModbusGwSrv.log"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("[       OK ]"), std::string::npos) << "a test ran: " << run.output;
    WIN32_FILE_ATTRIBUTE_DATA attributes = {};
    ASSERT_TRUE(::GetFileAttributesExA(large.c_str(), GetFileExInfoStandard, &attributes));
    EXPECT_EQ(attributes.nFileSizeLow, machine::kLargestSavedFile + 1);
}

// The system's sc.exe, when it cannot be read, is neither taken for absent (and
// deleted on the way back) nor written.
TEST(MachineState, AnUnreadableSystemFileIsNotTakenForAnAbsentOne) {
    if (!fixture::RunsUnderWine()) GTEST_SKIP() << "only under Wine does a test replace the system's sc.exe";
    char system[MAX_PATH] = {};
    ASSERT_GT(::GetSystemDirectoryA(system, sizeof system), 0u);
    const std::string sc = std::string(system) + "\\sc.exe";
    const std::string bytes = fixture::ReadFileBytes(sc);
    ASSERT_FALSE(bytes.empty());
    machine::State locked;
    {
        win::UniqueKernelHandle hold(::CreateFileA(sc.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(hold);
        locked = machine::Capture();
    }
    EXPECT_EQ(locked.systemFiles[sc].kind, machine::Item::kUnreadable);
    EXPECT_NE(machine::Restore(locked).find(sc), std::string::npos) << "what could not be read cannot be put back";
    EXPECT_EQ(fixture::ReadFileBytes(sc), bytes);
}
