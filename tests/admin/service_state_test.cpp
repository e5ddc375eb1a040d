// Starting, stopping and restarting the program's own service, with the test
// service installed under its name.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "admin/service_state.h"
#include "diag/error_text.h"
#include "fixture/fixture.h"
#include "service_helpers.h"

using admintest::kOwnService;
using admintest::RunAdmin;
using admintest::WithoutDots;

namespace {
using ServiceStateTest = admintest::ServiceEntryTest;

// The test service gets there at once, which shows no dots; on a loaded machine
// Wine may take longer than the first second to start its process, so the dots
// are not counted here.
const std::string kStartedQuickly = "Changing service state to 3<dots>\r\nCompleted\r\n";
const std::string kStoppedQuickly = "Changing service state to 1<dots>\r\nCompleted\r\n";

void ExpectRun(const std::string& arguments, const std::string& output, DWORD exitCode) {
    fixture::ProcessResult r = RunAdmin(arguments);
    EXPECT_EQ(WithoutDots(r.output), output) << arguments;
    EXPECT_EQ(r.exitCode, exitCode) << arguments;
}
}  // namespace

TEST_F(ServiceStateTest, StartAndStopAndNothingWhenAlreadyThere) {
    admintest::CreateTestService(kOwnService, "");
    ExpectRun("/S", kStartedQuickly, 0);
    EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_RUNNING));
    ExpectRun("/S", "", 0);
    ExpectRun("/P", kStoppedQuickly, 0);
    EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_STOPPED));
    ExpectRun("/P", "", 0);
    ExpectRun("/s /p", kStartedQuickly + kStoppedQuickly, 0);
}

TEST_F(ServiceStateTest, RefusedRequestsAreSilentFailures) {
    admintest::CreateTestService(kOwnService, "", SERVICE_DISABLED);
    ExpectRun("/S", "", 1);
    ExpectRun("/SS", "", 1);  // the stop step succeeds silently, the start is refused
    ExpectRun("/P", "", 0);
    admintest::RemoveServiceEntry(kOwnService);

    admintest::CreateTestService(kOwnService, "stop=refuse");
    ASSERT_TRUE(admintest::StartAndWaitRunning(kOwnService));
    ExpectRun("/P /S", "", 1);
    ExpectRun("/SS", "", 1);
    EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServiceStateTest, StartThatEndsStoppedIsAFailure) {
    admintest::CreateTestService(kOwnService, "start-ms=1500 start=fail");
    fixture::ProcessResult r = RunAdmin("/S /P");
    EXPECT_EQ(WithoutDots(r.output), "Changing service state to 3<dots>\r\nOperation Failed\r\n");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(ServiceStateTest, NotInstalled) {
    const std::string line = "OpenService fail (" + diag::DescribeError(ERROR_SERVICE_DOES_NOT_EXIST) + ").\r\n";
    ExpectRun("/S /P", line, 1);
    ExpectRun("/P", line, 1);
    ExpectRun("/SS /S", line, 1);  // no start is tried after the failed stop
    // A failure ends the processing before the hint, even after an unknown parameter.
    ExpectRun("/X /S /Y", "Unknown parameter: /X\r\n" + line, 1);
}

TEST_F(ServiceStateTest, RestartOfAStoppedServiceIsAStart) {
    admintest::CreateTestService(kOwnService, "");
    ExpectRun("/SS", kStartedQuickly, 0);
    EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServiceStateTest, RestartOfARunningServiceStopsThenStarts) {
    admintest::CreateTestService(kOwnService, "start-ms=1500 stop-ms=1500");
    ASSERT_TRUE(admintest::StartAndWaitRunning(kOwnService));
    fixture::ProcessResult r = RunAdmin("/ss");
    EXPECT_EQ(WithoutDots(r.output),
              "Changing service state to 1<dots>\r\nCompleted\r\n"
              "Changing service state to 3<dots>\r\nCompleted\r\n");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_RUNNING));
}

// A status query that fails while polling ends the wait; the outcome is judged
// on the last state read. Wine's queries do not fail on demand: the function
// table makes every query after the first fail.
namespace {
int queries = 0;
BOOL WINAPI FailingAfterFirstQuery(SC_HANDLE service, LPSERVICE_STATUS status) {
    if (++queries == 1) return ::QueryServiceStatus(service, status);
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
}  // namespace

TEST_F(ServiceStateTest, FailedQueryWhilePollingEndsWithOperationFailed) {
    admintest::CreateTestService(kOwnService, "start-ms=4000 stop-ms=4000");
    fixture::ApiOverride restore;
    win::Api.QueryServiceStatus = FailingAfterFirstQuery;
    {
        // The last state read is the stopped state of the first query.
        queries = 0;
        fixture::ConsoleCapture console;
        EXPECT_FALSE(admin::ChangeServiceState(true));
        EXPECT_EQ(console.text(), "Changing service state to 3\r\nOperation Failed\r\n");
        EXPECT_EQ(queries, 2);
    }
    ASSERT_TRUE(admintest::WaitForServiceState(kOwnService, SERVICE_RUNNING));
    {
        // The stop request fills the record with the stop pending state.
        queries = 0;
        fixture::ConsoleCapture console;
        EXPECT_FALSE(admin::ChangeServiceState(false));
        EXPECT_EQ(console.text(), "Changing service state to 1\r\nOperation Failed\r\n");
        EXPECT_EQ(queries, 2);
    }
}

// The first poll comes a second after the request, and each further poll a second
// after the one before (with room for a loaded machine). The request's moment is
// the command's clock reading right after it. The test's own moments come from the
// performance counter: under load Wine's tick count is updated late and then jumps,
// which made a full second's sleep look like 857 ms.
namespace {
DWORD requestTick = 0;
std::vector<DWORD> queryTicks;
DWORD CounterMs() {
    LARGE_INTEGER now = {}, frequency = {};
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<DWORD>(now.QuadPart * 1000 / frequency.QuadPart);
}
DWORD WINAPI RecordingClock() {
    if (requestTick == 0) requestTick = CounterMs();
    return ::GetTickCount();
}
BOOL WINAPI RecordingQuery(SC_HANDLE service, LPSERVICE_STATUS status) {
    queryTicks.push_back(CounterMs());
    return ::QueryServiceStatus(service, status);
}
}  // namespace

namespace {
// A mutex of the turn's name that a local user made (Wine keeps no other users:
// the owner found comes through the table), or a name another object has.
DWORD WINAPI OwnedByAUser(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID*, PACL*, PACL*,
                          PSECURITY_DESCRIPTOR* descriptor) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA("O:S-1-5-21-1004336348-1177238915-682003330-1001",
                                                                 SDDL_REVISION_1, descriptor, nullptr)) {
        return ::GetLastError();
    }
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
    return ERROR_SUCCESS;
}
DWORD WINAPI OwnerUnreadable(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                             PSECURITY_DESCRIPTOR*) {
    return ERROR_ACCESS_DENIED;
}
HANDLE WINAPI NameOfAnotherObject(LPSECURITY_ATTRIBUTES, LPCSTR, DWORD, DWORD) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}
}  // namespace

// Without the turn the command says so and goes on at once, also when the
// service turns out to be in the state asked for already.
TEST_F(ServiceStateTest, ATurnThatCannotBeHadIsNamedAndTheChangeGoesOn) {
    admintest::CreateTestService(kOwnService, "");
    const std::string lock = "Lock Global\\OrvenModbusGwSrv.ServiceStateChange not used: ";
    struct Case {
        const char* what;
        void (*arrange)();
        std::string line;
    } cases[] = {
        {"owned by a user", [] { win::Api.GetSecurityInfo = OwnedByAUser; }, lock + "owned by another account.\r\n"},
        {"owner unreadable", [] { win::Api.GetSecurityInfo = OwnerUnreadable; },
         lock + "owner unknown (" + diag::DescribeError(ERROR_ACCESS_DENIED) + ").\r\n"},
        {"another object", [] { win::Api.CreateMutexExA = NameOfAnotherObject; },
         lock + "cannot open (" + diag::DescribeError(ERROR_INVALID_HANDLE) + ").\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::ApiOverride restore;
        c.arrange();
        fixture::ConsoleCapture console;
        EXPECT_TRUE(admin::ChangeServiceState(true));
        EXPECT_TRUE(admin::ChangeServiceState(false));
        EXPECT_TRUE(admin::ChangeServiceState(false));  // stopped already
        EXPECT_EQ(WithoutDots(console.text()), c.line + kStartedQuickly + c.line + kStoppedQuickly + c.line);
    }
}

TEST_F(ServiceStateTest, PollsComeASecondAfterTheRequestAndASecondApart) {
    admintest::CreateTestService(kOwnService, "start-ms=3500");
    fixture::ApiOverride restore;
    win::Api.GetTickCount = RecordingClock;
    win::Api.QueryServiceStatus = RecordingQuery;
    requestTick = 0;
    queryTicks.clear();
    fixture::ConsoleCapture console;
    EXPECT_TRUE(admin::ChangeServiceState(true));
    // The query before the request, then at least three polls.
    ASSERT_GE(queryTicks.size(), 4u) << console.text();
    ASSERT_NE(requestTick, 0u);
    const DWORD firstPoll = queryTicks[1] - requestTick;
    EXPECT_GE(firstPoll, 900u);
    EXPECT_LE(firstPoll, 2500u);
    for (size_t i = 2; i < queryTicks.size(); ++i) {
        EXPECT_GE(queryTicks[i] - queryTicks[i - 1], 900u) << "poll " << i;
        EXPECT_LE(queryTicks[i] - queryTicks[i - 1], 2500u) << "poll " << i;
    }
}

// How long a pending state may stand still, and what counts as moving.
TEST(PendingStall, LimitIsTheLargerOfTheWaitHintAndAMinute) {
    const struct {
        DWORD waitHint;
        DWORD limit;
    } cases[] = {{0, 60000}, {2000, 60000}, {60000, 60000}, {60001, 60001}, {90000, 90000}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const auto& c : cases) EXPECT_EQ(admin::PendingStallLimitMs(c.waitHint), c.limit) << c.waitHint;
}

TEST(PendingStall, OnlyAStillStateAndCheckpointCountTowardsTheLimit) {
    SERVICE_STATUS status = {};
    status.dwCurrentState = SERVICE_START_PENDING;
    status.dwCheckPoint = 1;
    status.dwWaitHint = 2000;
    admin::PendingProgress progress = {SERVICE_STOPPED, 0, 0xFFFFF000};  // the clock wraps on the way
    EXPECT_FALSE(admin::PendingStalled(progress, status, 0xFFFFF000 + 1000));  // state moved
    EXPECT_FALSE(admin::PendingStalled(progress, status, 0xFFFFF000 + 61000));  // a minute, not more
    status.dwCheckPoint = 2;
    EXPECT_FALSE(admin::PendingStalled(progress, status, 0xFFFFF000 + 61001));  // checkpoint moved
    EXPECT_FALSE(admin::PendingStalled(progress, status, 0xFFFFF000 + 121001));
    EXPECT_TRUE(admin::PendingStalled(progress, status, 0xFFFFF000 + 121002));
    // A long wait hint extends the limit.
    status.dwWaitHint = 100000;
    EXPECT_FALSE(admin::PendingStalled(progress, status, 0xFFFFF000 + 161001));
    EXPECT_TRUE(admin::PendingStalled(progress, status, 0xFFFFF000 + 161002));
}
