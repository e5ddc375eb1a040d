// The command line as the process gets it: split into arguments, each switch
// classified and run left to right against recording operations.
// Input: one byte that decides which operations fail, then the command line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/settings.h"
#include "fuzz_check.h"
#include "native_support.h"

namespace {

unsigned failMask = 0;
std::vector<std::string> calls;
int callResults = 0;  // how many operations gave a result, the last one in lastResult
bool lastResult = true;

// The n-th operation with a result fails when bit n % 8 of the first byte is set.
bool Outcome() {
    lastResult = (failMask >> (callResults++ % 8) & 1) == 0;
    return lastResult;
}

const app::SwitchOperations recorder = {
    [](char letter, bool interactive) {
        calls.push_back(std::string("install ") + letter + (interactive ? "I" : ""));
        return Outcome();
    },
    [] {
        calls.push_back("uninstall");
        return Outcome();
    },
    [](bool start) {
        calls.push_back(start ? "start" : "stop");
        return Outcome();
    },
    [] {
        calls.push_back("restart");
        return Outcome();
    },
    [](const std::string& name) { calls.push_back("add " + name); },
    [](const std::string& name) { calls.push_back("remove " + name); },
    [](const std::string& name, char letter) { calls.push_back(std::string("starttype ") + letter + name); },
};

// What one switch must make the loop do, from its classification alone.
std::string ExpectedCall(const app::SwitchAction& a) {
    using app::SwitchKind;
    switch (a.kind) {
        case SwitchKind::Install: return std::string("install ") + a.letter + (a.interactive ? "I" : "");
        case SwitchKind::Uninstall: return "uninstall";
        case SwitchKind::Restart: return "restart";
        case SwitchKind::Start: return "start";
        case SwitchKind::Stop: return "stop";
        case SwitchKind::AddDependency: return "add " + a.name;
        case SwitchKind::RemoveDependency: return "remove " + a.name;
        case SwitchKind::ChangeStartType: return std::string("starttype ") + a.letter + a.name;
        default: return "";
    }
}

bool HasResult(app::SwitchKind kind) {
    using app::SwitchKind;
    return kind == SwitchKind::Install || kind == SwitchKind::Uninstall || kind == SwitchKind::Restart ||
           kind == SwitchKind::Start || kind == SwitchKind::Stop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    failMask = data[0];
    const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::string> arguments = app::SplitCommandLine(line);

    // Quotes only group and a zero character ends the line: no argument holds
    // either, and every argument quoted and joined by blanks splits back the same.
    std::string joined;
    size_t characters = 0;
    for (const std::string& argument : arguments) {
        FUZZ_CHECK(argument.find('"') == std::string::npos && argument.find('\0') == std::string::npos);
        joined += (joined.empty() ? "\"" : " \"") + argument + "\"";
        characters += argument.size();
    }
    FUZZ_CHECK(characters <= line.size());
    FUZZ_CHECK(app::SplitCommandLine(joined) == arguments);

    std::vector<std::string> switches(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    calls.clear();
    callResults = 0;
    lastResult = true;
    nativetest::PrintedLines().clear();
    app::ProgramSettings.LogEnabled = false;
    const int exitCode = app::RunSwitches(switches, "prog.exe", recorder);

    // The loop against the table: switch by switch, the call the classification
    // names, up to /? or the first failed operation.
    std::vector<std::string> expectedCalls, expectedLines;
    bool expectLog = false, stopped = false;
    int unknown = 0, results = 0;
    for (const std::string& argument : switches) {
        const std::string upper = app::UpperAscii(argument);
        FUZZ_CHECK(upper.size() == argument.size());
        for (size_t i = 0; i < upper.size(); ++i) {
            const char c = argument[i];
            FUZZ_CHECK(upper[i] == (c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
        }
        const app::SwitchAction action = app::ClassifySwitch(upper);
        FUZZ_CHECK(action.name.size() <= 255);
        FUZZ_CHECK(action.name.empty() || upper.compare(4, action.name.size(), action.name) == 0);
        if (action.kind == app::SwitchKind::Usage) {
            for (const std::string& usage : app::UsageText("prog.exe")) expectedLines.push_back(usage);
            stopped = true;
            break;
        }
        if (action.kind == app::SwitchKind::Unknown) {
            expectedLines.push_back("Unknown parameter: " + upper);
            ++unknown;
        }
        if (action.kind == app::SwitchKind::EnableLog) expectLog = true;
        const std::string call = ExpectedCall(action);
        if (!call.empty()) expectedCalls.push_back(call);
        if (HasResult(action.kind) && (failMask >> (results++ % 8) & 1) != 0) {
            stopped = true;
            break;
        }
    }
    if (!stopped && unknown > 0) expectedLines.push_back("Use prog.exe /? to show short help");
    FUZZ_CHECK(calls == expectedCalls);
    FUZZ_CHECK(nativetest::PrintedLines() == expectedLines);
    FUZZ_CHECK(app::ProgramSettings.LogEnabled == expectLog);
    FUZZ_CHECK(exitCode == (lastResult ? 0 : 1));
    return 0;
}
