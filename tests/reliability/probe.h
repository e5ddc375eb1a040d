// What the reliability scenarios and the benchmark read from outside the service
// process: its handle count, working set and processor time, the processes that
// run a given program file, and a clock that all processes of the machine share.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace reliability {

// Milliseconds of the performance counter.
double NowMs();

struct ProcessUsage {
    bool ok = false;  // false: the process could not be queried
    DWORD handles = 0;  // from the system's handle table where it lists them
    SIZE_T workingSet = 0;
    SIZE_T peakWorkingSet = 0;
    ULONGLONG cpu100ns = 0;  // user plus kernel time
};
// The handle needs PROCESS_QUERY_INFORMATION | PROCESS_VM_READ.
ProcessUsage Usage(HANDLE process);
HANDLE OpenForUsage(DWORD processId);
// This process's own handle count, read the same way.
DWORD OwnHandleCount();

// Ids of the running processes whose program file is `path` (compared without case).
std::vector<DWORD> ProcessesOf(const std::string& path);
// How many processes run on the machine (in this Wine prefix).
size_t CountProcesses();

// Waits until no service of this name exists any more (a deleted entry goes once
// it has stopped and its last handle is closed); false after timeoutMs.
bool WaitUntilServiceGone(const char* name, DWORD timeoutMs = 30000);

// A count from the environment (the long runs of scripts/soak.sh set them), or
// `fallback` when the variable is unset or not a positive number.
unsigned CountFromEnvironment(const char* name, unsigned fallback);

// Folder of this program (ends in a backslash).
std::string OwnFolder();

}  // namespace reliability
