// The program run as a command-line tool under Wine: usage, unknown parameters,
// exit codes, the first log lines and the service branch started from a console.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/command_line.h"
#include "app/settings.h"
#include "app/startup.h"
#include "diag/debug_log.h"
#include "fixture/fixture.h"

using fixture::RunProgram;
using fixture::SplitLines;

namespace {
// A copy of the program under another name, so that its log file is its own.
struct ProgramCopy : ::testing::Test {
    std::string exe;
    std::string log;
    void SetUp() override {
        std::string folder = fixture::MakeTestFolder("program copy");
        exe = folder + "cliSrv.exe";
        ASSERT_TRUE(fixture::CopyTo(fixture::ProgramPath(), exe));
        log = fixture::DataFolder() + "cliSrv.debug";
        fixture::RemoveFile(log);
    }
    void TearDown() override { fixture::RemoveFile(log); }
    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : SplitLines(fixture::ReadFileBytes(log))) {
            // "M/d/yyyy h:mm:ss tt text": the text follows the third blank.
            std::string::size_type p = 0;
            for (int i = 0; i < 3 && p != std::string::npos; ++i) p = line.find(' ', p + 1);
            texts.push_back(p == std::string::npos ? line : line.substr(p + 1));
        }
        return texts;
    }
};
}  // namespace

TEST(Program, UsageTextIsPrintedExactly) {
    fixture::ProcessResult r = RunProgram(fixture::ProgramPath(), "/?");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u);
    std::string expected =
        "----------------------------------------\r\n"
        "ORVEN Modbus Gateway service usage help\r\n"
        "----------------------------------------\r\n";
    for (const char* line : {" /I to install the service for manual startup",
                             " /A to install the service for automatic startup",
                             " /D to install the service to be installed as disabled",
                             " /S to start the installed service", " /P to stop the running service",
                             " /SS to start or restart the service",
                             " /II to install the interactive service for manual startup",
                             " /AI to install the interactive service for automatic startup",
                             " /DI to install the interactive service to be installed as disabled",
                             " /R to uninstall the service",
                             " /SY=XXXXX to add (Y=I) or remove (Y=R) a dependency to the service XXXXX",
                             " /CY=XXXXX to change a service XXXXX start type to Y (Y=I,A,D)", " /? This help"}) {
        expected += std::string("OrvenModbusGwSrv.exe") + line + "\r\n";
    }
    EXPECT_EQ(r.output, expected);
}

TEST(Program, UnknownParametersAreListedThenOneHint) {
    struct Case {
        std::string args;
        std::string output;
    } cases[] = {
        {"/x /Y", "Unknown parameter: /X\r\nUnknown parameter: /Y\r\nUse OrvenModbusGwSrv.exe /? to show short help\r\n"},
        {"/l", ""},
        {"/L /cA=", "Unknown parameter: /CA=\r\nUse OrvenModbusGwSrv.exe /? to show short help\r\n"},
        // Quoted, empty and non-ASCII arguments: quotes removed, only a-z upper-cased.
        {"\"/x y\" \"\" /\xe4\xe9z",
         "Unknown parameter: /X Y\r\nUnknown parameter: \r\nUnknown parameter: /\xe4\xe9Z\r\n"
         "Use OrvenModbusGwSrv.exe /? to show short help\r\n"},
    };
    for (const Case& c : cases) {
        fixture::ProcessResult r = RunProgram(fixture::ProgramPath(), c.args);
        EXPECT_EQ(r.exitCode, 0u) << c.args;
        EXPECT_EQ(r.output, c.output) << c.args;
    }
}

TEST(Program, UsageAfterUnknownParameterEndsWithoutHint) {
    fixture::ProcessResult r = RunProgram(fixture::ProgramPath(), "/X /? /Y");
    std::vector<std::string> lines = SplitLines(r.output);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "Unknown parameter: /X");
    EXPECT_EQ(lines[16], "OrvenModbusGwSrv.exe /? This help");
    EXPECT_EQ(r.exitCode, 0u);
}

TEST(Program, OverlongArgumentIsReportedWhole) {
    std::string arg = "/" + std::string(5000, 'q');
    fixture::ProcessResult r = RunProgram(fixture::ProgramPath(), arg);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(SplitLines(r.output)[0], "Unknown parameter: /" + std::string(5000, 'Q'));
}

TEST_F(ProgramCopy, StartLinesAreLoggedOnlyWhenTheLogFileExistsAtStart) {
    // No log file: /L does not bring the two start lines, and nothing is created.
    fixture::ProcessResult r = RunProgram(exe, "/L");
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(fixture::FileExists(log));

    fixture::WriteFileBytes(log, "");
    r = RunProgram(exe, "/X");
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"User mode application: cli.exe", "Execute service application"}));

    // Deleting the file switches logging off for the next run.
    fixture::RemoveFile(log);
    RunProgram(exe, "/X");
    EXPECT_FALSE(fixture::FileExists(log));
}

TEST_F(ProgramCopy, StartedFromAConsoleWithoutArgumentsItPrintsNothingAndLogsTheFailure) {
    fixture::WriteFileBytes(log, "");
    fixture::ProcessResult r = RunProgram(exe, "");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"User mode application: cli.exe", "Execute service application",
                                                    "StartServiceCtrlDispatcher Error!"}));
}

TEST(Program, MissingDataFolderLeavesLoggingOff) {
    // The data folder is only looked up, never created.
    std::string folder = "C:\\ProgramData\\ORVEN Modbus Gateway";
    std::string moved = "C:\\ProgramData\\ORVEN Modbus Gateway.moved";
    fixture::DataFolder();
    ASSERT_TRUE(::MoveFileA(folder.c_str(), moved.c_str()));
    fixture::ProcessResult r = RunProgram(fixture::ProgramPath(), "/L /X");
    ::MoveFileA(moved.c_str(), folder.c_str());
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(SplitLines(r.output)[0], "Unknown parameter: /X");
}

// Any local user may create the data folder: one that is a link to another folder
// leaves logging off, however much a log file seems to be there.
TEST_F(ProgramCopy, ADataFolderThatIsALinkLeavesLoggingOff) {
    const std::string folder = "C:\\ProgramData\\ORVEN Modbus Gateway";
    const std::string moved = "C:\\ProgramData\\ORVEN Modbus Gateway.moved";
    const std::string elsewhere = fixture::MakeTestFolder("data folder elsewhere");
    fixture::WriteFileBytes(elsewhere + "cliSrv.debug", "");
    ASSERT_TRUE(::MoveFileA(folder.c_str(), moved.c_str()));
    const bool linked = fixture::MakeSymbolicLink(elsewhere.substr(0, elsewhere.size() - 1), folder, true);
    fixture::ProcessResult r = RunProgram(exe, "");
    fixture::RemoveLink(folder);
    ::MoveFileA(moved.c_str(), folder.c_str());
    ASSERT_TRUE(linked);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(fixture::ReadFileBytes(elsewhere + "cliSrv.debug"), "");
}

// A log file that is a link: logging stays off, nothing is written where it leads,
// and the Application log gets one warning naming the file and the reason (Wine
// keeps no log: it prints the entry on its eventlog channel).
TEST_F(ProgramCopy, ALogFileThatIsALinkIsRefusedWithOneWarning) {
    const std::string elsewhere = fixture::MakeTestFolder("log link elsewhere");
    fixture::WriteFileBytes(elsewhere + "target.debug", "");
    fixture::RemoveLink(log);
    ASSERT_TRUE(fixture::MakeSymbolicLink(elsewhere + "target.debug", log, false));
    const std::string warning = "The file \"" + log + "\" is not used because its real path is different.";
    if (!fixture::RunsUnderWine()) {
        const fixture::EventLogWatch watch;
        fixture::RunProgram(exe, "/X");
        fixture::RemoveLink(log);
        EXPECT_EQ(fixture::ReadFileBytes(elsewhere + "target.debug"), "");
        std::vector<fixture::CapturedEvent> warnings;
        for (const fixture::CapturedEvent& e : watch.entries("ORVEN Modbus Gateway service")) {
            if (e.type == EVENTLOG_WARNING_TYPE) warnings.push_back(e);
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].text, warning);
        return;
    }
    const std::string printedByWine = fixture::WineDebugOutputOf(exe, "/X", "warn+eventlog");
    fixture::RemoveLink(log);

    EXPECT_EQ(fixture::ReadFileBytes(elsewhere + "target.debug"), "");
    // Wine prints the string as a C literal: backslashes and quotes escaped.
    std::string printed;
    for (char c : warning) {
        if (c == '\\' || c == '"') printed += '\\';
        printed += c;
    }
    printed = "warn:eventlog:ReportEventW L\"" + printed + "\"";
    const std::string::size_type first = printedByWine.find(printed);
    EXPECT_NE(first, std::string::npos) << printedByWine;
    EXPECT_EQ(printedByWine.find("warn:eventlog", first + 1), std::string::npos) << printedByWine;
}

namespace {
BOOL WINAPI ThrowingDispatcher(const SERVICE_TABLE_ENTRYA*) { throw std::runtime_error("dispatcher broke"); }
}  // namespace

TEST(ServiceBranch, DispatcherFailureGoesToTheLogAndTheEventLog) {
    fixture::EventCapture capture;
    std::string folder = fixture::MakeTestFolder("service branch");
    app::ProgramSettings.DebugLogPath = folder + "branch.debug";
    app::ProgramSettings.LogEnabled = true;

    app::RunServiceDispatcher();  // a test program is no service: the call fails
    win::Api.StartServiceCtrlDispatcherA = ThrowingDispatcher;
    app::RunServiceDispatcher();

    app::ProgramSettings.LogEnabled = false;
    ASSERT_TRUE(diag::FlushDebugLog(30000));  // the writer writes after the calls
    std::string log = fixture::ReadFileBytes(folder + "branch.debug");
    EXPECT_NE(log.find(" StartServiceCtrlDispatcher Error!\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" StartServiceCtrlDispatcher error: dispatcher broke\r\n"), std::string::npos) << log;
    std::vector<fixture::CapturedEvent> events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(events[0].source, "ORVEN Modbus Gateway service");
    EXPECT_EQ(events[0].text, "StartServiceCtrlDispatcher Error!");
}
