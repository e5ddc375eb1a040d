// The program run as a command-line tool under Wine.
#include <gtest/gtest.h>

#include "fixture/fixture.h"

using fixture::RunProgram;
using fixture::SplitLines;

TEST(Program, UsageTextIsPrintedExactly) {
    fixture::ProcessResult r = RunProgram(fixture::ProgramPath(), "/?");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u);
    std::vector<std::string> lines = SplitLines(r.output);
    ASSERT_EQ(lines.size(), 16u) << r.output;
    EXPECT_EQ(lines[3], "OrvenModbusGwSrv.exe /I to install the service for manual startup");
    EXPECT_EQ(r.output.substr(r.output.size() - 2), "\r\n");
}
