// Argument splitting, switch classification and the switch loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/settings.h"

using app::SwitchKind;

// Each row pairs a raw command line with the full argument list expected. The program path gets no
// special treatment: it comes back as the first element, and an empty line gives an empty list
// rather than one empty argument. Trailing blanks add nothing, so "p   " yields just "p".
TEST(SplitCommandLine, BlanksAndControlCharactersSeparateQuotesGroupAndAreRemoved) {
    struct Case {
        std::string line;
        std::vector<std::string> expected;
    } cases[] = {
        {"prog.exe", {"prog.exe"}},
        {"\"C:\\My Tools\\prog.exe\" /i  /s", {"C:\\My Tools\\prog.exe", "/i", "/s"}},
        {"p /SI=\"My Service\"", {"p", "/SI=My Service"}},
        {"p\t/a\x01/b\x1f/c", {"p", "/a", "/b", "/c"}},
        {"p \"\"", {"p", ""}},                    // an empty quoted argument stays an (empty) argument
        {"p a\\\"b c\"", {"p", "a\\b c"}},        // no backslash escapes: the quote still groups
        {"p \"unterminated arg", {"p", "unterminated arg"}},
        {"p   ", {"p"}},
        {"", {}},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // line tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(app::SplitCommandLine(c.line), c.expected) << c.line;
}

TEST(UpperAscii, ChangesOnlyAsciiLetters) {
    // The bytes \xe4 and \xf6 must come back unchanged, so the result can't depend on a locale's
    // idea of upper case. The final z is no hex digit, which ends the escape before it.
    EXPECT_EQ(app::UpperAscii("/si=abc\xe4\xf6z"), "/SI=ABC\xe4\xf6Z");
}

// Rows are given in upper case because the switch loop raises arguments before they are
// classified. Longer forms must not fall back to a shorter switch: "/SS" is Restart, but "/SSX" is
// Unknown rather than Start. An empty name is accepted after "/SI=" yet makes "/CA=" Unknown.
TEST(ClassifySwitch, FirstMatchingRowDecides) {
    struct Case {
        const char* arg;
        SwitchKind kind;
        // For installs this is the start type and not the switch's own letter, so "/I" expects
        // 'M'. Kinds without a start type expect 0.
        char letter;
        bool interactive;
        std::string name;
    } cases[] = {
        {"/?", SwitchKind::Usage, 0, false, ""},
        {"/I", SwitchKind::Install, 'M', false, ""},
        {"/II", SwitchKind::Install, 'M', true, ""},
        {"/A", SwitchKind::Install, 'A', false, ""},
        {"/AI", SwitchKind::Install, 'A', true, ""},
        {"/D", SwitchKind::Install, 'D', false, ""},
        {"/DI", SwitchKind::Install, 'D', true, ""},
        {"/R", SwitchKind::Uninstall, 0, false, ""},
        {"/REMOVE", SwitchKind::Uninstall, 0, false, ""},
        {"/SS", SwitchKind::Restart, 0, false, ""},
        {"/SI=NAME", SwitchKind::AddDependency, 0, false, "NAME"},
        {"/SI=", SwitchKind::AddDependency, 0, false, ""},
        {"/SR=NAME", SwitchKind::RemoveDependency, 0, false, "NAME"},
        {"/S", SwitchKind::Start, 0, false, ""},
        {"/P", SwitchKind::Stop, 0, false, ""},
        {"/CA=SVC", SwitchKind::ChangeStartType, 'A', false, "SVC"},
        {"/CM=SVC", SwitchKind::ChangeStartType, 'M', false, "SVC"},
        {"/CI=SVC", SwitchKind::ChangeStartType, 'I', false, "SVC"},
        {"/CDXSVC", SwitchKind::ChangeStartType, 'D', false, "SVC"},  // the fourth character is not read
        {"/CA=", SwitchKind::Unknown, 0, false, ""},
        {"/L", SwitchKind::EnableLog, 0, false, ""},
        {"/SSX", SwitchKind::Unknown, 0, false, ""},
        {"/SX", SwitchKind::Unknown, 0, false, ""},
        {"/LX", SwitchKind::Unknown, 0, false, ""},
        {"", SwitchKind::Unknown, 0, false, ""},
        {"I", SwitchKind::Unknown, 0, false, ""},
    };
    for (const Case& c : cases) {
        app::SwitchAction action = app::ClassifySwitch(c.arg);
        EXPECT_EQ(action.kind, c.kind) << c.arg;
        EXPECT_EQ(action.letter, c.letter) << c.arg;
        EXPECT_EQ(action.interactive, c.interactive) << c.arg;
        EXPECT_EQ(action.name, c.name) << c.arg;
    }
}

// A name of 300 characters loses its last 45 without turning the switch into Unknown. The limit
// applies to the name alone, not to the prefix before it.
TEST(ClassifySwitch, ServiceNameIsCutAt255Characters) {
    std::string longName(300, 'N');
    EXPECT_EQ(app::ClassifySwitch("/SI=" + longName).name, std::string(255, 'N'));
    EXPECT_EQ(app::ClassifySwitch("/SR=" + longName).name.size(), 255u);
    EXPECT_EQ(app::ClassifySwitch("/CA=" + longName).name.size(), 255u);
}

TEST(UsageText, SwitchLinesBeginWithTheProgramFileName) {
    std::vector<std::string> lines = app::UsageText("linkhostsrv.exe");
    // Three heading lines and thirteen switch lines. ASSERT ends the test on a wrong count, before
    // the indexes up to 15 could run past the end.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], std::string(40, '-'));
    EXPECT_EQ(lines[1], "ORVEN Modbus Gateway service usage help");
    EXPECT_EQ(lines[2], std::string(40, '-'));
    EXPECT_EQ(lines[3], "linkhostsrv.exe /I to install the service for manual startup");
    EXPECT_EQ(lines[15], "linkhostsrv.exe /? This help");
}

// The switch loop against recorded stand-ins for the administration operations.
namespace {
// Shared by the recorder's lambdas, which capture nothing, and by the tests that compare it. The
// order of entries is the order in which the operations were called.
std::vector<std::string> calls;
bool failInstall = false;
bool failStart = false;

// The lambdas are matched to the members of SwitchOperations by position, so their order here must
// follow the order of declaration there.
const app::SwitchOperations recorder = {
    [](char letter, bool interactive) {
        // The std::string is needed: adding a char to a bare literal would move the pointer
        // instead of appending the letter.
        calls.push_back(std::string("install ") + letter + (interactive ? " interactive" : ""));
        return !failInstall;
    },
    [] {
        calls.push_back("uninstall");
        return true;
    },
    [](bool start) {
        calls.push_back(start ? "start" : "stop");
        // Only a start can be made to fail; a stop succeeds whatever failStart says.
        return !(start && failStart);
    },
    [] {
        calls.push_back("restart");
        return true;
    },
    [](const std::string& name) { calls.push_back("add " + name); },
    [](const std::string& name) { calls.push_back("remove " + name); },
    [](const std::string& name, char letter) { calls.push_back(std::string("starttype ") + letter + " " + name); },
};

// The recorder's variables and ProgramSettings outlive a single test, so each test begins by
// resetting them. Logging is also switched off afterwards, so that it doesn't stay on for later
// tests in the same process.
struct SwitchRun : ::testing::Test {
    void SetUp() override {
        calls.clear();
        failInstall = failStart = false;
        app::ProgramSettings.LogEnabled = false;
    }
    void TearDown() override { app::ProgramSettings.LogEnabled = false; }
    int run(std::vector<std::string> args) { return app::RunSwitches(args, "linkhostsrv.exe", recorder); }
};
}  // namespace

TEST_F(SwitchRun, RunsSwitchesLeftToRightUpperCased) {
    // Names are raised along with the switches, so "/cm=svc" is recorded as "starttype M SVC".
    EXPECT_EQ(run({"/s", "/p", "/si=svc", "/sr=svc", "/cm=svc", "/ss", "/ai", "/remove"}), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop", "add SVC", "remove SVC", "starttype M SVC", "restart",
                                               "install A interactive", "uninstall"}));
}

TEST_F(SwitchRun, FailedOperationStopsWithExitCodeOne) {
    failInstall = true;
    // The failed install ends the loop, so "/S" leaves no entry.
    EXPECT_EQ(run({"/I", "/S"}), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"install M"}));

    // SetUp runs once per test, so the second half has to clear the first half's entries and
    // failure itself.
    calls.clear();
    failInstall = false;
    failStart = true;
    // An unknown switch reaches no operation and doesn't end the loop: "/X" is passed over, "/S"
    // fails, and "/P" is never reached.
    EXPECT_EQ(run({"/X", "/S", "/P"}), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"start"}));
}

TEST_F(SwitchRun, LogSwitchOnlyEnablesLogging) {
    EXPECT_EQ(run({"/L"}), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(app::ProgramSettings.LogEnabled);
}
