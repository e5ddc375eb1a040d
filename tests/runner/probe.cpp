// The runner's own test entries (runner_test.cpp): a small gtest program that
// passes, fails, skips, hangs with a child process, crashes at its start, ends
// without a word, or leaves the machine changed, as its filter and ORVEN_PROBE say.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "win/handle.h"

namespace {

std::string Setting(const char* name) {
    char value[MAX_PATH * 2] = {};
    const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? value : "";
}

// Something the runner watches, changed: an event source of the project's prefix
// and the Winlogon shell of the 32-bit registry view.
void ChangeTheMachine() {
    win::UniqueRegKey source;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ORVEN runner probe", 0,
                                nullptr, 0, KEY_WRITE, nullptr, source.put(), nullptr),
              ERROR_SUCCESS);
    win::UniqueRegKey winlogon;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0,
                                nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, winlogon.put(), nullptr),
              ERROR_SUCCESS);
    const char shell[] = "runner-probe-shell.exe";
    ASSERT_EQ(::RegSetValueExA(winlogon.get(), "Shell", 0, REG_SZ, reinterpret_cast<const BYTE*>(shell), sizeof shell),
              ERROR_SUCCESS);
}

void AppendLine(const std::string& path, const std::string& line) {
    win::UniqueKernelHandle file(::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_ALWAYS, 0, nullptr));
    DWORD written = 0;
    const std::string text = line + "\r\n";
    ASSERT_TRUE(file && ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

}  // namespace

TEST(Probe, Passes) { SUCCEED(); }

TEST(Probe, Fails) { ADD_FAILURE() << "made to fail"; }

TEST(Probe, Skips) { GTEST_SKIP() << "a skip with its reason"; }

TEST(Probe, LeavesTheMachineChanged) { ChangeTheMachine(); }

// Changes the machine, starts a child that waits for ever, notes both process ids
// in ORVEN_PROBE_PIDS (the child's last, once it runs), and waits for ever itself.
TEST(Probe, HangsWithAChild) {
    ChangeTheMachine();
    char self[MAX_PATH * 2] = {};
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string commandLine = "\"" + std::string(self) + "\" --child";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(::CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    win::UniqueKernelHandle child(info.hProcess), thread(info.hThread);
    const std::string pids = Setting("ORVEN_PROBE_PIDS");
    AppendLine(pids, std::to_string(::GetCurrentProcessId()));
    AppendLine(pids, std::to_string(info.dwProcessId));
    std::printf("probe: waiting for ever, with child %lu\n", info.dwProcessId);
    std::fflush(stdout);
    ::Sleep(INFINITE);
}

int main(int argc, char** argv) {
    const std::string mode = Setting("ORVEN_PROBE");
    if (mode == "crash") {
        // An access violation before any output.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    if (mode == "silent") return 0;
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        ::Sleep(INFINITE);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
