// Runs the test entries one after another on the machine it runs on, without
// anything but Windows: the list the build wrote beside the test programs
// (entries.txt), each program with its gtest filter and time-out. Prints each
// result, writes a JUnit file, and ends with 0 only when every entry passed and
// left the machine as it found it.
//
//   orven_runner [--list FILE] [--guest] [--only NAME[,NAME...]] [--logs FOLDER] [--junit FILE]
//
// --guest runs the entries of the 32-bit list alone (the list of build/win32-tests
// on 64-bit Windows runs under WOW64). Each entry's output goes to FOLDER\NAME.log
// (default: runner-logs beside the list); the JUnit file defaults to FOLDER\junit.xml.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture/machine_state.h"
#include "win/handle.h"

namespace {

struct Entry {
    std::string name, program, filter, settings;
    DWORD timeoutS = 600;
    bool guest = false;
};

struct Result {
    std::string name;
    enum { kPassed, kSkipped, kFailed } verdict = kFailed;
    double seconds = 0;
    std::string message, output;
};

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

bool WriteAll(const std::string& path, const std::string& bytes) {
    win::UniqueKernelHandle file(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    return file && ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('\\') + 1); }

std::string FullPath(const std::string& path) {
    char full[MAX_PATH * 4] = {};
    DWORD length = ::GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return length > 0 && length < sizeof full ? std::string(full) : path;
}

// The list: a "root" line (the project folder the programs were built in), then one
// entry per line.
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
        if (fields.size() != 6) {
            std::printf("orven_runner: a line of %s has %u fields, not 6: %s\n", path.c_str(),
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
        entries.push_back(entry);
    }
    return !entries.empty();
}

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

Result Run(const Entry& entry, const std::string& folder, const std::string& logPath) {
    Result result;
    result.name = entry.name;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    win::UniqueKernelHandle log(::CreateFileA(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                              CREATE_ALWAYS, 0, nullptr));
    win::UniqueKernelHandle input(
        ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!log || !input) {
        result.message = "cannot open " + logPath + ": " + std::to_string(::GetLastError());
        return result;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = log.get();
    startup.hStdError = log.get();
    std::string commandLine = "\"" + folder + entry.program + "\"";
    if (!entry.filter.empty()) commandLine += " \"--gtest_filter=" + entry.filter + "\"";
    PROCESS_INFORMATION info = {};
    const auto saved = ApplySettings(entry.settings);
    LARGE_INTEGER frequency, start, end;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    const BOOL started = ::CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(),
                                          &startup, &info);
    const DWORD startError = ::GetLastError();
    RestoreSettings(saved);
    if (!started) {
        result.message = "cannot start " + commandLine + ": " + std::to_string(startError);
        return result;
    }
    win::UniqueKernelHandle process(info.hProcess), thread(info.hThread);
    log.reset();
    const bool ended = ::WaitForSingleObject(process.get(), entry.timeoutS * 1000) == WAIT_OBJECT_0;
    if (!ended) {
        ::TerminateProcess(process.get(), 9999);
        ::WaitForSingleObject(process.get(), 30000);
    }
    ::QueryPerformanceCounter(&end);
    result.seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.get(), &exitCode);
    result.output = ReadAll(logPath);
    if (!ended) {
        result.message = "not finished after " + std::to_string(entry.timeoutS) + " s";
    } else if (exitCode != 0) {
        result.message = "exit code " + std::to_string(exitCode);
    } else {
        result.verdict = result.output.find("[  SKIPPED ]") != std::string::npos &&
                                 result.output.find("[  PASSED  ] 0 tests") != std::string::npos
                             ? Result::kSkipped
                             : Result::kPassed;
    }
    return result;
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                // XML 1.0 allows no other control characters; bytes above 127 are
                // written as the Latin-1 characters they are in the console's code page.
                if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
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

std::string JUnit(const std::vector<Result>& results, const std::string& suite) {
    size_t failures = 0, skipped = 0;
    double seconds = 0;
    for (const Result& r : results) {
        failures += r.verdict == Result::kFailed ? 1 : 0;
        skipped += r.verdict == Result::kSkipped ? 1 : 0;
        seconds += r.seconds;
    }
    char head[512];
    std::snprintf(head, sizeof head,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite name=\"%s\" tests=\"%u\" "
                  "failures=\"%u\" errors=\"0\" skipped=\"%u\" time=\"%.3f\">\n",
                  Escaped(suite).c_str(), static_cast<unsigned>(results.size()), static_cast<unsigned>(failures),
                  static_cast<unsigned>(skipped), seconds);
    std::string xml = head;
    for (const Result& r : results) {
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", r.seconds);
        xml += "<testcase classname=\"" + Escaped(suite) + "\" name=\"" + Escaped(r.name) + "\" time=\"" + time + "\">\n";
        if (r.verdict == Result::kFailed) {
            xml += "<failure message=\"" + Escaped(r.message) + "\"/>\n";
        } else if (r.verdict == Result::kSkipped) {
            xml += "<skipped/>\n";
        }
        xml += "<system-out>" + Escaped(r.output) + "</system-out>\n</testcase>\n";
    }
    return xml + "</testsuite>\n</testsuites>\n";
}

// The last lines of an entry's output, for the console.
std::string Tail(const std::string& text, int lines) {
    std::string::size_type at = text.size();
    while (lines-- > 0 && at > 0) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) return text;
    }
    return text.substr(at + 1);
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
    const bool guestOnly = Flag(argc, argv, "--guest");
    const std::string only = Option(argc, argv, "--only");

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
    if (::lstrcmpiA(root.c_str(), builtRoot.c_str()) != 0) {
        ::SetEnvironmentVariableA("ORVEN_BUILT_ROOT", builtRoot.c_str());
        ::SetEnvironmentVariableA("ORVEN_TREE_ROOT", root.c_str());
        std::printf("orven_runner: the programs were built in %s; here the project is %s\n", builtRoot.c_str(),
                    root.c_str());
    }

    // The tests install, start and delete a service of the program's own name and
    // write its data folder: on a machine where the service is really installed they
    // would take its place. They do not run there.
    {
        win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
        win::UniqueServiceHandle installed(
            manager ? ::OpenServiceA(manager.get(), "OrvenModbusGateway", SERVICE_QUERY_STATUS) : nullptr);
        if (installed) {
            std::printf("orven_runner: the service OrvenModbusGateway is installed on this machine; the tests install, "
                        "start and delete a service of that name. Run them on a machine without it.\n");
            return 2;
        }
    }

    // A program that fails with nothing to catch it ends instead of waiting in Windows'
    // error dialog (the entries' programs inherit the mode): what the test bed's
    // prefix gets from ShowCrashDialog = 0 under Wine, which is left as it is there.
    if (::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr) {
        ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    }

    std::vector<Result> results;
    const machine::State before = machine::Capture();
    std::printf("orven_runner: %s\n", listPath.c_str());
    std::fflush(stdout);
    for (const Entry& entry : entries) {
        if (guestOnly && !entry.guest) continue;
        if (!only.empty() && ("," + only + ",").find("," + entry.name + ",") == std::string::npos) continue;
        std::printf("[ RUN  ] %s\n", entry.name.c_str());
        std::fflush(stdout);
        Result result = Run(entry, folder, logs + entry.name + ".log");
        // Every entry leaves the machine as it found it: what it left is its failure.
        const std::string left = machine::Differences(before, machine::Capture());
        if (!left.empty()) {
            result.verdict = Result::kFailed;
            result.message += (result.message.empty() ? "" : "; ") + std::string("left behind: ") + left;
        }
        const char* verdict = result.verdict == Result::kPassed ? "PASS" : result.verdict == Result::kSkipped ? "SKIP" : "FAIL";
        std::printf("[ %s ] %s (%.1f s)%s%s\n", verdict, entry.name.c_str(), result.seconds,
                    result.message.empty() ? "" : ": ", result.message.c_str());
        if (result.verdict == Result::kFailed) std::printf("%s\n", Tail(result.output, 80).c_str());
        std::fflush(stdout);
        results.push_back(result);
    }
    size_t failed = 0;
    for (const Result& r : results) failed += r.verdict == Result::kFailed ? 1 : 0;
    if (!WriteAll(junit, JUnit(results, guestOnly ? "orven-32-bit" : "orven"))) {
        std::printf("orven_runner: cannot write %s: %lu\n", junit.c_str(), ::GetLastError());
        return 1;
    }
    std::printf("orven_runner: %u of %u entries passed; JUnit file %s\n", static_cast<unsigned>(results.size() - failed),
                static_cast<unsigned>(results.size()), junit.c_str());
    for (const Result& r : results) {
        if (r.verdict == Result::kFailed) std::printf("  FAILED: %s (%s)\n", r.name.c_str(), r.message.c_str());
    }
    return failed == 0 && !results.empty() ? 0 : 1;
}
