// A service that never leaves its pending state: while it moves its checkpoint
// the command keeps printing one dot per second until the state changes; once it
// stands still for too long, the command gives up.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "admin/service_state.h"
#include "fixture/fixture.h"
#include "service_helpers.h"

using admintest::DotCount;
using admintest::kOwnService;
using admintest::RunAdmin;
using admintest::WithoutDots;

namespace {
using PendingService = admintest::ServiceEntryTest;
constexpr std::size_t kSeveralDots = 4;
}  // namespace

// A stop of a service that is still starting. Windows refuses it whatever the
// service accepts (ControlService: ERROR_SERVICE_CANNOT_ACCEPT_CTRL, 1061, "the
// state of the service is SERVICE_STOPPED, SERVICE_START_PENDING, or
// SERVICE_STOP_PENDING"); Wine's service control manager passes it on to a
// starting service that says it accepts stops, and refuses it (1052) to one that
// does not. Either way the command takes what it is given: a refused stop prints
// nothing and fails, an accepted one ends the start. Whatever ends the start, the
// command that waits for it sees a stopped service.
TEST_F(PendingService, StartPendingForEverUntilTheServiceIsStopped) {
    struct Case {
        const char* behaviour;
        bool stopAccepted;
    } cases[] = {
        {"start=hang", fixture::RunsUnderWine()},
        {"start=hang stop=refuse", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        admintest::RemoveServiceEntry(kOwnService);
        admintest::CreateTestService(kOwnService, c.behaviour);
        fixture::StartedProgram starting(fixture::ProgramPath(), "/S");
        ASSERT_TRUE(starting.waitForOutput([](const std::string& out) { return DotCount(out) >= kSeveralDots; }))
            << starting.output();
        std::string soFar = starting.output();
        EXPECT_EQ(WithoutDots(soFar), "Changing service state to 3<dots>");
        ASSERT_TRUE(starting.waitForOutput([&](const std::string& out) { return DotCount(out) > DotCount(soFar); }));

        // A second start of a starting service is refused, silently.
        fixture::ProcessResult r = RunAdmin("/S");
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.exitCode, 1u);

        r = RunAdmin("/P");
        if (c.stopAccepted) {
            // The stop ends the pending start.
            EXPECT_EQ(WithoutDots(r.output), "Changing service state to 1<dots>\r\nCompleted\r\n");
            EXPECT_EQ(r.exitCode, 0u);
        } else {
            EXPECT_EQ(r.output, "");
            EXPECT_EQ(r.exitCode, 1u);
            // The start goes on, and the first command with it.
            soFar = starting.output();
            EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_START_PENDING));
            EXPECT_TRUE(starting.waitForOutput([&](const std::string& out) { return DotCount(out) > DotCount(soFar); }));
            admintest::QuitTestService(kOwnService);
        }
        fixture::ProcessResult first = starting.wait();
        EXPECT_FALSE(first.timedOut);
        EXPECT_EQ(WithoutDots(first.output), "Changing service state to 3<dots>\r\nOperation Failed\r\n");
        EXPECT_GE(DotCount(first.output), kSeveralDots + 1);
        EXPECT_EQ(first.exitCode, 1u);
    }
}

TEST_F(PendingService, StopPendingForEverUntilTheServiceStops) {
    admintest::CreateTestService(kOwnService, "stop=hang");
    ASSERT_TRUE(admintest::StartAndWaitRunning(kOwnService));
    fixture::StartedProgram stopping(fixture::ProgramPath(), "/P");
    ASSERT_TRUE(stopping.waitForOutput([](const std::string& out) { return DotCount(out) >= kSeveralDots; }))
        << stopping.output();
    EXPECT_EQ(WithoutDots(stopping.output()), "Changing service state to 1<dots>");

    // Neither a start nor a second stop is accepted meanwhile.
    fixture::ProcessResult r = RunAdmin("/S");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitCode, 1u);
    r = RunAdmin("/P");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitCode, 1u);

    admintest::QuitTestService(kOwnService);
    fixture::ProcessResult first = stopping.wait();
    EXPECT_FALSE(first.timedOut);
    EXPECT_EQ(WithoutDots(first.output), "Changing service state to 1<dots>\r\nCompleted\r\n");
    EXPECT_EQ(first.exitCode, 0u);
}

// A service that hangs in its pending state without moving its checkpoint: the
// wait gives up once nothing has moved for longer than the larger of the wait
// hint and a minute. The command's clock runs ten seconds per reading here, so
// that each poll (a real second apart) counts as ten.
namespace {
constexpr DWORD kClockStepMs = 10000;
DWORD fakeNow = 0;
DWORD firstReading = 0;
DWORD WINAPI FastClock() {
    fakeNow += kClockStepMs;
    if (firstReading == 0) firstReading = fakeNow;
    return fakeNow;
}

// Should the wait never give up, the service is made to quit after a while, so
// that the test fails instead of hanging.
class QuitUnlessDoneIn {
public:
    explicit QuitUnlessDoneIn(DWORD ms)
        : done_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)), watchdog_([this, ms] {
              if (::WaitForSingleObject(done_, ms) == WAIT_TIMEOUT) admintest::QuitTestService(kOwnService);
          }) {}
    ~QuitUnlessDoneIn() {
        ::SetEvent(done_);
        watchdog_.join();
        ::CloseHandle(done_);
    }
    QuitUnlessDoneIn(const QuitUnlessDoneIn&) = delete;
    QuitUnlessDoneIn& operator=(const QuitUnlessDoneIn&) = delete;

private:
    HANDLE done_;
    std::thread watchdog_;
};

class StalledService : public admintest::ServiceEntryTest {
protected:
    void SetUp() override {
        ServiceEntryTest::SetUp();
        fakeNow = 0;
        firstReading = 0;
        win::Api.GetTickCount = FastClock;
    }

private:
    fixture::ApiOverride restore_;
};
}  // namespace

TEST_F(StalledService, GivesUpAfterTheLargerOfTheWaitHintAndAMinute) {
    struct Case {
        const char* behaviour;
        bool start;
        DWORD limitMs;
    } cases[] = {
        {"start=stall", true, 60000},
        {"start=stall hint-ms=90000", true, 90000},
        {"stop=stall", false, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        admintest::RemoveServiceEntry(kOwnService);
        admintest::CreateTestService(kOwnService, c.behaviour);
        if (!c.start) ASSERT_TRUE(admintest::StartAndWaitRunning(kOwnService));
        fakeNow = 0;
        firstReading = 0;
        fixture::ConsoleCapture console;
        {
            QuitUnlessDoneIn watchdog(60000);
            EXPECT_FALSE(admin::ChangeServiceState(c.start));
        }
        EXPECT_EQ(WithoutDots(console.text()), std::string("Changing service state to ") + (c.start ? "3" : "1") +
                                                   "<dots>\r\nOperation Failed\r\n");
        // Given up on the first poll after the limit: nothing moved since the
        // request (a stop) or since the first poll (a start, which moved from stopped).
        const DWORD waited = fakeNow - firstReading;
        EXPECT_GT(waited, c.limitMs);
        EXPECT_LE(waited, c.limitMs + 2 * kClockStepMs);
        EXPECT_EQ(admintest::ServiceState(kOwnService),
                  static_cast<DWORD>(c.start ? SERVICE_START_PENDING : SERVICE_STOP_PENDING));
    }
}

TEST_F(StalledService, AServiceThatMovesItsCheckpointIsWaitedForPastTheMinute) {
    // Nine real seconds of start-up are ninety on the command's clock.
    admintest::CreateTestService(kOwnService, "start-ms=9000");
    fixture::ConsoleCapture console;
    EXPECT_TRUE(admin::ChangeServiceState(true));
    EXPECT_EQ(WithoutDots(console.text()), "Changing service state to 3<dots>\r\nCompleted\r\n");
    EXPECT_GT(fakeNow - firstReading, 60000u);
}
