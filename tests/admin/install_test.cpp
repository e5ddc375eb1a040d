// Installing and removing the program's own service entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "admin/install.h"
#include "app/settings.h"
#include "diag/error_text.h"
#include "fixture/fixture.h"
#include "service_helpers.h"
#include "win/api_check.h"

using admintest::kOwnService;
using admintest::RunAdmin;

namespace {
// Checks how the program installs and removes its own service entry. Most tests run the program
// with its switches, compare console text and exit code, and read the resulting entry back from
// the service control manager. Two tests call InstallService in this process with GetProcAddress
// replaced, so that ChangeServiceConfig2A is either not found or refuses; the replacements leave
// what they saw in globals for the test to check. The uninstall tests put a test service under the
// program's own name to have one that is running and stops slowly or not at all.
const std::string kNotInstalledLine =
    "OpenService fail (" + diag::DescribeError(ERROR_SERVICE_DOES_NOT_EXIST) + ").\r\n";

using InstallTest = admintest::ServiceEntryTest;
}  // namespace

// Only A and M, in either case, have a type of their own; other letters, and the zero character
// too, fall back to disabled.
TEST(StartTypeFromLetter, AutomaticManualOrDisabled) {
    struct Case {
        char letter;
        DWORD startType;
    } cases[] = {{'A', SERVICE_AUTO_START}, {'a', SERVICE_AUTO_START}, {'M', SERVICE_DEMAND_START},
                 {'m', SERVICE_DEMAND_START}, {'D', SERVICE_DISABLED},  {'I', SERVICE_DISABLED},
                 {'x', SERVICE_DISABLED},   {'\0', SERVICE_DISABLED}};
    for (const Case& c : cases) EXPECT_EQ(admin::StartTypeFromLetter(c.letter), c.startType) << c.letter;
}

TEST_F(InstallTest, EachInstallSwitchFromAFolderWithBlanks) {
    // The quoted path keeps the folder's blanks from splitting it into a
    // shorter path and arguments.
    const std::string folder = fixture::MakeTestFolder("install dir");
    const std::string program = folder + "OrvenModbusGwSrv.exe";
    ASSERT_TRUE(fixture::CopyTo(fixture::ProgramPath(), program));
    struct Case {
        const char* arguments;
        DWORD serviceType;
        DWORD startType;
    } cases[] = {
        {"/I", 0x10, SERVICE_DEMAND_START},  {"/A", 0x10, SERVICE_AUTO_START},  {"/D", 0x10, SERVICE_DISABLED},
        {"/II", 0x110, SERVICE_DEMAND_START}, {"/AI", 0x110, SERVICE_AUTO_START}, {"/di", 0x110, SERVICE_DISABLED},
    };
    // Each case removes its entry again at the end, because an install fails while the entry
    // exists.
    for (const Case& c : cases) {
        fixture::ProcessResult r = fixture::RunProgram(program, c.arguments);
        EXPECT_EQ(r.output, "Install Ok.\r\n") << c.arguments;
        EXPECT_EQ(r.exitCode, 0u) << c.arguments;
        admintest::ServiceConfig config = admintest::QueryConfig(kOwnService);
        ASSERT_TRUE(config.found) << c.arguments;
        EXPECT_EQ(config.serviceType, c.serviceType) << c.arguments;
        EXPECT_EQ(config.startType, c.startType) << c.arguments;
        EXPECT_EQ(config.errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL)) << c.arguments;
        // The quotes are part of the stored path, not just of this literal.
        EXPECT_EQ(config.binaryPath, "\"C:\\orven-tests\\install dir\\OrvenModbusGwSrv.exe\"") << c.arguments;
        EXPECT_EQ(config.displayName, "ORVEN Modbus Gateway service") << c.arguments;
        EXPECT_EQ(config.description, "Converts MODBUS RTU to MODBUS TCP or vice versa in real-time") << c.arguments;
        EXPECT_EQ(config.account, "LocalSystem") << c.arguments;

        // A stopped service: the stop step prints nothing.
        r = fixture::RunProgram(program, "/R");
        EXPECT_EQ(r.output, "Service Uninstall Ok.\r\n") << c.arguments;
        EXPECT_EQ(r.exitCode, 0u) << c.arguments;
        EXPECT_EQ(admintest::OpenServiceError(kOwnService), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    }
}

TEST_F(InstallTest, SecondInstallFailsLeavesTheEntryAndStopsTheSwitches) {
    ASSERT_EQ(RunAdmin("/A").output, "Install Ok.\r\n");
    // The failing /I comes first, so the /S behind it must not be carried out; the stopped state
    // checked below shows that.
    fixture::ProcessResult r = RunAdmin("/I /S");
    EXPECT_EQ(r.output, "Unable to install OrvenModbusGateway, CreateService Fail.\r\n");
    EXPECT_EQ(r.exitCode, 1u);
    // Still automatic from the first install; had /I altered the entry, it would be manual.
    EXPECT_EQ(admintest::QueryConfig(kOwnService).startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_STOPPED));
}

// The description step in this process, with ChangeServiceConfig2A missing or
// refusing.
namespace {
HMODULE lookedUpIn = nullptr;
DWORD descriptionLevel = 0;
std::string descriptionText;

// Takes the place of ChangeServiceConfig2A, notes the level and the text, then fails with access
// denied. The text is copied because the caller's structure need not outlive the call.
BOOL WINAPI RefusingChangeConfig2(SC_HANDLE, DWORD level, LPVOID info) {
    descriptionLevel = level;
    descriptionText = static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription;
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
// The later cast to FARPROC drops the signature, so the type is compared with the system's
// declaration here.
ORVEN_SAME_AS_DECLARED(decltype(&RefusingChangeConfig2), ::ChangeServiceConfig2A);

bool IsChangeConfig2(HMODULE module, LPCSTR name) {
    // GetProcAddress also accepts an ordinal in place of a name, passed as a pointer value of at
    // most 0xFFFF. That must be ruled out before strcmp, which would read from that address.
    if (reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF || std::strcmp(name, "ChangeServiceConfig2A") != 0) return false;
    lookedUpIn = module;
    return true;
}

// Hides this one function; other lookups go on to the real GetProcAddress, so the rest of the
// process is not affected.
FARPROC WINAPI WithoutChangeConfig2(HMODULE module, LPCSTR name) {
    if (IsChangeConfig2(module, name)) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return ::GetProcAddress(module, name);
}

FARPROC WINAPI WithRefusingChangeConfig2(HMODULE module, LPCSTR name) {
    if (IsChangeConfig2(module, name)) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(RefusingChangeConfig2));
    return ::GetProcAddress(module, name);
}
}  // namespace

TEST_F(InstallTest, MissingDescriptionEntryPointStillInstalls) {
    fixture::ApiOverride restore;
    win::Api.GetProcAddress = WithoutChangeConfig2;
    // Cleared so that a module noted by an earlier lookup can't satisfy the check below.
    lookedUpIn = nullptr;
    fixture::ConsoleCapture console;
    EXPECT_TRUE(admin::InstallService('M', false));
    EXPECT_EQ(console.text(), "Install Ok.\r\n");
    // Shows that the function was really asked for, and in advapi32.dll; otherwise the empty
    // description would prove nothing.
    EXPECT_EQ(lookedUpIn, ::GetModuleHandleA("advapi32.dll"));
    admintest::ServiceConfig config = admintest::QueryConfig(kOwnService);
    EXPECT_TRUE(config.found);
    EXPECT_EQ(config.description, "");
}

TEST_F(InstallTest, RefusedDescriptionIsReportedAndStillInstalls) {
    fixture::ApiOverride restore;
    win::Api.GetProcAddress = WithRefusingChangeConfig2;
    fixture::ConsoleCapture console;
    // The same install as /AI: the letter gives the automatic start and true gives the interactive
    // type 0x110.
    EXPECT_TRUE(admin::InstallService('A', true));
    EXPECT_EQ(console.text(), "Change service description failed [ERROR_ACCESS_DENIED]\r\nInstall Ok.\r\n");
    EXPECT_EQ(descriptionLevel, static_cast<DWORD>(SERVICE_CONFIG_DESCRIPTION));
    EXPECT_EQ(descriptionText, app::ServiceDescription);
    admintest::ServiceConfig config = admintest::QueryConfig(kOwnService);
    EXPECT_EQ(config.serviceType, 0x110u);
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
}

TEST_F(InstallTest, UninstallWhenNotInstalledPrintsTheOpenServiceLineTwice) {
    fixture::ProcessResult r = RunAdmin("/R /I");
    // The stop step and the delete step each try to open the service and each print the failure.
    // The /I that follows is not reached, so there is still no entry afterwards.
    EXPECT_EQ(r.output, kNotInstalledLine + kNotInstalledLine);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(admintest::OpenServiceError(kOwnService), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(InstallTest, UninstallStopsARunningServiceFirst) {
    admintest::CreateTestService(kOwnService, "stop-ms=1500");
    ASSERT_TRUE(admintest::StartAndWaitRunning(kOwnService));
    fixture::ProcessResult r = RunAdmin("/REMOVE");
    // The number of dots depends on how long the stop takes, so they are folded into one mark
    // before comparing. State 1 is SERVICE_STOPPED.
    EXPECT_EQ(admintest::WithoutDots(r.output),
              "Changing service state to 1<dots>\r\n"
              "Completed\r\n"
              "Service Uninstall Ok.\r\n");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(admintest::OpenServiceError(kOwnService), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(InstallTest, UninstallOfAServiceThatRefusesToStopMarksItForDeletion) {
    admintest::CreateTestService(kOwnService, "stop=refuse");
    ASSERT_TRUE(admintest::StartAndWaitRunning(kOwnService));
    // The refused stop prints nothing; the entry is marked for deletion.
    fixture::ProcessResult r = RunAdmin("/R");
    EXPECT_EQ(r.output, "Service Uninstall Ok.\r\n");
    EXPECT_EQ(r.exitCode, 0u);
    // Windows only marks the entry of a running service for deletion, so it can still be opened
    // and its state read.
    EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_RUNNING));

    // A second removal meets the mark and fails, which shows that the first one did reach
    // DeleteService.
    r = RunAdmin("/R");
    EXPECT_EQ(r.output, "DeleteService fail (ERROR_SERVICE_MARKED_FOR_DELETE).\r\n");
    EXPECT_EQ(r.exitCode, 1u);

    // Once the service has stopped, the system removes the entry.
    admintest::QuitTestService(kOwnService);
    // The entry goes some time after the stop and not at a fixed moment, so the test waits for it.
    EXPECT_TRUE(admintest::WaitUntilGone(kOwnService));
}
