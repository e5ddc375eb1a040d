// The debug log: line format, creation, and writers that overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "diag/debug_log.h"
#include "fixture/fixture.h"
#include "win/api.h"
#include "win/handle.h"

namespace {
SYSTEMTIME At(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms = 0) {
    SYSTEMTIME t = {};
    t.wYear = year, t.wMonth = month, t.wDay = day;
    t.wHour = hour, t.wMinute = minute, t.wSecond = second, t.wMilliseconds = ms;
    return t;
}

// The writer writes after the call has returned: a test looks at the file once
// everything handed to it has been written.
void Written() { ASSERT_TRUE(diag::FlushDebugLog(30000)) << "the writer did not finish"; }

struct DebugLog : ::testing::Test {
    std::string folder;
    std::string path;
    void SetUp() override {
        Written();
        folder = fixture::MakeTestFolder("debuglog");
        path = folder + "OrvenModbusGwSrv.debug";
        app::ProgramSettings.DebugLogPath = path;
        app::ProgramSettings.LogEnabled = true;
    }
    void TearDown() override {
        Written();
        app::ProgramSettings.LogEnabled = false;
    }
    std::vector<std::string> lines() {
        Written();
        return fixture::SplitLines(fixture::ReadFileBytes(path));
    }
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

    Written();
    fixture::RemoveFile(path);
    diag::WriteLog("after delete");
    ASSERT_EQ(lines().size(), 1u);
}

TEST_F(DebugLog, MissingFolderLosesTheLineQuietly) {
    app::ProgramSettings.DebugLogPath = folder + "no such folder\\x.debug";
    diag::WriteLog("lost");
    Written();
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
    Written();
    // Another writer holds the file without write sharing for a second (only the
    // writer thread waits for it, so it may wait that long).
    win::UniqueKernelHandle held(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    std::thread releaser([&] {
        ::Sleep(1000);
        held.reset();
    });
    diag::WriteLog("second");
    releaser.join();
    ASSERT_EQ(lines().size(), 2u);
}

// A writer process of the tests below: this same test program, started with a
// filter that names one of the disabled tests (they never run on their own).
class WriterProcess {
public:
    // Starts the test; tag names its events, which the test waits on or sets.
    WriterProcess(const std::string& test, const std::string& path, const std::string& tag) {
        ::SetEnvironmentVariableA("ORVEN_LOG_CHILD_PATH", path.c_str());
        ::SetEnvironmentVariableA("ORVEN_LOG_CHILD_TAG", tag.c_str());
        char self[MAX_PATH] = {};
        ::GetModuleFileNameA(nullptr, self, sizeof self);
        program_.reset(new fixture::StartedProgram(
            self, "--gtest_filter=DebugLogChild.DISABLED_" + test + " --gtest_also_run_disabled_tests"));
    }
    fixture::ProcessResult wait() { return program_->wait(60000); }

private:
    std::unique_ptr<fixture::StartedProgram> program_;
};

// An auto-reset event that parent and child share by name.
win::UniqueKernelHandle ChildEvent(const std::string& tag, const char* what, DWORD parentId = ::GetCurrentProcessId()) {
    const std::string name = "orven-log-" + tag + "-" + what + "-" + std::to_string(parentId);
    return win::UniqueKernelHandle(::CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
}

std::string ChildSetting(const char* name) {
    char value[MAX_PATH] = {};
    ::GetEnvironmentVariableA(name, value, sizeof value);
    return value;
}

DWORD ParentId() {
    return static_cast<DWORD>(std::stoul(ChildSetting("ORVEN_LOG_PARENT_ID")));
}

TEST(DebugLogChild, DISABLED_HoldTheFile) {
    const std::string tag = ChildSetting("ORVEN_LOG_CHILD_TAG");
    win::UniqueKernelHandle held(::CreateFileA(ChildSetting("ORVEN_LOG_CHILD_PATH").c_str(), GENERIC_READ, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    ::SetEvent(ChildEvent(tag, "held", ParentId()).get());
    ::WaitForSingleObject(ChildEvent(tag, "release", ParentId()).get(), 60000);
}

// Another process holding the file without sharing: the callers never wait for
// it. Lines are tried again for a while and lost when the file stays held longer;
// the next line after its release arrives.
TEST_F(DebugLog, FileHeldByAnotherProcessCostsTheCallersNoTime) {
    ::SetEnvironmentVariableA("ORVEN_LOG_PARENT_ID", std::to_string(::GetCurrentProcessId()).c_str());
    diag::WriteLog("before");
    Written();
    win::UniqueKernelHandle held = ChildEvent("holder", "held"), release = ChildEvent("holder", "release");
    WriterProcess holder("HoldTheFile", path, "holder");
    ASSERT_EQ(::WaitForSingleObject(held.get(), 60000), WAIT_OBJECT_0);
    const DWORD start = ::GetTickCount();
    for (int i = 0; i < 300; ++i) diag::WriteLog("lost");
    const DWORD spent = ::GetTickCount() - start;
    // The writer gives up on them (a couple of seconds), the file still held.
    Written();
    ::SetEvent(release.get());
    holder.wait();
    // A call that waited for the file even once would take the whole hold (the
    // writer's retry at the least); the bound leaves room for a loaded machine.
    EXPECT_LT(spent, 1000u);
    diag::WriteLog("after");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("after"), std::string::npos);
}

// Another process creates the missing file (and writes its line) just before this
// one creates it: the file is opened, not emptied. The moment is the one in which
// the writer makes sure of the folder before creating the file in it.
std::string racingPath;
bool raced = false;
BOOL WINAPI CreateTheFileMeanwhile(HANDLE object, LPBY_HANDLE_FILE_INFORMATION info) {
    BOOL ok = ::GetFileInformationByHandle(object, info);
    if (ok && (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !raced) {
        raced = true;
        fixture::WriteFileBytes(racingPath, "the other process's line\r\n");
    }
    return ok;
}

TEST_F(DebugLog, AFileCreatedMeanwhileByAnotherProcessIsNotEmptied) {
    fixture::ApiOverride restore;
    win::Api.GetFileInformationByHandle = CreateTheFileMeanwhile;
    racingPath = path;
    raced = false;
    diag::WriteLog("this process's line");
    Written();
    EXPECT_TRUE(raced);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "the other process's line");
    EXPECT_NE(got[1].find("this process's line"), std::string::npos);
}

// A link planted as the log's folder or in place of the file: nothing is written
// to, created in or emptied at the place it leads to.
TEST_F(DebugLog, NothingIsWrittenOrCreatedThroughALink) {
    const std::string elsewhere = fixture::MakeTestFolder("debuglog-elsewhere");
    for (const char* link : {"linked folder", "linked.debug", "dangling.debug"}) fixture::RemoveLink(folder + link);
    ASSERT_TRUE(fixture::MakeSymbolicLink(elsewhere.substr(0, elsewhere.size() - 1), folder + "linked folder", true));
    ASSERT_TRUE(fixture::MakeSymbolicLink(elsewhere + "kept.txt", folder + "linked.debug", false));
    ASSERT_TRUE(fixture::MakeSymbolicLink(elsewhere + "never.txt", folder + "dangling.debug", false));
    fixture::WriteFileBytes(elsewhere + "kept.txt", "precious\r\n");
    for (const char* name : {"linked folder\\kept.txt", "linked folder\\new.txt", "linked.debug", "dangling.debug"}) {
        app::ProgramSettings.DebugLogPath = folder + name;
        diag::WriteLog("must not arrive");
        Written();
        EXPECT_EQ(fixture::ReadFileBytes(elsewhere + "kept.txt"), "precious\r\n") << name;
        EXPECT_FALSE(fixture::FileExists(elsewhere + "new.txt")) << name;
        EXPECT_FALSE(fixture::FileExists(elsewhere + "never.txt")) << name;
    }
}

// Every open of the log waits inside the open while the gate is shut.
struct HeldOpens {
    static HANDLE gate;     // manual reset
    static HANDLE entered;  // set by the first held open
    static BOOL WINAPI Info(HANDLE object, LPBY_HANDLE_FILE_INFORMATION info) {
        ::SetEvent(entered);
        ::WaitForSingleObject(gate, INFINITE);
        return ::GetFileInformationByHandle(object, info);
    }
};
HANDLE HeldOpens::gate = nullptr;
HANDLE HeldOpens::entered = nullptr;

// A file whose open does not return: the calls go on at their own pace, the lines
// beyond the queue's room are dropped and counted, and once the open returns the
// waiting lines arrive in the order of the calls with the count after them.
TEST_F(DebugLog, AnOpenThatDoesNotReturnCostsLinesNotTime) {
    win::UniqueKernelHandle gate(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    win::UniqueKernelHandle entered(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    HeldOpens::gate = gate.get();
    HeldOpens::entered = entered.get();
    // A call that waits for the file would wait until this opens it.
    std::thread watchdog([&] {
        if (::WaitForSingleObject(gate.get(), 20000) == WAIT_TIMEOUT) ::SetEvent(gate.get());
    });
    struct Opened {
        HANDLE gate;
        std::thread& watchdog;
        ~Opened() {
            ::SetEvent(gate);
            watchdog.join();
        }
    } opened{gate.get(), watchdog};
    fixture::ApiOverride restore;
    win::Api.GetFileInformationByHandle = HeldOpens::Info;

    const DWORD start = ::GetTickCount();
    diag::WriteLog("held");
    // The writer has the first line and is stuck in its open.
    ASSERT_EQ(::WaitForSingleObject(entered.get(), 30000), WAIT_OBJECT_0);
    const size_t dropped = 7;
    for (size_t i = 0; i < diag::DebugLogQueueLines + dropped; ++i) diag::WriteLog("line " + std::to_string(i));
    const DWORD spent = ::GetTickCount() - start;
    EXPECT_FALSE(diag::FlushDebugLog(100)) << "the writer cannot have finished";
    ::SetEvent(gate.get());
    EXPECT_LT(spent, 10000u) << "the calls waited for the file";

    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1 + diag::DebugLogQueueLines + 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, kLine)) << got[0];
    EXPECT_EQ(m[2], "held");
    for (size_t i = 0; i < diag::DebugLogQueueLines; ++i) {
        ASSERT_TRUE(std::regex_match(got[1 + i], m, kLine)) << got[1 + i];
        ASSERT_EQ(m[2], "line " + std::to_string(i));
    }
    ASSERT_TRUE(std::regex_match(got.back(), m, kLine)) << got.back();
    EXPECT_EQ(m[2], diag::LostLinesText + std::to_string(dropped));

    // Room again: the next line arrives, with no count before it.
    diag::WriteLog("after");
    got = lines();
    ASSERT_EQ(got.size(), 1 + diag::DebugLogQueueLines + 2);
    ASSERT_TRUE(std::regex_match(got.back(), m, kLine)) << got.back();
    EXPECT_EQ(m[2], "after");
}

// An open that waits until CancelSynchronousIo names the thread in it, then fails
// as a cancelled call does.
struct CancellableOpens {
    static HANDLE cancelled;  // manual reset
    static HANDLE entered;    // set by the first held open
    static std::atomic<DWORD> thread;
    static BOOL WINAPI Info(HANDLE object, LPBY_HANDLE_FILE_INFORMATION info) {
        thread = ::GetCurrentThreadId();
        ::SetEvent(entered);
        if (::WaitForSingleObject(cancelled, 20000) == WAIT_OBJECT_0) {
            ::SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        return ::GetFileInformationByHandle(object, info);
    }
    static BOOL WINAPI Cancel(HANDLE target) {
        if (thread == 0 || ::GetThreadId(target) != thread) {
            ::SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        return ::SetEvent(cancelled);
    }
};
HANDLE CancellableOpens::cancelled = nullptr;
HANDLE CancellableOpens::entered = nullptr;
std::atomic<DWORD> CancellableOpens::thread{0};

// The end's wait for the writer is bounded; a writer still stuck in the file
// after it has its call cancelled, loses those lines and is free for the next.
TEST_F(DebugLog, AWriterStuckAtTheEndHasItsFileCallCancelled) {
    win::UniqueKernelHandle cancelled(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    win::UniqueKernelHandle entered(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    CancellableOpens::cancelled = cancelled.get();
    CancellableOpens::entered = entered.get();
    CancellableOpens::thread = 0;
    {
        fixture::ApiOverride restore;
        win::Api.GetFileInformationByHandle = CancellableOpens::Info;
        win::Api.CancelSynchronousIo = CancellableOpens::Cancel;
        diag::WriteLog("held");
        ASSERT_EQ(::WaitForSingleObject(entered.get(), 30000), WAIT_OBJECT_0);
        const DWORD start = ::GetTickCount();
        EXPECT_FALSE(diag::FlushDebugLog(200));
        EXPECT_LT(::GetTickCount() - start, 10000u);
        EXPECT_EQ(::WaitForSingleObject(cancelled.get(), 0), WAIT_OBJECT_0) << "the writer's open was not cancelled";
        // The cancelled open returns at once: the writer is idle again long before
        // the held open's own 20 s.
        EXPECT_TRUE(diag::FlushDebugLog(5000));
    }
    diag::WriteLog("after");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u) << fixture::ReadFileBytes(path);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, kLine)) << got[0];
    EXPECT_EQ(m[2], "after");
}

// The second writer process of LinesFromTwoProcessesAllArrive: this same test
// program, started with the filter below (disabled tests never run on their own).
TEST(DebugLogChild, DISABLED_WriteMany) {
    char path[MAX_PATH] = {};
    ASSERT_GT(::GetEnvironmentVariableA("ORVEN_LOG_CHILD_PATH", path, sizeof path), 0u);
    app::ProgramSettings.DebugLogPath = path;
    app::ProgramSettings.LogEnabled = true;
    for (int i = 0; i < 300; ++i) diag::WriteLog("child " + std::to_string(i));
    // As the program does before it ends.
    EXPECT_TRUE(diag::FlushDebugLog(diag::DebugLogFlushMs));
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
