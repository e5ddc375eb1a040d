// The stand-in's script and record formats.
#include <gtest/gtest.h>

#include "standin/script.h"

using standin::ParseRunScript;
using standin::RecordLine;
using standin::RunScript;

TEST(StandinScript, DefaultRunIsReadyAtOnceAndClosesWithZero) {
    RunScript s = ParseRunScript("");
    // readyAfter has three meanings: no value is never ready, 0 is ready at once, and a larger
    // number is a delay in milliseconds.
    ASSERT_TRUE(s.readyAfter.has_value());
    EXPECT_EQ(*s.readyAfter, 0u);
    EXPECT_TRUE(s.window);
    EXPECT_TRUE(s.idle);
    EXPECT_TRUE(s.closeExits);
    EXPECT_EQ(s.closeCode, 0u);
    EXPECT_EQ(s.closeDelay, 0u);
    EXPECT_EQ(s.readyQuery, 0u);
    // These are empty unless a directive sets them, and an empty one means the event does not
    // happen at all.
    EXPECT_FALSE(s.hangAfter || s.exitAfter || s.crashAfter);
    EXPECT_EQ(s.startDelay, 0u);
}

TEST(StandinScript, EveryDirectiveIsRead) {
    RunScript s = ParseRunScript(
        "ready=1500 window=no idle=never close=ignore closecode=986 closedelay=250 closesleep=900 hang=700 "
        "exit=3000:4294967295 crash=9000 startdelay=40 readyquery=3 clock=yes exitready=987 decoy=yes");
    ASSERT_TRUE(s.readyAfter.has_value());
    EXPECT_EQ(*s.readyAfter, 1500u);
    EXPECT_FALSE(s.window);
    EXPECT_FALSE(s.idle);
    EXPECT_FALSE(s.closeExits);
    EXPECT_EQ(s.closeCode, 986u);
    EXPECT_EQ(s.closeDelay, 250u);
    EXPECT_EQ(s.closeSleep, 900u);
    EXPECT_EQ(s.readyQuery, 3u);
    EXPECT_EQ(s.hangAfter, 700u);
    EXPECT_EQ(s.exitAfter, 3000u);
    EXPECT_EQ(s.exitCode, 4294967295u);
    EXPECT_EQ(s.crashAfter, 9000u);
    EXPECT_EQ(s.exitWhenReadyCode, 987u);
    EXPECT_EQ(s.startDelay, 40u);
    EXPECT_TRUE(s.clock);
    EXPECT_TRUE(s.decoy);
    EXPECT_FALSE(ParseRunScript("").decoy);
    EXPECT_TRUE(s.rejected.empty());
    const RunScript hangs = ParseRunScript("close=hang");
    EXPECT_TRUE(hangs.closeHangs);
    EXPECT_FALSE(hangs.closeExits);
    EXPECT_FALSE(ParseRunScript("close=hang close=exit").closeHangs);
    EXPECT_EQ(ParseRunScript("clock=maybe").rejected, std::vector<std::string>{"clock=maybe"});
}

TEST(StandinScript, BlanksTabsUnknownKeysAndOverrides) {
    // Blanks and tabs both separate words, and the carriage return left from a Windows line end
    // must be dropped. If it stayed, the last value would be "exit\r", which is no known value,
    // and close=ignore would remain in force.
    RunScript s = ParseRunScript("\t ready=never  colour=blue\tready=200 noequals close=ignore close=exit\r");
    EXPECT_EQ(s.readyAfter, 200u);  // the later directive wins
    EXPECT_TRUE(s.closeExits);
    EXPECT_TRUE(s.rejected.empty());  // unknown keys and bare words are not errors
    // "never" removes the default of 0 instead of storing some very large delay.
    EXPECT_FALSE(ParseRunScript("ready=never").readyAfter.has_value());
}

TEST(StandinScript, BadValuesOfKnownKeysAreIgnoredAndListed) {
    // Numbers are plain digits that fit into 32 bits: -1 and 1e3 are refused, and so is
    // 4294967296, one above the largest. exit needs both of its numbers. A refused word leaves the
    // setting as it was, and reading goes on, so the final closecode=7 still counts.
    RunScript s = ParseRunScript("ready=-1 closecode=4294967296 exit=100 exit=x:1 window=maybe hang= crash=1e3 "
                                 "closecode=7");
    EXPECT_EQ(s.readyAfter, 0u);
    EXPECT_EQ(s.closeCode, 7u);
    EXPECT_TRUE(s.window);
    EXPECT_FALSE(s.exitAfter || s.hangAfter || s.crashAfter);
    // Refused words are kept whole and in the order of the script, so a typing error can be
    // reported as it was written.
    EXPECT_EQ(s.rejected, (std::vector<std::string>{"ready=-1", "closecode=4294967296", "exit=100", "exit=x:1",
                                                    "window=maybe", "hang=", "crash=1e3"}));
}

TEST(StandinScript, RunsPickTheirLineAndLaterRunsTheLast) {
    // Both kinds of line end occur here, along with blank lines and an indented comment. What
    // remains is three usable lines, for runs 1 to 3.
    const std::string script = "# a comment\r\nexit=100:986\r\n\r\n   \n  # indented comment\nready=never\r\nclosecode=5";
    EXPECT_EQ(standin::SelectScriptLine(script, 1), "exit=100:986");
    EXPECT_EQ(standin::SelectScriptLine(script, 2), "ready=never");
    EXPECT_EQ(standin::SelectScriptLine(script, 3), "closecode=5");
    EXPECT_EQ(standin::SelectScriptLine(script, 4), "closecode=5");
    EXPECT_EQ(standin::SelectScriptLine(script, 99), "closecode=5");
    // With no usable line the result is empty text, which ParseRunScript reads as the default run.
    EXPECT_EQ(standin::SelectScriptLine("", 1), "");
    EXPECT_EQ(standin::SelectScriptLine("# only a comment\r\n\r\n", 3), "");
}

TEST(StandinScript, FilesBesideTheProgramFollowItsOwnName) {
    // The new ending replaces what follows the last dot of the file name. A dot in a folder name
    // does not count, so C:\a.b\gw just gains the ending, and gw.x.exe loses no more than its
    // .exe.
    EXPECT_EQ(standin::SiblingPath("C:\\Tools\\t1.exe", ".record"), "C:\\Tools\\t1.record");
    EXPECT_EQ(standin::SiblingPath("C:\\My Tools\\OrvenModbusGw.EXE", ".script"), "C:\\My Tools\\OrvenModbusGw.script");
    EXPECT_EQ(standin::SiblingPath("C:\\a.b\\gw", ".record"), "C:\\a.b\\gw.record");
    EXPECT_EQ(standin::SiblingPath("C:\\a.b\\gw.x.exe", ".record"), "C:\\a.b\\gw.x.record");
}

TEST(StandinRecord, LinesReadBackAsWritten) {
    std::string start = standin::StartLine(3, 1234, "\"C:\\My cwd=x\\gw.exe\" /service", "C:\\Tools");
    EXPECT_EQ(start, "start run=3 pid=1234 cmdline=\"C:\\My cwd=x\\gw.exe\" /service cwd=C:\\Tools");
    RecordLine r = standin::ParseRecordLine(start);
    ASSERT_EQ(r.kind, RecordLine::Kind::Start);
    EXPECT_EQ(r.run, 3u);
    EXPECT_EQ(r.pid, 1234u);
    // The folder follows the last " cwd=", whatever the command line holds.
    EXPECT_EQ(r.commandLine, "\"C:\\My cwd=x\\gw.exe\" /service");
    EXPECT_EQ(r.currentFolder, "C:\\Tools");

    r = standin::ParseRecordLine(standin::MessageLine(1795));
    EXPECT_EQ(r.kind, RecordLine::Kind::Message);
    EXPECT_EQ(r.message, 1795u);
    r = standin::ParseRecordLine(standin::ExitLine(3221225477u));
    EXPECT_EQ(r.kind, RecordLine::Kind::Exit);
    EXPECT_EQ(r.exitCode, 3221225477u);
    EXPECT_EQ(standin::ParseRecordLine(standin::CrashLine()).kind, RecordLine::Kind::Crash);
    // A window's handle as the service's log shows it: its 32 bits, signed.
    const std::string decoy = standin::DecoyLine(77, reinterpret_cast<const void*>(static_cast<intptr_t>(-3)));
    EXPECT_EQ(decoy, "decoy pid=77 window=-3");
    r = standin::ParseRecordLine(decoy);
    EXPECT_EQ(r.kind, RecordLine::Kind::Decoy);
    EXPECT_EQ(r.pid, 77u);
    EXPECT_EQ(r.window, "-3");
    EXPECT_EQ(standin::ParseRecordLine("decoy pid=77").kind, RecordLine::Kind::Unknown);
    EXPECT_EQ(standin::ParseRecordLine("start run=x pid=1 cmdline= cwd=").kind, RecordLine::Kind::Unknown);
    EXPECT_EQ(standin::ParseRecordLine("exit").kind, RecordLine::Kind::Unknown);
}

TEST(StandinRecord, RunsAreCountedByTheirStartLines) {
    // The second command line itself holds "start run=". Counting that text anywhere would give 3
    // runs; counting lines that begin with it gives the correct 2.
    std::string record = standin::StartLine(1, 10, "a", "b") + "\r\nmsg 1795\r\nexit 986\r\n" +
                         standin::StartLine(2, 11, "start run=", "c") + "\r\ncrash\r\n";
    EXPECT_EQ(standin::CountRuns(record), 2u);
    EXPECT_EQ(standin::CountRuns(""), 0u);
    std::vector<RecordLine> lines = standin::ParseRecord(record);
    // Three lines from the first run and two from the second. The line end at the close of the
    // text does not add an empty sixth entry.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].run, 2u);
    EXPECT_EQ(lines[4].kind, RecordLine::Kind::Crash);
}
