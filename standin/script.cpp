/*
 * Turns script text into the settings of one run, and builds and reads back the lines of the run
 * record. On the script side, a run number picks one line, which is cut into blank-separated words
 * that each change one field of a RunScript filled with defaults. On the record side, the line
 * builders and the parser must agree on prefixes, field order and spacing, because the parser
 * finds its fields by those literal texts. Both sides share the line splitter and the strict
 * number reader. Nothing here keeps state between calls, and bad input gives an empty, default or
 * Unknown result instead of an error.
 */
#include "standin/script.h"

namespace standin {

namespace {

// A carriage return counts as blank, so one left inside a line separates words and never ends up
// in a value.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Blank lines come back as empty strings, but a final line end adds no extra entry: "a\r\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> SplitLinesAnyEnd(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> SplitBlanks(const std::string& line) {
    std::vector<std::string> words;
    std::string::size_type i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        std::string::size_type start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        // After trailing blanks the word has no length, so a line of blanks gives no words at all.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix simply compares unequal, so no length check is needed first.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Applies one key=value directive; false when the key is known but the value is not.
bool Apply(RunScript& s, const std::string& key, const std::string& value) {
    // Read once for all the numeric keys; keys that take words ignore it, so an empty result is an
    // error only where a branch checks it.
    std::optional<uint32_t> number = ParseUnsigned(value);
    if (key == "ready") {
        if (value == "never") {
            // Clears the default of 0 as well as a number set earlier on the line.
            s.readyAfter.reset();
            return true;
        }
        if (!number) return false;
        s.readyAfter = number;
    } else if (key == "readyquery") {
        if (!number) return false;
        // A count of 0 leaves the readyAfter time in charge, since the status reply looks at the
        // count only when it is above 0.
        s.readyQuery = *number;
    } else if (key == "window") {
        if (value != "yes" && value != "no") return false;
        s.window = value == "yes";
    } else if (key == "idle") {
        if (value != "never") return false;
        // No value turns this back on, so a later directive cannot undo idle=never.
        s.idle = false;
    } else if (key == "close") {
        if (value != "exit" && value != "ignore" && value != "hang") return false;
        // Both flags are set each time, so a later close= fully replaces an earlier one:
        // close=hang then close=exit leaves closeHangs false.
        s.closeExits = value == "exit";
        s.closeHangs = value == "hang";
    } else if (key == "closecode") {
        if (!number) return false;
        s.closeCode = *number;
    } else if (key == "closedelay") {
        if (!number) return false;
        s.closeDelay = *number;
    } else if (key == "closesleep") {
        if (!number) return false;
        s.closeSleep = *number;
    } else if (key == "hang") {
        if (!number) return false;
        s.hangAfter = number;
    } else if (key == "exit") {
        std::string::size_type colon = value.find(':');
        if (colon == std::string::npos) return false;
        std::optional<uint32_t> after = ParseUnsigned(value.substr(0, colon));
        std::optional<uint32_t> code = ParseUnsigned(value.substr(colon + 1));
        // Both halves must be good before either is stored, so a bad value leaves an earlier exit=
        // whole. "500:3" means code 3 after 500 ms; "500", "500:" and "1:2:3" are rejected.
        if (!after || !code) return false;
        s.exitAfter = after;
        s.exitCode = *code;
    } else if (key == "exitready") {
        if (!number) return false;
        s.exitWhenReadyCode = number;
    } else if (key == "crash") {
        if (!number) return false;
        s.crashAfter = number;
    } else if (key == "startdelay") {
        if (!number) return false;
        s.startDelay = *number;
    } else if (key == "clock") {
        if (value != "yes" && value != "no") return false;
        s.clock = value == "yes";
    } else if (key == "decoy") {
        if (value != "yes" && value != "no") return false;
        s.decoy = value == "yes";
    }
    return true;  // unknown keys are ignored
}

}  // namespace

std::optional<uint32_t> ParseUnsigned(const std::string& text) {
    // Ten digits are enough for 4294967295, and keep the 64-bit sum below from overflowing.
    // Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967295 passes, 4294967296 does not.
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(value);
}

RunScript ParseRunScript(const std::string& line) {
    RunScript script;
    for (const std::string& word : SplitBlanks(line)) {
        std::string::size_type eq = word.find('=');
        // A word without '=' is skipped and, unlike a bad value, is not listed in rejected. Only
        // the first '=' splits, so later ones stay in the value.
        if (eq == std::string::npos) continue;
        if (!Apply(script, word.substr(0, eq), word.substr(eq + 1))) script.rejected.push_back(word);
    }
    return script;
}

std::string SelectScriptLine(const std::string& scriptText, unsigned run) {
    std::vector<std::string> usable;
    for (const std::string& line : SplitLinesAnyEnd(scriptText)) {
        std::vector<std::string> words = SplitBlanks(line);
        // Testing the first word rather than the first character lets a '#' comment be indented.
        // The test for no words must come first, as front() needs one.
        if (words.empty() || words.front()[0] == '#') continue;
        usable.push_back(line);
    }
    if (usable.empty()) return std::string();
    // Keeps run - 1 below from wrapping around for run 0, which is treated as the first run.
    if (run == 0) run = 1;
    return run <= usable.size() ? usable[run - 1] : usable.back();
}

std::string SiblingPath(const std::string& programPath, const std::string& extension) {
    std::string::size_type slash = programPath.find_last_of("\\/");
    std::string::size_type dot = programPath.rfind('.');
    std::string base = programPath;
    // A dot before the last slash belongs to a folder: "C:\a.b\gw" keeps its whole path, while
    // "C:\a.b\gw.exe" loses ".exe".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.erase(dot);
    return base + extension;
}

std::string StartLine(unsigned run, uint32_t pid, const std::string& commandLine, const std::string& currentFolder) {
    // The command line goes in unescaped, so ParseRecordLine depends on this field order to find
    // where it begins and ends.
    return "start run=" + std::to_string(run) + " pid=" + std::to_string(pid) + " cmdline=" + commandLine +
           " cwd=" + currentFolder;
}

std::string MessageLine(unsigned message) { return "msg " + std::to_string(message); }
std::string ExitLine(uint32_t code) { return "exit " + std::to_string(code); }
std::string CrashLine() { return "crash"; }
std::string ClockLine(const std::string& event, uint64_t microseconds) {
    return "clock " + event + " " + std::to_string(microseconds);
}

std::string DecoyLine(uint32_t pid, const void* window) {
    // The handle's value fits in 32 bits, also in a 64-bit process.
    const auto handle = static_cast<int32_t>(reinterpret_cast<intptr_t>(window));
    return "decoy pid=" + std::to_string(pid) + " window=" + std::to_string(handle);
}

unsigned CountRuns(const std::string& recordText) {
    unsigned runs = 0;
    for (const std::string& line : SplitLinesAnyEnd(recordText)) {
        // The blank in the prefix is part of the test; a "clock start" line does not count,
        // because only the beginning of the line is compared.
        if (StartsWith(line, "start ")) ++runs;
    }
    return runs;
}

RecordLine ParseRecordLine(const std::string& line) {
    // The kind stays Unknown until a line has parsed completely, so a malformed line, or a clock
    // line, which has no branch here, still returns its text.
    RecordLine r;
    r.text = line;
    if (StartsWith(line, "start ")) {
        // The command line may hold anything; the current folder follows the last " cwd=".
        std::string::size_type pidAt = line.find(" pid=");
        std::string::size_type cmdAt = line.find(" cmdline=");
        std::string::size_type cwdAt = line.rfind(" cwd=");
        if (!StartsWith(line, "start run=") || pidAt == std::string::npos || cmdAt == std::string::npos ||
            cwdAt == std::string::npos || !(pidAt < cmdAt && cmdAt < cwdAt)) {
            return r;
        }
        // The offsets are the lengths of the labels: 10 for "start run=", 5 for " pid=", 9 for "
        // cmdline=". In "start run=2 pid=40 cmdline=gw cwd=C:\" pidAt is 11 and cmdAt 18, which
        // gives "2" and "40".
        std::optional<uint32_t> run = ParseUnsigned(line.substr(10, pidAt - 10));
        std::optional<uint32_t> pid = ParseUnsigned(line.substr(pidAt + 5, cmdAt - pidAt - 5));
        if (!run || !pid) return r;
        r.kind = RecordLine::Kind::Start;
        r.run = *run;
        r.pid = *pid;
        r.commandLine = line.substr(cmdAt + 9, cwdAt - cmdAt - 9);
        r.currentFolder = line.substr(cwdAt + 5);
    } else if (StartsWith(line, "msg ")) {
        if (std::optional<uint32_t> message = ParseUnsigned(line.substr(4))) {
            r.kind = RecordLine::Kind::Message;
            r.message = *message;
        }
    } else if (StartsWith(line, "exit ")) {
        if (std::optional<uint32_t> code = ParseUnsigned(line.substr(5))) {
            r.kind = RecordLine::Kind::Exit;
            r.exitCode = *code;
        }
    } else if (line == "crash") {
        r.kind = RecordLine::Kind::Crash;
    } else if (StartsWith(line, "decoy pid=")) {
        std::string::size_type windowAt = line.find(" window=");
        std::optional<uint32_t> pid =
            windowAt == std::string::npos ? std::nullopt : ParseUnsigned(line.substr(10, windowAt - 10));
        // When " window=" is missing pid is empty, so the sum with windowAt is never evaluated.
        // The handle must have at least one character but is not checked to be a number.
        if (pid && windowAt + 8 < line.size()) {
            r.kind = RecordLine::Kind::Decoy;
            r.pid = *pid;
            r.window = line.substr(windowAt + 8);
        }
    }
    return r;
}

std::vector<RecordLine> ParseRecord(const std::string& recordText) {
    std::vector<RecordLine> lines;
    for (const std::string& line : SplitLinesAnyEnd(recordText)) {
        // Unknown lines are kept in their place, so the result follows the order of the record.
        if (!line.empty()) lines.push_back(ParseRecordLine(line));
    }
    return lines;
}

}  // namespace standin
