// The settings that start-up derives from the program's path, and the start-up sequence itself.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "crash/common/module_settings.h"
#include "diag/debug_log.h"
#include "env/paths.h"
#include "fixture/fixture.h"

TEST(ComputeSettings, WorkedExample) {
    app::ProgramSettingsRecord s =
        app::ComputeSettings("C:\\Tools\\linkhostsrv.exe", "C:\\ProgramData\\ORVEN Modbus Gateway\\");
    EXPECT_EQ(s.ExeFileName, "linkhostsrv.exe");
    EXPECT_EQ(s.DataFolder, "C:\\ProgramData\\ORVEN Modbus Gateway\\");
    EXPECT_EQ(s.DebugLogPath, "C:\\ProgramData\\ORVEN Modbus Gateway\\linkhostsrv.debug");
    EXPECT_EQ(app::BugReportPathFor(s.DataFolder, s.ExeFileName),
              "C:\\ProgramData\\ORVEN Modbus Gateway\\linkhostsrv.exe.bugreport.txt");
    EXPECT_EQ(s.UserModeAppFileName, "linkhost.exe");
    EXPECT_EQ(s.ExeFolder, "C:\\Tools\\");
    EXPECT_EQ(s.ServiceDependencies, "");
    EXPECT_FALSE(s.LogEnabled);
}

TEST(ComputeSettings, NameLengthsExtensionsAndRootFolder) {
    struct Case {
        const char* path;
        const char* exeFolder;
        const char* userModeApp;
        const char* logName;
    } cases[] = {
        {"C:\\a.exe", "C:\\", "a.exe.exe", "a.debug"},          // six characters or fewer lose nothing
        {"C:\\x\\srv.exe", "C:\\x\\", ".exe", "srv.debug"},     // exactly seven: nothing is left
        {"C:\\x\\abcdef", "C:\\x\\", "abcdef.exe", "abcdef.debug"},  // no dot: ".debug" appended
        {"C:\\x.y\\prog", "C:\\x.y\\", "prog.exe", "prog.debug"},    // a dot in the folder is no extension
        {"C:\\x\\my.prog.srv.exe", "C:\\x\\", "my.prog..exe", "my.prog.srv.debug"},
        {"D:prog1Srv.exe", "D:\\", "prog1.exe", "prog1Srv.debug"},    // a colon ends the folder too
    };
    for (const auto& c : cases) {
        app::ProgramSettingsRecord s = app::ComputeSettings(c.path, "C:\\Data\\");
        EXPECT_EQ(s.ExeFolder, c.exeFolder) << c.path;
        EXPECT_EQ(s.UserModeAppFileName, c.userModeApp) << c.path;
        EXPECT_EQ(s.DebugLogPath, std::string("C:\\Data\\") + c.logName) << c.path;
    }
}

// The sequence that main runs, run here in the test program: its settings follow
// from this program's own path and the data folder, logging from the log file.
TEST(StartupSequence, FixesTheSettingsHandsTheCrashReporterItsPartAndLogsWhenTheFileExists) {
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    const std::string data = fixture::DataFolder();
    const std::string log = data + "app_tests.debug";
    const std::string elsewhere = fixture::MakeTestFolder("startup-elsewhere");
    fixture::WriteFileBytes(elsewhere + "app_tests.debug", "");
    struct Case {
        const char* what;
        bool logFile;
        bool linkedLogFile;
    } cases[] = {{"no log file", false, false}, {"a log file", true, false}, {"a link as the log file", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::RemoveLink(log);
        fixture::RemoveFile(log);
        if (c.logFile) fixture::WriteFileBytes(log, "");
        if (c.linkedLogFile) ASSERT_TRUE(fixture::MakeSymbolicLink(elsewhere + "app_tests.debug", log, false));
        app::ProgramSettings = app::ProgramSettingsRecord();
        app::ProgramSettings.ServiceDependencies = "left over";

        app::RunStartupSequence();

        const app::ProgramSettingsRecord& s = app::ProgramSettings;
        EXPECT_EQ(s.ExeFileName, "app_tests.exe");
        EXPECT_EQ(s.ExeFolder, env::FolderOfPath(self));
        EXPECT_EQ(s.DataFolder, data);
        EXPECT_EQ(s.DebugLogPath, log);
        EXPECT_EQ(s.UserModeAppFileName, "app_te.exe");
        EXPECT_EQ(s.ServiceDependencies, "");
        EXPECT_EQ(s.LogEnabled, c.logFile);
        const crash::ModuleSettingsRecord reporter = crash::SettingsSnapshot();
        EXPECT_EQ(reporter.AutoDelay, 5);
        const std::string report = data + "app_tests.exe.bugreport.txt";
        EXPECT_EQ(reporter.BugRepFile, std::wstring(report.begin(), report.end()));
        // The writer writes after the calls have returned.
        ASSERT_TRUE(diag::FlushDebugLog(30000));
        std::vector<std::string> lines = fixture::SplitLines(fixture::ReadFileBytes(log));
        ASSERT_EQ(lines.size(), c.logFile ? 2u : 0u);
        if (c.logFile) {
            EXPECT_NE(lines[0].find(" User mode application: app_te.exe"), std::string::npos) << lines[0];
            EXPECT_NE(lines[1].find(" Execute service application"), std::string::npos) << lines[1];
        }
        EXPECT_EQ(fixture::ReadFileBytes(elsewhere + "app_tests.debug"), "");
    }
    app::ProgramSettings.LogEnabled = false;
    ASSERT_TRUE(diag::FlushDebugLog(30000));
    fixture::RemoveLink(log);
    fixture::RemoveFile(log);
}

namespace {
// A program file path longer than MAX_PATH, which Wine cannot start a program
// from; handed out the way Windows does: cut to the buffer, whose size comes back.
const std::string kLongProgramPath = "C:\\" + std::string(100, 'a') + "\\" + std::string(100, 'b') + "\\" +
                                     std::string(100, 'c') + "\\cliSrv.exe";
DWORD WINAPI LongModuleFileName(HMODULE, LPSTR buffer, DWORD size) {
    if (size == 0) return 0;
    const size_t copied = kLongProgramPath.size() < size ? kLongProgramPath.size() : size - 1;
    kLongProgramPath.copy(buffer, copied);
    buffer[copied] = '\0';
    if (kLongProgramPath.size() < size) return static_cast<DWORD>(copied);
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}
}  // namespace

TEST(StartupSequence, ALongProgramPathIsReadWholeAndNamesFollowFromIt) {
    fixture::ApiOverride restore;
    win::Api.GetModuleFileNameA = LongModuleFileName;
    EXPECT_EQ(env::GetModuleFileNameNative(), kLongProgramPath);
    app::RunStartupSequence();
    const app::ProgramSettingsRecord& s = app::ProgramSettings;
    EXPECT_EQ(s.ExeFileName, "cliSrv.exe");
    EXPECT_EQ(s.ExeFolder, kLongProgramPath.substr(0, kLongProgramPath.size() - 10));
    EXPECT_EQ(s.DebugLogPath, fixture::DataFolder() + "cliSrv.debug");
    EXPECT_EQ(s.UserModeAppFileName, "cli.exe");
    app::ProgramSettings.LogEnabled = false;
}

// A data file refused for what it is gives one Application-log warning per file
// and process, naming the file and the reason; a missing file gives none. (Under
// Wine a link shows as a path that leads elsewhere; a reparse point only through
// the function table.)
TEST(RefusedDataFile, OneWarningPerFileAndProcessNamingTheReason) {
    const std::string folder = fixture::MakeTestFolder("refused");
    const std::string elsewhere = fixture::MakeTestFolder("refused-elsewhere");
    fixture::RemoveLink(folder + "link.debug");
    fixture::WriteFileBytes(elsewhere + "x.debug", "");
    fixture::WriteFileBytes(elsewhere + "y.debug", "");
    fixture::WriteFileBytes(folder + "plain.debug", "");
    ASSERT_TRUE(fixture::MakeSymbolicLink(elsewhere + "x.debug", folder + "link.debug", false));
    ASSERT_TRUE(::CreateHardLinkA((folder + "second.debug").c_str(), (elsewhere + "y.debug").c_str(), nullptr));

    fixture::EventCapture capture;
    win::SetPlainFileRefusalReporter(app::ReportRefusedDataFile);
    for (int round = 0; round < 2; ++round) {
        for (const char* name : {"link.debug", "second.debug", "missing.debug"}) {
            EXPECT_FALSE(env::IsExistingFile(folder + name)) << name;
            win::OpenPlainFile(folder + name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
            fixture::RemoveFile(folder + "missing.debug");
        }
    }
    {
        fixture::ApiOverride restore;
        win::Api.GetFileInformationByHandle = fixture::InfoOfAReparsePoint;
        EXPECT_FALSE(env::IsExistingFile(folder + "plain.debug"));
        EXPECT_FALSE(env::IsExistingFile(folder + "plain.debug"));
    }
    win::SetPlainFileRefusalReporter(nullptr);

    const std::vector<fixture::CapturedEvent> events = capture.events();
    const std::string expected[] = {
        "The file \"" + folder + "link.debug\" is not used because its real path is different.",
        "The file \"" + folder + "second.debug\" is not used because it has a second name.",
        "The file \"" + folder + "plain.debug\" is not used because it is a link.",
    };
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].type, EVENTLOG_WARNING_TYPE);
        EXPECT_EQ(events[i].source, "ORVEN Modbus Gateway service");
        EXPECT_EQ(events[i].text, expected[i]);
    }
    fixture::RemoveLink(folder + "link.debug");
}
