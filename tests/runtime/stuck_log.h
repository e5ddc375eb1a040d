// The service program built with a debug log whose file does not open while a
// named event (the gate) exists and is reset, or opens slowly: stuck_log_program.cpp.
#pragma once
#include <windows.h>

namespace runtimetest {

// Manual reset; the test creates it before the program starts.
constexpr const char* kStuckLogGateName = "Global\\OrvenTestDebugLogGate";
// Manual reset: while it is set, every check of an open takes kSlowCheckMs more
// (a slow file rather than a stuck one).
constexpr const char* kSlowLogName = "Global\\OrvenTestDebugLogSlow";
constexpr DWORD kSlowCheckMs = 100;
// The program's file name in the test programs' folder.
constexpr const char* kStuckLogProgram = "runtime_stuck_log_program.exe";

}  // namespace runtimetest
