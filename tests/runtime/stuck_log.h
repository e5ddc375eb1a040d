// The service program built with holds that tests open (stuck_log_program.cpp):
// a debug log whose file does not open while a named event (the gate) exists and
// is reset, or opens slowly; and a service thread that waits after its first
// start-pending report while another gate exists and is reset.
#pragma once
#include <windows.h>

#include <string>

namespace runtimetest {

// Manual reset; the test creates it before the program starts.
constexpr const char* kStuckLogGateName = "Global\\OrvenTestDebugLogGate";
// Manual reset: while it is set, every check of an open takes kSlowCheckMs more
// (a slow file rather than a stuck one).
constexpr const char* kSlowLogName = "Global\\OrvenTestDebugLogSlow";
constexpr DWORD kSlowCheckMs = 100;
// Manual reset; while it exists and is reset, the service thread waits after its
// first start-pending report, before anything of the supervisor runs.
constexpr const char* kStartGateName = "Global\\OrvenTestServiceStartGate";
// The program's file name in the test programs' folder.
constexpr const char* kStuckLogProgram = "runtime_stuck_log_program.exe";

// The program's path: beside the running test program.
inline std::string StuckLogProgram() {
    char path[MAX_PATH * 2] = {};
    const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1) + kStuckLogProgram;
}

}  // namespace runtimetest
