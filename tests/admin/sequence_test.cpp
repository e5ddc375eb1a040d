// What an administrator does, one command after the other: install from a
// folder with blanks, start, stop, restart, edit another service, uninstall.
//
// The program's own service code is not what is under test here, so once it
// is installed the test service is copied over the installed program file: the
// service control manager then runs it through the quoted path just written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "diag/error_text.h"
#include "fixture/fixture.h"
#include "service_helpers.h"

using admintest::kOwnService;
using admintest::WithoutDots;

namespace {
class Sequence : public admintest::ServiceEntryTest {
protected:
    Sequence() : ServiceEntryTest({"OrvenDependent"}) {}
};
}  // namespace

TEST_F(Sequence, InstallStartStopRestartDependenciesUninstall) {
    const std::string folder = fixture::MakeTestFolder("ORVEN Gateway");
    const std::string program = folder + "OrvenModbusGwSrv.exe";
    ASSERT_TRUE(fixture::CopyTo(fixture::ProgramPath(), program));
    admintest::CreateTestService("OrvenDependent", "");

    const std::string notInstalled = "OpenService fail (" + diag::DescribeError(ERROR_SERVICE_DOES_NOT_EXIST) + ").";
    struct Step {
        const char* arguments;
        std::string expected;  // dots of the progress lines shown as <dots>
        DWORD exitCode;
    } steps[] = {
        {"/I", "Install Ok.\r\n", 0},
        {"/S", "Changing service state to 3<dots>\r\nCompleted\r\n", 0},
        {"/P", "Changing service state to 1<dots>\r\nCompleted\r\n", 0},
        {"/SS", "Changing service state to 3<dots>\r\nCompleted\r\n", 0},
        {"/SS",
         "Changing service state to 1<dots>\r\nCompleted\r\n"
         "Changing service state to 3<dots>\r\nCompleted\r\n",
         0},
        {"/SI=OrvenDependent /CA=OrvenDependent", "", 0},
        {"/SR=OrvenDependent", "", 0},
        {"/R", "Changing service state to 1<dots>\r\nCompleted\r\nService Uninstall Ok.\r\n", 0},
        {"/R", notInstalled + "\r\n" + notInstalled + "\r\n", 1},
    };
    const std::string administration = fixture::ProgramPath();
    for (const Step& step : steps) {
        fixture::ProcessResult r = fixture::RunProgram(step.arguments == std::string("/I") ? program : administration,
                                                       step.arguments);
        std::printf("> OrvenModbusGwSrv.exe %s\n%s[exit code %lu]\n", step.arguments, r.output.c_str(),
                    static_cast<unsigned long>(r.exitCode));
        EXPECT_EQ(WithoutDots(r.output), step.expected) << step.arguments;
        EXPECT_EQ(r.exitCode, step.exitCode) << step.arguments;
        if (step.arguments == std::string("/I")) {
            // From here on the installed file is a service that takes a while
            // to start and to stop.
            ASSERT_TRUE(fixture::CopyTo(admintest::TestServicePath(), program));
            fixture::WriteFileBytes(program + ".behaviour", "start-ms=2500 stop-ms=2500");
        }
    }
    EXPECT_EQ(admintest::OpenServiceError(kOwnService), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(admintest::QueryConfig("OrvenDependent").startType, static_cast<DWORD>(SERVICE_AUTO_START));
}
