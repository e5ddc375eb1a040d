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
// can be read, in the system's order. Throws std::runtime_error when the process
// enumeration itself fails (the entries gathered so far stay in the list).
void ListProcessPaths(std::vector<ProcessEntry>& list);

// The Winlogon "Shell" value as stored (REG_SZ or REG_EXPAND_SZ, not expanded);
// empty when the key cannot be opened, the value is missing or empty, or it holds
// another type of data.
std::string ReadConfiguredShell();

// The full path that the system's search order finds for the value, or the value
// unchanged when nothing is found or the path does not fit 260 characters.
std::string ResolveShellPath(const std::string& value);

// The whole text lower-cased with the system's ANSI rules (CharLowerBuffA).
std::string LowerCaseAnsi(std::string text);

// True when an entry of the list, lower-cased, equals lowerPath exactly.
bool ListHoldsPath(const std::vector<ProcessEntry>& list, const std::string& lowerPath);

}  // namespace env
