// Runs the test entries one after another on the machine it runs on, without
// anything but Windows: the list the build wrote beside the test programs
// (entries.txt), each program with its gtest filter and time-out. Reports each
// test, writes a JUnit file and a summary as entries finish, and ends with 0 only
// when every entry passed, skipped no test its list does not allow to skip there,
// and left the machine as it found it.
//
//   orven_runner [--list FILE] [--guest] [--only NAME[,NAME...]] [--machine-changing]
//                [--logs FOLDER] [--junit FILE] [--summary FILE]
//
// --guest runs the entries of the 32-bit list alone (the list of build/win32-tests
// on 64-bit Windows runs under WOW64). --machine-changing also runs the entries
// that change what the machine needs to log on (a throwaway machine's option).
// Each entry's output goes to FOLDER\NAME.log and gtest's report to FOLDER\NAME.xml
// (default: runner-logs beside the list); the JUnit file defaults to
// FOLDER\junit.xml, the summary (Markdown) to FOLDER\summary.md.
#include <windows.h>
#include <msi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fixture/machine_state.h"
#include "win/handle.h"

namespace {

struct Entry {
    std::string name, program, filter, settings;
    DWORD timeoutS = 600;
    bool guest = false;
    std::vector<std::pair<std::string, std::string>> skips;  // system -> gtest patterns
    bool changesMachine = false;
};

enum Verdict { kPassed, kSkipped, kFailed };

// One test of an entry as gtest reported it.
struct TestCase {
    std::string suite, name;
    Verdict verdict = kPassed;
    double seconds = 0;
    std::string message;  // a failure's first message, a skip's reason
};

struct Result {
    std::string name;
    Verdict verdict = kFailed;
    double seconds = 0;
    std::vector<std::string> problems;  // of the entry as a whole
    std::vector<TestCase> tests;
    std::string output;  // the end of its output, for a failure
};

const char* const kVerdicts[] = {"PASS", "SKIP", "FAIL"};

std::vector<std::string> Split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type end = text.find(at, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string Join(const std::vector<std::string>& parts, const char* between) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : between) + part;
    return text;
}

std::string ReadAll(const std::string& path) {
    win::UniqueKernelHandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    if (!file) return bytes;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

// Writes beside the file and puts the new one in its place: a reader, or a run
// ended at any moment, finds the previous whole file or the new whole file.
bool WriteWhole(const std::string& path, const std::string& bytes) {
    const std::string partial = path + ".partial";
    {
        win::UniqueKernelHandle file(
            ::CreateFileA(partial.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        if (!file || !::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size() || !::FlushFileBuffers(file.get())) {
            return false;
        }
    }
    return ::MoveFileExA(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('\\') + 1); }

std::string FullPath(const std::string& path) {
    char full[MAX_PATH * 4] = {};
    DWORD length = ::GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return length > 0 && length < sizeof full ? std::string(full) : path;
}

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

// The list: an optional "root" line (the project folder the programs were built
// in), then one entry per line.
bool ReadList(const std::string& path, std::string& builtRoot, std::vector<Entry>& entries) {
    const std::string text = ReadAll(path);
    if (text.empty()) return false;
    for (std::string line : Split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> fields = Split(line, '\t');
        if (fields[0] == "root" && fields.size() == 2) {
            builtRoot = fields[1];
            continue;
        }
        if (fields.size() != 8) {
            std::printf("orven_runner: a line of %s has %u fields, not 8: %s\n", path.c_str(),
                        static_cast<unsigned>(fields.size()), line.c_str());
            return false;
        }
        Entry entry;
        entry.name = fields[0];
        entry.program = fields[1];
        entry.filter = fields[2];
        entry.timeoutS = std::strtoul(fields[3].c_str(), nullptr, 10);
        entry.guest = fields[4] == "1";
        entry.settings = fields[5];
        for (const std::string& skip : Split(fields[6], ' ')) {
            const std::string::size_type equals = skip.find('=');
            if (equals != std::string::npos) entry.skips.emplace_back(skip.substr(0, equals), skip.substr(equals + 1));
        }
        entry.changesMachine = fields[7] == "1";
        entries.push_back(entry);
    }
    return !entries.empty();
}

// The systems this machine counts as for the lists' allowed skips.
std::vector<std::string> Systems() {
    std::vector<std::string> systems = {"any", machine::RunsUnderWine() ? "wine" : "windows"};
    SYSTEM_INFO info = {};
    ::GetNativeSystemInfo(&info);
    if (info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL) systems.push_back("32-bit");
    return systems;
}

// gtest's patterns: '*' any text, '?' one character.
bool Matches(const char* pattern, const char* text) {
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '*') return Matches(pattern + 1, text) || (*text != '\0' && Matches(pattern, text + 1));
    return *text != '\0' && (*pattern == '?' || *pattern == *text) && Matches(pattern + 1, text + 1);
}

bool SkipAllowed(const Entry& entry, const std::vector<std::string>& systems, const std::string& test) {
    for (const auto& skip : entry.skips) {
        bool applies = false;
        for (const std::string& system : systems) applies = applies || skip.first == system;
        if (!applies) continue;
        for (const std::string& pattern : Split(skip.second, ':')) {
            if (Matches(pattern.c_str(), test.c_str())) return true;
        }
    }
    return false;
}

// --- gtest's XML report (--gtest_output=xml) ---------------------------------

std::string Unescaped(const std::string& text) {
    std::string out;
    for (std::string::size_type at = 0; at < text.size(); ++at) {
        if (text[at] != '&') {
            out += text[at];
            continue;
        }
        const std::string::size_type end = text.find(';', at);
        if (end == std::string::npos) {
            out += text.substr(at);
            break;
        }
        const std::string name = text.substr(at + 1, end - at - 1);
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (!name.empty() && name[0] == '#') {
            const unsigned long code = name.size() > 1 && (name[1] == 'x' || name[1] == 'X')
                                           ? std::strtoul(name.c_str() + 2, nullptr, 16)
                                           : std::strtoul(name.c_str() + 1, nullptr, 10);
            out += code < 0x100 ? static_cast<char>(code) : '?';
        } else {
            out += text.substr(at, end - at + 1);
        }
        at = end;
    }
    return out;
}

std::string Attribute(const std::string& tag, const char* name) {
    const std::string key = std::string(" ") + name + "=\"";
    const std::string::size_type at = tag.find(key);
    if (at == std::string::npos) return std::string();
    const std::string::size_type start = at + key.size(), end = tag.find('"', start);
    return end == std::string::npos ? std::string() : Unescaped(tag.substr(start, end - start));
}

// A message without the "file:line" line gtest puts first.
std::string WithoutLocation(const std::string& message) {
    const std::string::size_type line = message.find('\n');
    std::string text = line == std::string::npos ? message : message.substr(line + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The test cases of the report; false when it is not a whole report.
bool ReadReport(const std::string& xml, std::vector<TestCase>& tests) {
    if (xml.find("</testsuites>") == std::string::npos) return false;
    TestCase* open = nullptr;
    for (std::string::size_type at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
        if (xml.compare(at, 9, "<![CDATA[") == 0) {
            at = xml.find("]]>", at);
            if (at == std::string::npos) return false;
            continue;
        }
        const std::string::size_type end = xml.find('>', at);
        if (end == std::string::npos) return false;
        const std::string tag = xml.substr(at, end - at + 1);
        const bool closed = tag.size() >= 2 && tag[tag.size() - 2] == '/';
        if (tag.compare(0, 10, "<testcase ") == 0) {
            TestCase test;
            test.suite = Attribute(tag, "classname");
            test.name = Attribute(tag, "name");
            // What failed outside every test (a global set-up) has neither name.
            if (test.suite.empty() && test.name.empty()) test.name = "(outside the tests)";
            test.seconds = std::strtod(Attribute(tag, "time").c_str(), nullptr);
            test.verdict = Attribute(tag, "result") == "skipped" ? kSkipped : kPassed;
            tests.push_back(test);
            open = closed ? nullptr : &tests.back();
        } else if (tag == "</testcase>") {
            open = nullptr;
        } else if (open != nullptr && tag.compare(0, 9, "<failure ") == 0) {
            if (open->verdict != kFailed) open->message = WithoutLocation(Attribute(tag, "message"));
            open->verdict = kFailed;
        } else if (open != nullptr && tag.compare(0, 9, "<skipped ") == 0 && open->verdict != kFailed) {
            open->message = WithoutLocation(Attribute(tag, "message"));
            open->verdict = kSkipped;
        }
        at = end;
    }
    return true;
}

// --- Running one entry ----------------------------------------------------------

// Sets the entry's VAR=VALUE settings in this process (its programs inherit them)
// and gives back what each variable held before.
std::vector<std::pair<std::string, std::string>> ApplySettings(const std::string& settings) {
    std::vector<std::pair<std::string, std::string>> saved;
    if (settings.empty()) return saved;
    for (const std::string& setting : Split(settings, ',')) {
        const std::string::size_type equals = setting.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = setting.substr(0, equals);
        char old[4096] = {};
        DWORD length = ::GetEnvironmentVariableA(name.c_str(), old, sizeof old);
        saved.emplace_back(name, length > 0 && length < sizeof old ? std::string(old) : std::string("\x01"));
        ::SetEnvironmentVariableA(name.c_str(), setting.substr(equals + 1).c_str());
    }
    return saved;
}

void RestoreSettings(const std::vector<std::pair<std::string, std::string>>& saved) {
    for (const auto& setting : saved) {
        ::SetEnvironmentVariableA(setting.first.c_str(), setting.second == "\x01" ? nullptr : setting.second.c_str());
    }
}

// The processes still in the job, by name.
std::vector<std::string> JobProcesses(HANDLE job) {
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[255];
    } ids = {};
    ids.list.NumberOfAssignedProcesses = 256;
    std::vector<std::string> names;
    if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) return names;
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
        const DWORD id = static_cast<DWORD>(ids.list.ProcessIdList[i]);
        win::UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
        char path[MAX_PATH * 2] = {};
        DWORD length = sizeof path;
        std::string name = "process " + std::to_string(id);
        if (process && ::QueryFullProcessImageNameA(process.get(), 0, path, &length)) {
            name = std::string(path).substr(std::string(path).find_last_of('\\') + 1) + " (" + std::to_string(id) + ")";
        }
        names.push_back(name);
    }
    return names;
}

// The last lines of a text.
std::string Tail(const std::string& text, int lines) {
    std::string::size_type start = text.size();
    for (int i = 0; i < lines && start > 0; ++i) {
        const std::string::size_type newline = text.rfind('\n', start - 1);
        if (newline == std::string::npos) return text;
        start = newline;
    }
    return start >= text.size() ? std::string() : text.substr(start + 1);
}

// A message on one line, for the console.
std::string OneLine(std::string text) {
    for (char& c : text) c = c == '\n' || c == '\r' ? ' ' : c;
    return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Runs the entry's program in a job object of its own, so that a time-out, or
// what it leaves running, ends its whole tree of processes; judges it by its exit
// code and gtest's report.
Result Run(const Entry& entry, const std::string& folder, const std::string& logs, const std::vector<std::string>& systems) {
    Result result;
    result.name = entry.name;
    const std::string logPath = logs + entry.name + ".log", reportPath = logs + entry.name + ".xml";
    ::DeleteFileA(reportPath.c_str());
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    win::UniqueKernelHandle log(::CreateFileA(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                              CREATE_ALWAYS, 0, nullptr));
    win::UniqueKernelHandle input(
        ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    // Closing the job's last handle ends what is in it: if this runner is ended,
    // the entry's processes end with it.
    win::UniqueKernelHandle job(::CreateJobObjectA(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!log || !input || !job ||
        !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        result.problems.push_back("cannot prepare its run (" + logPath + ", a job object): error " +
                                  std::to_string(::GetLastError()));
        return result;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = log.get();
    startup.hStdError = log.get();
    // A program named with its folder (a list of the runner's own test) runs from there.
    const bool absolute = entry.program.find(':') != std::string::npos || entry.program.compare(0, 2, "\\\\") == 0;
    std::string commandLine = Quoted(absolute ? entry.program : folder + entry.program);
    if (!entry.filter.empty()) commandLine += " " + Quoted("--gtest_filter=" + entry.filter);
    commandLine += " " + Quoted("--gtest_output=xml:" + reportPath);
    PROCESS_INFORMATION info = {};
    const auto saved = ApplySettings(entry.settings);
    LARGE_INTEGER frequency, start, end;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    // Suspended until it is in the job: nothing it starts can escape the job.
    const BOOL started = ::CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                          folder.c_str(), &startup, &info);
    const DWORD startError = ::GetLastError();
    RestoreSettings(saved);
    if (!started) {
        result.problems.push_back("cannot start " + commandLine + ": error " + std::to_string(startError));
        return result;
    }
    win::UniqueKernelHandle process(info.hProcess), thread(info.hThread);
    log.reset();
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        result.problems.push_back("cannot put it in a job object: error " + std::to_string(::GetLastError()));
        ::TerminateProcess(process.get(), 9999);
        ::WaitForSingleObject(process.get(), 30000);
        return result;
    }
    ::ResumeThread(thread.get());
    const bool ended = ::WaitForSingleObject(process.get(), entry.timeoutS * 1000) == WAIT_OBJECT_0;
    if (!ended) {
        ::TerminateJobObject(job.get(), 9999);
        ::WaitForSingleObject(process.get(), 30000);
        result.problems.push_back("not finished after " + std::to_string(entry.timeoutS) + " s: its processes were ended");
    }
    // What it started goes with it: a process ended a moment ago may still be in
    // the job, so the job is given a few seconds to empty before it is ended.
    std::vector<std::string> left = JobProcesses(job.get());
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        ::Sleep(50);
        left = JobProcesses(job.get());
    }
    if (!left.empty()) {
        ::TerminateJobObject(job.get(), 9999);
        if (ended) result.problems.push_back("left processes running, ended now: " + Join(left, ", "));
    }
    ::QueryPerformanceCounter(&end);
    result.seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.get(), &exitCode);
    result.output = Tail(ReadAll(logPath), 200);

    const bool reported = ReadReport(ReadAll(reportPath), result.tests);
    if (ended && exitCode != 0) {
        result.problems.push_back("exit code " + (exitCode >= 0xC0000000 ? Hex(exitCode) : std::to_string(exitCode)));
    }
    if (ended && !reported) {
        result.problems.push_back("no test report (" + reportPath + ")");
    } else if (reported && result.tests.empty()) {
        result.problems.push_back("no test matches its filter " + Quoted(entry.filter));
    }
    size_t skipped = 0;
    bool failedTest = false;
    for (TestCase& test : result.tests) {
        if (test.verdict == kSkipped && !SkipAllowed(entry, systems, test.suite + "." + test.name)) {
            test.verdict = kFailed;
            test.message = "skipped where its entry allows no skip on this system (" + Join(systems, ", ") +
                           "): " + test.message;
        }
        skipped += test.verdict == kSkipped ? 1 : 0;
        failedTest = failedTest || test.verdict == kFailed;
    }
    result.verdict = !result.problems.empty() || failedTest ? kFailed
                     : skipped == result.tests.size()       ? kSkipped
                                                            : kPassed;
    return result;
}

// --- Reports ----------------------------------------------------------------------

// For XML text and attributes: bytes above 127 are written as the Latin-1
// characters they are in the console's code page; XML 1.0 allows no other
// control characters than tab and line ends.
std::string Escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            case '\t': out += "&#9;"; break;
            default:
                if (c < 0x20) {
                    out += '?';
                } else if (c >= 0x80) {
                    out += "&#" + std::to_string(c) + ";";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// One test suite per entry, one test case per test, and one for the entry itself
// when it failed as a whole (a time-out, a crash, no report, what it left behind)
// or was not run.
std::string JUnit(const std::vector<Result>& results, const std::string& suite) {
    std::string body;
    size_t allTests = 0, allFailures = 0, allSkipped = 0;
    double allSeconds = 0;
    for (const Result& r : results) {
        std::string cases;
        size_t tests = 0, failures = 0, skipped = 0;
        for (const TestCase& t : r.tests) {
            ++tests;
            cases += "<testcase classname=\"" + Escaped(suite + "." + r.name + "." + t.suite) + "\" name=\"" +
                     Escaped(t.name) + "\" time=\"" + Seconds(t.seconds) + "\">";
            if (t.verdict == kFailed) {
                ++failures;
                cases += "<failure message=\"" + Escaped(t.message) + "\"/>";
            } else if (t.verdict == kSkipped) {
                ++skipped;
                cases += "<skipped message=\"" + Escaped(t.message) + "\"/>";
            }
            cases += "</testcase>\n";
        }
        if (!r.problems.empty() || (r.tests.empty() && r.verdict == kSkipped)) {
            ++tests;
            cases += "<testcase classname=\"" + Escaped(suite + "." + r.name) + "\" name=\"(entry)\" time=\"" +
                     Seconds(r.seconds) + "\">";
            if (r.verdict == kFailed) {
                ++failures;
                cases += "<failure message=\"" + Escaped(Join(r.problems, "; ")) + "\"/>";
            } else {
                ++skipped;
                cases += "<skipped message=\"" + Escaped(Join(r.problems, "; ")) + "\"/>";
            }
            cases += "<system-out>" + Escaped(r.output) + "</system-out></testcase>\n";
        }
        body += "<testsuite name=\"" + Escaped(suite + "." + r.name) + "\" tests=\"" + std::to_string(tests) +
                "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) +
                "\" time=\"" + Seconds(r.seconds) + "\">\n" + cases + "</testsuite>\n";
        allTests += tests;
        allFailures += failures;
        allSkipped += skipped;
        allSeconds += r.seconds;
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + Escaped(suite) + "\" tests=\"" +
           std::to_string(allTests) + "\" failures=\"" + std::to_string(allFailures) + "\" errors=\"0\" skipped=\"" +
           std::to_string(allSkipped) + "\" time=\"" + Seconds(allSeconds) + "\">\n" + body + "</testsuites>\n";
}

// A text on one line of a Markdown table, shortened.
std::string Cell(const std::string& text, size_t longest = 400) {
    std::string out;
    for (char c : text.substr(0, longest)) {
        if (c == '\n' || c == '\r' || c == '\t') out += ' ';
        else if (c == '|') out += "\\|";
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return text.size() > longest ? out + " ..." : out;
}

std::string Counts(const Result& r) {
    size_t passed = 0, skipped = 0, failed = 0;
    for (const TestCase& t : r.tests) {
        passed += t.verdict == kPassed ? 1 : 0;
        skipped += t.verdict == kSkipped ? 1 : 0;
        failed += t.verdict == kFailed ? 1 : 0;
    }
    std::string text = std::to_string(passed) + " passed";
    if (skipped > 0) text += ", " + std::to_string(skipped) + " skipped";
    if (failed > 0) text += ", " + std::to_string(failed) + " failed";
    return text;
}

// The summary, in Markdown (a CI job's summary page): each entry, then every
// skipped test with its reason, then every failure.
std::string Summary(const std::vector<Result>& results, const std::string& suite, const std::string& machineText,
                    size_t planned) {
    size_t passed = 0, skipped = 0, failed = 0;
    std::string table, skips, failures;
    for (const Result& r : results) {
        passed += r.verdict == kPassed ? 1 : 0;
        skipped += r.verdict == kSkipped ? 1 : 0;
        failed += r.verdict == kFailed ? 1 : 0;
        char time[32];
        std::snprintf(time, sizeof time, "%.1f s", r.seconds);
        table += "| " + r.name + " | " + (r.verdict == kFailed ? "**FAIL**" : kVerdicts[r.verdict]) + " | " + time +
                 " | " + (r.tests.empty() ? std::string("-") : Counts(r)) + " | " + Cell(Join(r.problems, "; ")) + " |\n";
        if (r.tests.empty() && r.verdict == kSkipped) skips += "- " + r.name + ": " + Cell(Join(r.problems, "; ")) + "\n";
        for (const TestCase& t : r.tests) {
            if (t.verdict == kSkipped) {
                skips += "- " + r.name + ": `" + t.suite + "." + t.name + "`: " +
                         Cell(t.message.empty() ? "(no reason given)" : t.message) + "\n";
            } else if (t.verdict == kFailed) {
                failures += "- " + r.name + ": `" + t.suite + "." + t.name + "`: " + Cell(t.message) + "\n";
            }
        }
        if (r.verdict == kFailed && !r.problems.empty()) failures += "- " + r.name + ": " + Cell(Join(r.problems, "; ")) + "\n";
    }
    std::string text = "### Native runner, " + suite + ": " + std::to_string(passed) + " passed, " +
                       std::to_string(skipped) + " skipped, " + std::to_string(failed) + " failed of " +
                       std::to_string(planned) + " entries";
    if (results.size() < planned) text += " (" + std::to_string(planned - results.size()) + " not run yet)";
    text += "\n\n" + machineText + "\n\n| entry | result | time | tests | note |\n|---|---|---|---|---|\n" + table;
    if (!skips.empty()) text += "\n#### Skipped, with the reason\n\n" + skips;
    if (!failures.empty()) text += "\n#### Failures\n\n" + failures;
    return text;
}

// What the tests depend on: the Windows build, the session and whether its window
// station is visible (a service's session 0 has none), the locale.
std::string MachineText() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto getVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    if (getVersion != nullptr) getVersion(&version);
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    USEROBJECTFLAGS flags = {};
    char station[256] = "?";
    HWINSTA own = ::GetProcessWindowStation();
    ::GetUserObjectInformationA(own, UOI_FLAGS, &flags, sizeof flags, nullptr);
    ::GetUserObjectInformationA(own, UOI_NAME, station, sizeof station, nullptr);
    wchar_t locale[LOCALE_NAME_MAX_LENGTH] = L"?";
    ::GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH);
    char localeText[LOCALE_NAME_MAX_LENGTH] = {};
    ::WideCharToMultiByte(CP_ACP, 0, locale, -1, localeText, sizeof localeText, nullptr, nullptr);
    char text[512];
    std::snprintf(text, sizeof text, "%s %lu.%lu build %lu, session %lu, window station %s %s, locale %s, code page %u",
                  machine::RunsUnderWine() ? "Wine, as Windows" : "Windows", version.dwMajorVersion,
                  version.dwMinorVersion, version.dwBuildNumber, session, station,
                  (flags.dwFlags & WSF_VISIBLE) ? "visible" : "not visible", localeText, ::GetACP());
    return text;
}

std::string Option(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return std::string();
}

bool Flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

// Why this machine is not one to run the tests on; empty when it is. The tests
// install, start and delete a service of the program's own name, install and
// remove its package, and write its data folder: on a machine where the program
// is really installed or has left its files they would take its place.
std::string Unfit() {
    win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    win::UniqueServiceHandle installed(
        manager ? ::OpenServiceA(manager.get(), "OrvenModbusGateway", SERVICE_QUERY_STATUS) : nullptr);
    if (installed) return "the service OrvenModbusGateway is installed on this machine";
    char product[39] = {};
    if (::MsiEnumRelatedProductsA(ORVEN_UPGRADE_CODE, 0, 0, product) == ERROR_SUCCESS) {
        return std::string("the package's product ") + product + " (upgrade code " ORVEN_UPGRADE_CODE ") is installed";
    }
    const std::string data = machine::DataFolderPath();
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((data + "*").c_str(), &found);
    std::vector<std::string> names;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0) {
                names.push_back(found.cFileName);
            }
        } while (::FindNextFileA(search, &found));
        ::FindClose(search);
    }
    if (!names.empty()) return "the data folder " + data + " holds files (" + Join(names, ", ") + ")";
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    char self[MAX_PATH * 4] = {};
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string listPath = Option(argc, argv, "--list");
    listPath = FullPath(listPath.empty() ? FolderOf(self) + "entries.txt" : listPath);
    const std::string folder = FolderOf(listPath);
    std::string logs = Option(argc, argv, "--logs");
    logs = FullPath(logs.empty() ? folder + "runner-logs" : logs);
    if (logs.back() != '\\') logs += '\\';
    ::CreateDirectoryA(logs.c_str(), nullptr);
    std::string junit = Option(argc, argv, "--junit");
    junit = junit.empty() ? logs + "junit.xml" : FullPath(junit);
    std::string summary = Option(argc, argv, "--summary");
    summary = summary.empty() ? logs + "summary.md" : FullPath(summary);
    const bool guestOnly = Flag(argc, argv, "--guest");
    const bool machineChanging = Flag(argc, argv, "--machine-changing");
    const std::string only = Option(argc, argv, "--only");
    const std::string suite = guestOnly ? "orven-32-bit" : "orven";

    std::string builtRoot;
    std::vector<Entry> entries;
    if (!ReadList(listPath, builtRoot, entries)) {
        std::printf("orven_runner: no entries in %s\n", listPath.c_str());
        return 2;
    }
    // The list lies in <project>\build\<build folder>\tests\: where the project is on
    // this machine. The tests map the folder they were built in to it.
    std::string root = folder.substr(0, folder.size() - 1);
    for (int up = 0; up < 3; ++up) root = root.substr(0, root.find_last_of('\\'));
    if (!builtRoot.empty() && ::lstrcmpiA(root.c_str(), builtRoot.c_str()) != 0) {
        ::SetEnvironmentVariableA("ORVEN_BUILT_ROOT", builtRoot.c_str());
        ::SetEnvironmentVariableA("ORVEN_TREE_ROOT", root.c_str());
        std::printf("orven_runner: the programs were built in %s; here the project is %s\n", builtRoot.c_str(),
                    root.c_str());
    }

    const std::string unfit = Unfit();
    if (!unfit.empty()) {
        std::printf("orven_runner: %s. The tests install, start and delete a service of that name, install and remove "
                    "its package and write its data folder: run them on a machine without it.\n",
                    unfit.c_str());
        return 2;
    }

    // A program that fails with nothing to catch it ends instead of waiting in Windows'
    // error dialog (the entries' programs inherit the mode): what the test bed's
    // prefix gets from ShowCrashDialog = 0 under Wine, which is left as it is there.
    if (!machine::RunsUnderWine()) {
        ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    } else {
        // Wine starts its desktop process (explorer.exe) for the first program that
        // asks for the desktop window: this runner does, so that it is not one of
        // an entry's processes, which go with the entry.
        ::GetDesktopWindow();
    }

    std::vector<const Entry*> planned;
    for (const Entry& entry : entries) {
        if (guestOnly && !entry.guest) continue;
        if (!only.empty() && ("," + only + ",").find("," + entry.name + ",") == std::string::npos) continue;
        planned.push_back(&entry);
    }
    const std::vector<std::string> systems = Systems();
    const std::string machineText = MachineText();
    std::printf("orven_runner: %s\norven_runner: %s; skips allowed for: %s\n", listPath.c_str(), machineText.c_str(),
                Join(systems, ", ").c_str());
    std::fflush(stdout);

    // What the machine held at the start is what is put back after every entry;
    // each entry is judged by what it changed from the state it found.
    const machine::State original = machine::Capture(true);
    std::vector<Result> results;
    bool written = true;
    for (const Entry* entry : planned) {
        Result result;
        if (entry->changesMachine && !machineChanging) {
            result.name = entry->name;
            result.verdict = kSkipped;
            result.problems.push_back("not run: it changes the Winlogon shell, which a machine needs to log on "
                                      "(--machine-changing runs it on a machine that may be changed)");
        } else {
            std::printf("[ RUN  ] %s\n", entry->name.c_str());
            std::fflush(stdout);
            // Whatever goes wrong in judging one entry fails that entry, not the run.
            try {
                const machine::State found = machine::Capture();
                result = Run(*entry, folder, logs, systems);
                // A service the entry deleted goes once the service control manager
                // lets it go; only what stays after that was left behind.
                machine::AwaitDeletions(found, 30000);
                const std::string left = machine::Differences(found, machine::Capture());
                const std::string stayed = machine::Restore(original);
                if (!left.empty()) {
                    result.problems.push_back("left behind: " + left +
                                              (stayed.empty() ? " (put back)" : "; could not put back: " + stayed));
                } else if (!stayed.empty()) {
                    result.problems.push_back("the machine differs from the start, and could not be put back: " + stayed);
                }
            } catch (const std::exception& error) {
                result.name = entry->name;
                result.problems.push_back(std::string("the runner failed on it: ") + error.what());
            }
            if (!result.problems.empty()) result.verdict = kFailed;
        }
        std::printf("[ %s ] %s (%.1f s)%s%s\n", kVerdicts[result.verdict], result.name.c_str(), result.seconds,
                    result.problems.empty() ? "" : ": ", Join(result.problems, "; ").c_str());
        for (const TestCase& test : result.tests) {
            if (test.verdict == kPassed) continue;
            std::printf("         %s %s.%s: %s\n", test.verdict == kSkipped ? "skipped" : "FAILED ", test.suite.c_str(),
                        test.name.c_str(), OneLine(test.message).c_str());
        }
        if (result.verdict == kFailed) std::printf("%s\n", Tail(result.output, 80).c_str());
        results.push_back(result);
        // Written after every entry: a run ended at any point leaves whole files.
        written = WriteWhole(junit, JUnit(results, suite)) &&
                  WriteWhole(summary, Summary(results, suite, machineText, planned.size()));
        if (!written) std::printf("orven_runner: cannot write %s or %s: %lu\n", junit.c_str(), summary.c_str(), ::GetLastError());
        std::fflush(stdout);
    }
    size_t failed = 0;
    for (const Result& r : results) failed += r.verdict == kFailed ? 1 : 0;
    std::printf("orven_runner: %u of %u entries passed or skipped as allowed; JUnit file %s, summary %s\n",
                static_cast<unsigned>(results.size() - failed), static_cast<unsigned>(results.size()), junit.c_str(),
                summary.c_str());
    for (const Result& r : results) {
        for (const TestCase& t : r.tests) {
            if (t.verdict == kSkipped) {
                std::printf("  skipped: %s %s.%s: %s\n", r.name.c_str(), t.suite.c_str(), t.name.c_str(),
                            OneLine(t.message).c_str());
            }
        }
        if (r.tests.empty() && r.verdict == kSkipped) std::printf("  skipped: %s: %s\n", r.name.c_str(), Join(r.problems, "; ").c_str());
    }
    for (const Result& r : results) {
        if (r.verdict == kFailed) {
            std::printf("  FAILED: %s (%s)\n", r.name.c_str(),
                        r.problems.empty() ? Counts(r).c_str() : Join(r.problems, "; ").c_str());
        }
    }
    return failed == 0 && !results.empty() && written ? 0 : 1;
}
