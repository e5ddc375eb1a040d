// The service program built with a debug log whose file does not open while a
// named event (the gate) exists and is reset: stuck_log_program.cpp.
#pragma once

namespace runtimetest {

// Manual reset; the test creates it before the program starts.
constexpr const char* kStuckLogGateName = "Global\\OrvenTestDebugLogGate";
// The program's file name in the test programs' folder.
constexpr const char* kStuckLogProgram = "runtime_stuck_log_program.exe";

}  // namespace runtimetest
