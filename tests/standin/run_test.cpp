// The stand-in gateway run under Wine and driven the way the service drives it:
// started with " /service", waited on for input idleness, its window found by class
// and owner, asked 1795, closed with 1793, told 1794 of a log-off.
#include <gtest/gtest.h>

#include "fixture/fixture.h"
#include "fixture/standin.h"

using fixture::StartedProcess;
using standin::RecordLine;

namespace {

constexpr DWORD kLong = 30000;  // generous bound for anything that should happen soon

// Each test writes its script beside the copy first, starts the copy, talks to the window through
// the helpers below and then compares the record the copy has left. Script and record are both
// reached through exe_, so a test needs nothing but that path and the StartedProcess.
class StandinRun : public ::testing::Test {
protected:
    // The folder is named after the running test, which keeps one test's script and record apart
    // from another's. exe_ has to be set before a script is written, since the files beside the
    // program are found from its path: gw.exe goes with gw.script and gw.record.
    void SetUp() override {
        folder_ = fixture::MakeTestFolder(std::string("standin-") +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        exe_ = fixture::PlaceStandin(folder_, "gw.exe");
    }

    // Starts the copy as the service does and waits until it is idle for input.
    DWORD Launch(StartedProcess& p, DWORD idleWait = 20000) {
        p = fixture::StartProcess(exe_, " /service", folder_);
        // Zero means idle, WAIT_TIMEOUT means the wait ran out and WAIT_FAILED means it could not
        // be done. The caller gets the raw value because one test expects the time-out.
        return ::WaitForInputIdle(p.process.get(), idleWait);
    }

    // The first top-level TfrmModbusGw window owned by the process, or null.
    static HWND FindGatewayWindow(DWORD pid) {
        HWND window = nullptr;
        // Passing the last window found as the starting point continues the search behind it. A
        // window of the same class that belongs to another process is therefore stepped over
        // rather than found again and again.
        while ((window = ::FindWindowExA(nullptr, window, standin::WindowClass, nullptr)) != nullptr) {
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == pid) return window;
        }
        return nullptr;
    }

    // The window, once it exists: under load Wine may report a starting program
    // idle for input a moment before its first window is there.
    static HWND WaitForGatewayWindow(DWORD pid) {
        // Up to 600 looks, 50 ms apart, give the 30 seconds of kLong. The time the looks
        // themselves take is not counted, so the real limit is slightly longer.
        for (DWORD waited = 0; waited < kLong; waited += 50) {
            if (HWND window = FindGatewayWindow(pid)) return window;
            ::Sleep(50);
        }
        return nullptr;
    }

    // The 1795 status query with the service's 500 ms time-out: the reply, or
    // ~0 when the call failed (lastError then holds why).
    static DWORD_PTR Query(HWND window, DWORD* lastError = nullptr) {
        DWORD_PTR reply = 0;
        // A zero return means the call failed or timed out, which is different from a reply of
        // zero: that is the valid answer "not ready". Hence ~0 stands for failure, and a test
        // expecting 0 also proves that the window answered.
        if (!::SendMessageTimeoutA(window, standin::StatusQueryMessage, 0, 0, SMTO_NORMAL, 500, &reply)) {
            if (lastError) *lastError = ::GetLastError();
            return ~DWORD_PTR(0);
        }
        return reply;
    }

    // STILL_ACTIVE (259) is returned when the wait runs out, so a script must not use 259 as its
    // exit code: the two outcomes would look the same. A timeout of 0 just asks whether the
    // process has ended.
    static DWORD WaitForExit(StartedProcess& p, DWORD timeout = kLong) {
        if (::WaitForSingleObject(p.process.get(), timeout) != WAIT_OBJECT_0) return STILL_ACTIVE;
        DWORD code = 0;
        ::GetExitCodeProcess(p.process.get(), &code);
        return code;
    }

    // The file is read anew on each call, so two calls can differ while the process is still
    // running and adding lines.
    std::vector<std::string> Record() const { return fixture::ReadStandinRecordLines(exe_); }
    std::string folder_;
    std::string exe_;
};

}  // namespace

TEST_F(StandinRun, HandshakeLogoffAndCloseFollowTheScript) {
    fixture::WriteStandinScript(exe_, {"ready=5000 closecode=986"});
    StartedProcess p;
    ASSERT_EQ(Launch(p), 0u);
    HWND window = WaitForGatewayWindow(p.id);
    ASSERT_NE(window, nullptr);

    EXPECT_EQ(Query(window), 0u);  // not ready yet
    DWORD_PTR reply = 0;
    // The limit is 100 polls of 200 ms, about 20 seconds, against the scripted 5000 ms; some 25
    // polls are expected. A failed query gives ~0, which is not the ready reply either, so the
    // loop simply tries again.
    for (int i = 0; i < 100 && reply != standin::ReadyReply; ++i) {
        ::Sleep(200);
        reply = Query(window);
    }
    EXPECT_EQ(reply, standin::ReadyReply);
    ::SendMessageA(window, standin::LogoffNoticeMessage, 0, 0);
    ::SendMessageA(window, standin::CloseRequestMessage, 0, 0);
    EXPECT_EQ(WaitForExit(p), 986u);

    std::vector<RecordLine> record = fixture::ReadStandinRecord(exe_);
    // Stops the test before the fixed positions below are used: record[0] and the last three lines
    // must exist.
    ASSERT_GE(record.size(), 5u);
    EXPECT_EQ(record[0].kind, RecordLine::Kind::Start);
    EXPECT_EQ(record[0].run, 1u);
    EXPECT_EQ(record[0].pid, p.id);
    EXPECT_EQ(record[0].commandLine, "\"" + exe_ + "\" /service");
    // GetCurrentDirectory gives the folder without its final backslash.
    EXPECT_EQ(record[0].currentFolder + "\\", folder_);
    std::vector<std::string> lines = Record();
    // Checks what lies between the start line and the last three lines. With 30 lines, i runs from
    // 1 to 26, and 27, 28 and 29 are left for the log-off, the close and the exit. The number of
    // queries depends on timing, so it is not fixed here.
    for (size_t i = 1; i + 3 < lines.size(); ++i) EXPECT_EQ(lines[i], "msg 1795") << i;
    EXPECT_EQ(lines[lines.size() - 3], "msg 1794");
    EXPECT_EQ(lines[lines.size() - 2], "msg 1793");
    EXPECT_EQ(lines.back(), "exit 986");
}

TEST_F(StandinRun, NeverReadyAnswersZeroAndDefaultCloseExitsWithZero) {
    fixture::WriteStandinScript(exe_, {"ready=never"});
    StartedProcess p;
    ASSERT_EQ(Launch(p), 0u);
    HWND window = WaitForGatewayWindow(p.id);
    ASSERT_NE(window, nullptr);
    for (int i = 0; i < 5; ++i) {
        // Zero here is a real answer from the window; a query that timed out would give ~0 and
        // fail the check.
        EXPECT_EQ(Query(window), 0u);
        ::Sleep(200);
    }
    ::SendMessageA(window, standin::CloseRequestMessage, 0, 0);
    EXPECT_EQ(WaitForExit(p), 0u);
    // One line per query: the five calls of the loop and no more.
    EXPECT_EQ(fixture::CountStandinRecord(exe_, "msg 1795"), 5u);
    EXPECT_EQ(Record().back(), "exit 0");
}

TEST_F(StandinRun, IgnoredCloseRequestsLeaveItRunning) {
    fixture::WriteStandinScript(exe_, {"close=ignore closecode=5"});
    StartedProcess p;
    ASSERT_EQ(Launch(p), 0u);
    HWND window = WaitForGatewayWindow(p.id);
    ASSERT_NE(window, nullptr);
    for (int i = 0; i < 3; ++i) ::SendMessageA(window, standin::CloseRequestMessage, 0, 0);
    // The script has no ready directive, so the copy is ready from the start and the first query
    // already gets the ready reply.
    EXPECT_EQ(Query(window), standin::ReadyReply);  // still handling messages
    // A full second without an exit shows that the three requests had no late effect. The code 5
    // in the script goes unused, because close=ignore means no close ever leads to an exit.
    EXPECT_EQ(WaitForExit(p, 1000), static_cast<DWORD>(STILL_ACTIVE));
    fixture::EndProcess(p);
    EXPECT_EQ(fixture::CountStandinRecord(exe_, "msg 1793"), 3u);
    EXPECT_EQ(Record().back(), "msg 1795");  // no exit line: it did not end on its own
}

TEST_F(StandinRun, CloseDelayKeepsHandlingMessagesBeforeTheExit) {
    // The 3000 ms leave room for the query and the second close request below; both have to arrive
    // before the process ends.
    fixture::WriteStandinScript(exe_, {"closedelay=3000 closecode=7"});
    StartedProcess p;
    ASSERT_EQ(Launch(p), 0u);
    HWND window = WaitForGatewayWindow(p.id);
    ASSERT_NE(window, nullptr);
    ::SendMessageA(window, standin::CloseRequestMessage, 0, 0);
    EXPECT_EQ(Query(window), standin::ReadyReply);
    ::SendMessageA(window, standin::CloseRequestMessage, 0, 0);  // already closing: recorded only
    EXPECT_EQ(WaitForExit(p), 7u);
    // The start line is taken from the record itself, because it holds a process identifier that
    // changes from run to run. The four lines after it must match exactly, in order.
    EXPECT_EQ(Record(), (std::vector<std::string>{Record()[0], "msg 1793", "msg 1795", "msg 1793", "exit 7"}));
}

TEST_F(StandinRun, HungWindowTimesOutTheStatusQuery) {
    fixture::WriteStandinScript(exe_, {"hang=1500"});
    StartedProcess p;
    ASSERT_EQ(Launch(p), 0u);
    HWND window = WaitForGatewayWindow(p.id);
    ASSERT_NE(window, nullptr);
    DWORD_PTR reply = 0;
    DWORD error = 0;
    // Queries go on about every 100 ms until one fails. Up to the scripted 1500 ms the window must
    // give the ready reply; after that a query waits its 500 ms and returns ~0, which ends the
    // loop.
    for (int i = 0; i < 100 && reply != ~DWORD_PTR(0); ++i) {
        reply = Query(window, &error);
        if (reply != ~DWORD_PTR(0)) {
            EXPECT_EQ(reply, standin::ReadyReply);
            ::Sleep(100);
        }
    }
    ASSERT_EQ(reply, ~DWORD_PTR(0)) << "the window never stopped answering";
    // The error code tells a window that does not answer from one that no longer exists.
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
    // A timeout of 0 checks without waiting that the process is alive: the silence came from a
    // hang, not from an exit.
    EXPECT_EQ(WaitForExit(p, 0), static_cast<DWORD>(STILL_ACTIVE));
}

TEST_F(StandinRun, ExitReadyEndsTheProcessOnceTheReadyReplyHasReachedTheSender) {
    // With readyquery=2 the first query gets 0 and the second gets the ready reply, whatever the
    // time between them. That second reply is also what sets off the exit with 987.
    fixture::WriteStandinScript(exe_, {"readyquery=2 exitready=987"});
    StartedProcess p;
    ASSERT_EQ(Launch(p), 0u);
    HWND window = WaitForGatewayWindow(p.id);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Query(window), 0u);
    EXPECT_EQ(WaitForExit(p, 500), static_cast<DWORD>(STILL_ACTIVE));
    // Getting the ready reply instead of ~0 shows that the exit did not cut off the answer that
    // caused it.
    EXPECT_EQ(Query(window), standin::ReadyReply);
    EXPECT_EQ(WaitForExit(p), 987u);
    EXPECT_EQ(Record().back(), "exit 987");
}

TEST_F(StandinRun, WithoutWindowItStillBecomesIdleAndExitsOnTime) {
    fixture::WriteStandinScript(exe_, {"window=no exit=1500:987"});
    StartedProcess p;
    ASSERT_EQ(Launch(p), 0u);
    // One look is enough here. WaitForGatewayWindow would spend its full 30 seconds on a window
    // that is not coming.
    EXPECT_EQ(FindGatewayWindow(p.id), nullptr);
    EXPECT_EQ(WaitForExit(p), 987u);
    EXPECT_EQ(Record().back(), "exit 987");
}

TEST_F(StandinRun, NeverIdleTimesOutTheIdleWaitAndExitsOnTime) {
    fixture::WriteStandinScript(exe_, {"idle=never exit=4000:985"});
    StartedProcess p;
    // The wait of 1000 ms ends well before the scripted exit at 4000 ms, so the time-out is seen
    // while the process is still running.
    EXPECT_EQ(Launch(p, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(FindGatewayWindow(p.id), nullptr);
    EXPECT_EQ(WaitForExit(p), 985u);
    EXPECT_EQ(Record().size(), 2u);
    EXPECT_EQ(Record().back(), "exit 985");
}

TEST_F(StandinRun, ExitAndCrashDirectivesEndTheProcess) {
    // The exit code is checked from outside and the last record line from inside. 4294967294 shows
    // that codes use the full unsigned 32 bits, and 0xC0000005 is the access violation status a
    // crashed process ends with; its record says "crash" in place of an exit line.
    struct Case {
        const char* script;
        DWORD exitCode;
        const char* lastLine;
    } cases[] = {
        {"exit=200:986", 986, "exit 986"},
        {"exit=200:4294967294", 4294967294u, "exit 4294967294"},
        {"crash=200", 0xC0000005u, "crash"},
        {"startdelay=500 crash=5000 exit=300:12", 12, "exit 12"},  // the earlier one fires
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Without the reset the second case would find four lines, its own two behind those of the
        // first, and the size check would fail.
        fixture::ResetStandinRecord(exe_);
        fixture::WriteStandinScript(exe_, {c.script});
        // Started without the idle wait of Launch, since these runs may end before they would
        // become idle.
        StartedProcess p = fixture::StartProcess(exe_, " /service", folder_);
        EXPECT_EQ(WaitForExit(p), c.exitCode);
        std::vector<std::string> lines = Record();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.lastLine);
    }
}

// decoy=yes: a second process with a window of the gateway's class, first in the
// window order once the gateway is idle, is recorded (and not counted as a run),
// and ends with the gateway.
TEST_F(StandinRun, ADecoyWindowOfAnotherProcessComesFirstAndEndsWithTheGateway) {
    fixture::WriteStandinScript(exe_, {"decoy=yes"});
    StartedProcess p;
    ASSERT_EQ(Launch(p), 0u);
    HWND gateway = WaitForGatewayWindow(p.id);
    ASSERT_NE(gateway, nullptr);
    // A reply comes only once the decoy's window has been raised.
    ASSERT_TRUE(fixture::PollUntil([&] { return Query(gateway) == standin::ReadyReply; }, kLong));
    std::vector<RecordLine> record = fixture::ReadStandinRecord(exe_);
    ASSERT_GE(record.size(), 2u);
    EXPECT_EQ(record[0].kind, RecordLine::Kind::Start);
    ASSERT_EQ(record[1].kind, RecordLine::Kind::Decoy);
    const DWORD decoyId = record[1].pid;
    EXPECT_NE(decoyId, p.id);
    win::UniqueKernelHandle decoy(::OpenProcess(SYNCHRONIZE, FALSE, decoyId));
    ASSERT_TRUE(decoy.valid());
    HWND first = ::FindWindowExA(nullptr, nullptr, standin::WindowClass, nullptr);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(first, &owner);
    EXPECT_EQ(owner, decoyId);
    EXPECT_EQ(std::to_string(static_cast<int>(reinterpret_cast<intptr_t>(first))), record[1].window);
    EXPECT_EQ(fixture::CountStandinRecord(exe_, "start"), 1u);

    ::PostMessageA(gateway, standin::CloseRequestMessage, 0, 0);
    EXPECT_EQ(WaitForExit(p), 0u);
    EXPECT_EQ(::WaitForSingleObject(decoy.get(), kLong), WAIT_OBJECT_0) << "the decoy outlived its gateway";
}

TEST_F(StandinRun, StartDelayCreatesTheWindowBeforeItIsIdle) {
    fixture::WriteStandinScript(exe_, {"startdelay=1500"});
    StartedProcess p;
    // The 20000 ms idle wait easily covers the 1500 ms delay, so a slow start still counts as a
    // success here.
    ASSERT_EQ(Launch(p), 0u);
    EXPECT_NE(WaitForGatewayWindow(p.id), nullptr);
}

TEST_F(StandinRun, RunsAreNumberedAndFollowTheirScriptLines) {
    fixture::WriteStandinScript(exe_, {"# first run asks for a relaunch", "exit=100:986", "", "exit=100:987",
                                       "exit=100:3"});
    // Comment and blank lines do not count as runs: run 1 takes 986, run 2 takes 987 and run 3
    // takes 3. Run 4 has no line of its own and repeats the last one.
    const DWORD expected[] = {986, 987, 3, 3};
    for (DWORD code : expected) {
        StartedProcess p = fixture::StartProcess(exe_, " /service", folder_);
        EXPECT_EQ(WaitForExit(p), code);
    }
    std::vector<RecordLine> record = fixture::ReadStandinRecord(exe_);
    // Four runs with a start and an exit line each. Run n has its start at 2 * (n - 1) and its
    // exit right behind it, so run 3 is found at 4 and 5.
    ASSERT_EQ(record.size(), 8u);
    for (unsigned run = 1; run <= 4; ++run) {
        EXPECT_EQ(record[2 * (run - 1)].run, run);
        EXPECT_EQ(record[2 * (run - 1) + 1].exitCode, expected[run - 1]);
    }

    // A new scenario: with the record deleted, the next start is run 1 again.
    fixture::ResetStandinRecord(exe_);
    StartedProcess p = fixture::StartProcess(exe_, " /service", folder_);
    EXPECT_EQ(WaitForExit(p), 986u);
    EXPECT_EQ(fixture::ReadStandinRecord(exe_).at(0).run, 1u);
}

TEST_F(StandinRun, ACopyUnderAnotherNameUsesItsOwnFiles) {
    // Both copies share one folder, so the file name alone has to keep t1.script and t1.record
    // apart from the files of gw.exe. The code 985 proves which script was read.
    std::string other = fixture::PlaceStandin(folder_, "t1.exe");
    fixture::WriteStandinScript(exe_, {"exit=100:986"});
    fixture::WriteStandinScript(other, {"exit=100:985"});
    StartedProcess p = fixture::StartProcess(other, " /service", folder_);
    EXPECT_EQ(WaitForExit(p), 985u);
    EXPECT_EQ(fixture::CountStandinRecord(other, "start"), 1u);
    // The first copy was never started, and reading its record gives an empty list.
    EXPECT_TRUE(fixture::ReadStandinRecordLines(exe_).empty());
}
