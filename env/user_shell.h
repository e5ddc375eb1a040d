// Whether the shell program that Winlogon starts for users is running: the
// supervisor asks this before it relaunches the gateway after a log-off.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

namespace env {

// One running process that could be examined.
struct ProcessEntry {
    DWORD ProcessId = 0;
    std::string Path;  // full path of the executable file
};

// True when a process whose executable path equals the configured shell's full
// path runs anywhere on the computer; false in every other case, failures included.
bool IsShellRunning();

// Clears the list, then adds one entry per running process whose executable path
// can be read. Throws std::runtime_error when the process enumeration itself fails
// (the entries gathered so far stay in the list).
void ListProcessPaths(std::vector<ProcessEntry>& list);

}  // namespace env
