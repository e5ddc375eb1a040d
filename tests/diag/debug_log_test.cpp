// The debug log: line format, creation, and writers that overlap.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "diag/debug_log.h"
#include "fixture/fixture.h"
#include "win/handle.h"

namespace {
SYSTEMTIME At(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms = 0) {
    SYSTEMTIME t = {};
    t.wYear = year, t.wMonth = month, t.wDay = day;
    t.wHour = hour, t.wMinute = minute, t.wSecond = second, t.wMilliseconds = ms;
    return t;
}

struct DebugLog : ::testing::Test {
    std::string folder;
    std::string path;
    void SetUp() override {
        folder = fixture::MakeTestFolder("debuglog");
        path = folder + "OrvenModbusGwSrv.debug";
        app::ProgramSettings.DebugLogPath = path;
        app::ProgramSettings.LogEnabled = true;
    }
    void TearDown() override { app::ProgramSettings.LogEnabled = false; }
    std::vector<std::string> lines() { return fixture::SplitLines(fixture::ReadFileBytes(path)); }
};

const std::regex kLine(R"(^\d{1,2}/\d{1,2}/\d{4}( \d{1,2}:\d{2}:\d{2} [AP]M)? (.*)$)");
}  // namespace

TEST(LogTimeStamp, DateAndTimeInTheGivenFormatsAndDateAloneAtMidnight) {
    diag::LogTimeFormats formats{"dd.MM.yyyy", "HH:mm:ss"};
    EXPECT_EQ(diag::FormatLogTimeStamp(At(2024, 3, 3, 9, 15, 30), formats), "03.03.2024 09:15:30");
    EXPECT_EQ(diag::FormatLogTimeStamp(At(2024, 3, 3, 0, 0, 0), formats), "03.03.2024");
    EXPECT_EQ(diag::FormatLogTimeStamp(At(2024, 3, 3, 0, 0, 0, 999), formats), "03.03.2024");
    EXPECT_EQ(diag::FormatLogTimeStamp(At(2024, 3, 3, 0, 0, 1), formats), "03.03.2024 00:00:01");
}

TEST(LogTimeStamp, ProcessLocaleFormatsAreUsed) {
    // Wine's default locale: short date M/d/yyyy, long time h:mm:ss tt.
    const diag::LogTimeFormats& formats = diag::ProcessLogTimeFormats();
    EXPECT_EQ(diag::FormatLogTimeStamp(At(2024, 3, 3, 19, 8, 9), formats), "3/3/2024 7:08:09 PM");
}

TEST_F(DebugLog, NothingIsTouchedWhileLoggingIsOff) {
    app::ProgramSettings.LogEnabled = false;
    diag::WriteLog("not written");
    EXPECT_FALSE(fixture::FileExists(path));
}

TEST_F(DebugLog, CreatesTheFileAppendsAndRecreatesItWhenDeleted) {
    diag::WriteLog("Execute service application");
    diag::WriteLog("");
    diag::WriteLog("two\r\nphysical lines");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 4u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, kLine)) << got[0];
    EXPECT_EQ(m[2], "Execute service application");
    ASSERT_TRUE(std::regex_match(got[1], m, kLine)) << got[1];
    EXPECT_EQ(m[2], "") << "an empty text leaves the stamp and one blank";
    EXPECT_EQ(got[3], "physical lines");
    EXPECT_EQ(fixture::ReadFileBytes(path).substr(fixture::ReadFileBytes(path).size() - 2), "\r\n");

    fixture::RemoveFile(path);
    diag::WriteLog("after delete");
    ASSERT_EQ(lines().size(), 1u);
}

TEST_F(DebugLog, MissingFolderLosesTheLineQuietly) {
    app::ProgramSettings.DebugLogPath = folder + "no such folder\\x.debug";
    diag::WriteLog("lost");
    EXPECT_FALSE(fixture::FileExists(app::ProgramSettings.DebugLogPath));
}

TEST_F(DebugLog, LinesFromManyThreadsAllArriveWhole) {
    const int kThreads = 8, kLines = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) diag::WriteLog("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (std::thread& w : writers) w.join();
    std::set<std::string> texts;
    for (const std::string& line : lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        texts.insert(m[2]);
    }
    EXPECT_EQ(texts.size(), size_t(kThreads * kLines));
}

TEST_F(DebugLog, OpenRefusedForAMomentIsRetried) {
    diag::WriteLog("first");
    // Another writer holds the file without write sharing for a moment.
    win::UniqueKernelHandle held(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    std::thread releaser([&] {
        ::Sleep(100);
        held.reset();
    });
    diag::WriteLog("second");
    releaser.join();
    ASSERT_EQ(lines().size(), 2u);
}

TEST_F(DebugLog, FileHeldByAnotherWriterLosesLinesWithoutHanging) {
    diag::WriteLog("before");
    {
        win::UniqueKernelHandle held(
            ::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held.valid());
        // Hundreds of lines (as a stop sequence makes) must not take hundreds of retry periods.
        for (int i = 0; i < 300; ++i) diag::WriteLog("lost");
    }
    diag::WriteLog("after");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("after"), std::string::npos);
}

// The second writer process of LinesFromTwoProcessesAllArrive: this same test
// program, started with the filter below (disabled tests never run on their own).
TEST(DebugLogChild, DISABLED_WriteMany) {
    char path[MAX_PATH] = {};
    ASSERT_GT(::GetEnvironmentVariableA("ORVEN_LOG_CHILD_PATH", path, sizeof path), 0u);
    app::ProgramSettings.DebugLogPath = path;
    app::ProgramSettings.LogEnabled = true;
    for (int i = 0; i < 300; ++i) diag::WriteLog("child " + std::to_string(i));
}

TEST_F(DebugLog, LinesFromTwoProcessesAllArrive) {
    diag::WriteLog("parent start");
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    ::SetEnvironmentVariableA("ORVEN_LOG_CHILD_PATH", path.c_str());
    std::thread child([&] {
        fixture::RunProgram(self, "--gtest_filter=DebugLogChild.DISABLED_WriteMany --gtest_also_run_disabled_tests");
    });
    for (int i = 0; i < 300; ++i) diag::WriteLog("parent " + std::to_string(i));
    child.join();
    std::set<std::string> texts;
    for (const std::string& line : lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        texts.insert(m[2]);
    }
    EXPECT_EQ(texts.size(), 601u);
}
