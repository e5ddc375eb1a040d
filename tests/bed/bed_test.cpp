// What the test bed itself promises every other entry.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "win/handle.h"

namespace {

// The Linux personality flag that fixes the address layout (ADDR_NO_RANDOMIZE).
constexpr unsigned long kFixedLayout = 0x0040000;

// The personality of this very process, as a Linux program started from it
// inherits it. (Reading /proc/self from here would read the wineserver's, which
// opens files for its clients.) Wine runs a Linux program with the process's
// standard output as its own, and gives no process handle for it: the file is
// read until the line is complete.
bool ReadOwnPersonality(unsigned long& personality, std::string& failure) {
    char folder[MAX_PATH];
    char path[MAX_PATH];
    if (::GetTempPathA(MAX_PATH, folder) == 0 || ::GetTempFileNameA(folder, "per", 0, path) == 0) {
        failure = "no temporary file: error " + std::to_string(::GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    win::UniqueKernelHandle output(::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                                 CREATE_ALWAYS, 0, nullptr));
    if (!output.valid()) {
        failure = "CreateFileA error " + std::to_string(::GetLastError());
        return false;
    }
    STARTUPINFOA startup = {sizeof startup};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.get();
    PROCESS_INFORMATION started = {};
    char command[] = "Z:\\usr\\bin\\cat /proc/self/personality";
    if (!::CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        failure = "CreateProcessA error " + std::to_string(::GetLastError());
        return false;
    }
    if (started.hProcess != nullptr) ::CloseHandle(started.hProcess);
    if (started.hThread != nullptr) ::CloseHandle(started.hThread);
    output.reset();
    std::string text;
    const DWORD start = ::GetTickCount();
    while (text.find('\n') == std::string::npos && ::GetTickCount() - start < 30000) {
        win::UniqueKernelHandle input(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                    OPEN_EXISTING, 0, nullptr));
        char buffer[32] = {};
        DWORD got = 0;
        if (input.valid() && ::ReadFile(input.get(), buffer, sizeof buffer - 1, &got, nullptr)) text = buffer;
        if (text.find('\n') == std::string::npos) ::Sleep(20);
    }
    ::DeleteFileA(path);
    if (text.find('\n') == std::string::npos) {
        failure = "cat wrote no line within 30 s: \"" + text + "\"";
        return false;
    }
    personality = std::strtoul(text.c_str(), nullptr, 16);
    return true;
}

// A randomized layout lets the Unix heap of Wine's loader cover the address of the
// shared user data page about once in 8000 process starts, and that start fails
// with 1359 (scripts/wine.sh): every process of the bed must run with it fixed.
TEST(TestBed, WineProcessesRunWithTheAddressLayoutFixed) {
    char layout[16] = {};
    if (::GetEnvironmentVariableA("ORVEN_WINE_LAYOUT", layout, sizeof layout) != 0 &&
        std::string(layout) == "random") {
        GTEST_SKIP() << "this kernel refuses to fix the address layout (scripts/wine.sh)";
    }
    unsigned long personality = 0;
    std::string failure;
    ASSERT_TRUE(ReadOwnPersonality(personality, failure)) << failure;
    EXPECT_NE(personality & kFixedLayout, 0u) << "personality " << std::hex << personality;
}

}  // namespace
