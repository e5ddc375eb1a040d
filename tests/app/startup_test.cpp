// The settings that start-up derives from the program's path.
#include <gtest/gtest.h>

#include "app/startup.h"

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
