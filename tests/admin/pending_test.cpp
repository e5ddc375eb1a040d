// A service that never leaves its pending state: the command keeps printing one
// dot per second, with no time limit, until the state changes.
#include <gtest/gtest.h>

#include <string>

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

TEST_F(PendingService, StartPendingForEverUntilTheServiceIsStopped) {
    admintest::CreateTestService(kOwnService, "start=hang");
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

    // The stop ends the pending start; the first command sees a stopped service.
    r = RunAdmin("/P");
    EXPECT_EQ(WithoutDots(r.output), "Changing service state to 1<dots>\r\nCompleted\r\n");
    EXPECT_EQ(r.exitCode, 0u);
    fixture::ProcessResult first = starting.wait();
    EXPECT_FALSE(first.timedOut);
    EXPECT_EQ(WithoutDots(first.output), "Changing service state to 3<dots>\r\nOperation Failed\r\n");
    EXPECT_GE(DotCount(first.output), kSeveralDots + 1);
    EXPECT_EQ(first.exitCode, 1u);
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
