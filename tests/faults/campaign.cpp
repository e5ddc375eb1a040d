// The fault and schedule campaigns' driver (scripts/fault-campaign.sh runs it
// under Wine): runs a scenario with the fault injector's program under the real
// service control manager, either recording the call stacks it reaches or once
// per planned failure or hold, and judges each run by what must hold whatever
// failed and whenever an event came:
//
//   - every run of the program ends within its bound;
//   - a switch's run ends with 0 or 1, a failure (1) is described on its output,
//     and a success (0) did what it says (the service is there, gone, running,
//     stopped); a failure line printed by the run that met the injected failure
//     names that failure's error;
//   - no bug report comes from a failure the program handles (the crash
//     scenario's own fault makes one report, and no more);
//   - once the scenario is over every service process has ended within the
//     bound of its stop, no gateway runs, and the service is not left running or
//     starting without a process;
//   - a relaunch cycle leaves the service process's handle count as it was;
//   - the service process's trace (JudgeTrace): no report after an accepted
//     stopped report; pending reports' checkpoints rise; once the first stop
//     pending (or stopped) report is made, only its thread reports (one stop
//     sequence's steps at a time, the service's own end included), but for a
//     control that only reports the state again; the gateway's handle closed once
//     and not used after its close; no launch once Stopping or once the stop
//     steps have begun; no message to a window of a process that is not the
//     latest gateway, and none to the decoy that takes an ended gateway's id; the
//     process ends with the code its last report gives (stopped: that report's
//     code; stop pending: a code of its own, never 0), never while starting or
//     running;
//   - a planned failure or hold is injected where its stack is met (strict: and
//     its stack, met in every recording, is met).
//
//   fault_campaign record SCENARIO PROGRAM OUTDIR INDEX
//       one run with the plan "record"; the stacks and the trace go to
//       OUTDIR\record-SCENARIO-INDEX.txt, a broken run to
//       OUTDIR\runs-record-SCENARIO-INDEX.tsv
//   fault_campaign run PROGRAM OUTDIR PLANS RUNS [strict]
//       one run per line of PLANS (Plan below); one line per run
//       "PLAN<TAB>OUTCOME<TAB>DETAIL" appended to RUNS, OUTCOME being ok, broken,
//       unreached (the run never met the planned stack: another road; broken
//       with strict, for a slice, where every recording met it), untaken (the
//       event could not be delivered there) or unreported (ok, but the failure is
//       left unreported by design, as a refused start or stop request is)
//
// PROGRAM is the built OrvenModbusGwSrv-faults.exe; it is copied into
// C:\orven-faults\ as OrvenModbusGwSrv.exe with the stand-in gateway beside it.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/crash_support.h"
#include "crash/window/crash_window.h"
#include "crash/window/send_assistant.h"
#include "diag/error_text.h"
#include "fixture/fixture.h"
#include "fixture/standin.h"
#include "reliability/probe.h"
#include "runtime/application.h"
#include "win/handle.h"

namespace {

const char* const ServiceName = "OrvenModbusGateway";
const std::string Folder = "C:\\orven-faults\\";
const std::string Program = Folder + "OrvenModbusGwSrv.exe";
const DWORD SwitchBound = 90000;    // a switch's run, state-change waits included
const DWORD ServiceEndBound = 30000;  // the service process after its stop
const DWORD StepBound = 30000;        // a window's step the driver waits for (no behaviour of the program's)

std::string DataFolder() { return fixture::DataFolder(); }

using fixture::PollUntil;

win::UniqueServiceHandle Manager() { return win::UniqueServiceHandle(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)); }

// The service's status and process; false when there is no such service.
bool QueryService(SERVICE_STATUS_PROCESS* status) {
    win::UniqueServiceHandle manager = Manager();
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), ServiceName, SERVICE_QUERY_STATUS));
    if (!service) return false;
    DWORD needed = 0;
    return ::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                                  sizeof *status, &needed) != FALSE;
}

bool ProcessAlive(DWORD pid) {
    if (pid == 0) return false;
    win::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Processes of the prefix started from our folder's programs (by file name).
std::vector<DWORD> OurProcesses(const char* exeName) {
    std::vector<DWORD> found;
    win::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return found;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32First(snapshot.get(), &entry); more; more = ::Process32Next(snapshot.get(), &entry)) {
        if (_stricmp(entry.szExeFile, exeName) == 0) found.push_back(entry.th32ProcessID);
    }
    return found;
}

void Kill(DWORD pid) {
    win::UniqueKernelHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process) return;
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 5000);
}

// The service process the driver has sent its one stop control (StopDirectly).
std::atomic<DWORD> StopSentTo{0};

// How many times a schedule's thread has been held in this run. A held thread's
// locks meet other threads that wait for them, and the C++ runtime makes a lock's
// wait object at its first such meeting, kept for the lock's life: a relaunch
// cycle with a hold in it may end with a handle more that no cycle leaks. Its
// handle count is not judged.
std::atomic<int> Holds{0};

// The injector's record and trace: a file for each process of the program.
std::vector<std::string> RecordFiles() {
    std::vector<std::string> files;
    WIN32_FIND_DATAA found = {};
    const HANDLE search = ::FindFirstFileA((Folder + "fault-record-*.txt").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
        files.push_back(Folder + found.cFileName);
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return files;
}

std::string ReadRecord() {
    std::string record;
    for (const std::string& file : RecordFiles()) record += fixture::ReadFileBytes(file);
    return record;
}

// Back to no service, no program running, an empty debug log and no bug report.
void Clean() {
    StopSentTo = 0;
    Holds = 0;
    for (DWORD pid : OurProcesses("OrvenModbusGwSrv.exe")) Kill(pid);
    for (DWORD pid : OurProcesses("OrvenModbusGw.exe")) Kill(pid);
    win::UniqueServiceHandle manager = Manager();
    {
        win::UniqueServiceHandle service(::OpenServiceA(manager.get(), ServiceName, DELETE));
        if (service) ::DeleteService(service.get());
    }
    fixture::EmptyFolder(DataFolder());
    fixture::WriteFileBytes(DataFolder() + "OrvenModbusGwSrv.debug", "");
    for (const std::string& file : RecordFiles()) fixture::RemoveFile(file);
    fixture::RemoveFile(Folder + "OrvenModbusGw.record");
    fixture::RemoveFile(Folder + "OrvenModbusGw.script");
}

// CreateServiceA for the program, as an installer would (not the program's /I):
// 0, or the error.
DWORD CreateDirectly() {
    win::UniqueServiceHandle manager = Manager();
    const std::string path = "\"" + Program + "\"";
    win::UniqueServiceHandle service(::CreateServiceA(manager.get(), ServiceName, "ORVEN Modbus Gateway service",
                                                      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                                      nullptr, nullptr, nullptr, nullptr, nullptr));
    return service ? 0 : ::GetLastError();
}
bool InstallDirectly() { return CreateDirectly() == 0; }

bool StartDirectly() {
    win::UniqueServiceHandle manager = Manager();
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), ServiceName, SERVICE_START));
    return service && ::StartServiceA(service.get(), 0, nullptr);
}

// The service control manager refuses a stop while the service reports its
// start pending, as it does at every launch of the gateway (Windows answers 1061,
// Wine 1052): the stop is sent again until it is taken, the process has ended,
// or the bound has passed.
//
// Wine's manager kills a service process at the second stop control it passes
// on while the service has not reported stop pending yet (Windows queues it
// behind the first): no stop goes to a process that has had one, from the
// driver or from a switch's run.

bool StopControlReached(DWORD pid) {
    const std::string prefix = "trace " + std::to_string(pid) + " ";
    for (const std::string& line : fixture::SplitLines(ReadRecord())) {
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find(" control 1 begin") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Claims the process's one stop; false when it has had one.
bool ClaimStop(DWORD pid) {
    if (StopControlReached(pid)) return false;
    DWORD none = 0;
    return StopSentTo.compare_exchange_strong(none, pid);
}

// Whether a console shutdown's handler runs in the process. Wine's dispatcher
// holds a lock of its own while a control's handler runs, and Wine's stopped
// report takes that lock: a handler that waits for the console's stop steps (or
// for the status report they are making) would then hold them up for good.
// Windows' dispatcher holds no such lock, so no control through the manager
// goes to a process while its console shutdown runs.
bool ConsoleShutdownUnderWay(DWORD pid) {
    const std::string prefix = "trace " + std::to_string(pid) + " ";
    int running = 0;
    for (const std::string& line : fixture::SplitLines(ReadRecord())) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        if (line.find(" console 6 begin") != std::string::npos) ++running;
        if (line.find(" console 6 end") != std::string::npos) --running;
    }
    return running > 0;
}

void StopDirectly(DWORD pid, DWORD timeoutMs) {
    // Its end first, within the stop's bound.
    PollUntil([pid] { return !ConsoleShutdownUnderWay(pid) || !ProcessAlive(pid); }, timeoutMs);
    if (!ClaimStop(pid)) return;
    win::UniqueServiceHandle manager = Manager();
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), ServiceName, SERVICE_STOP));
    if (!service) return;
    PollUntil([&] {
        SERVICE_STATUS status = {};
        if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) return true;
        const DWORD error = ::GetLastError();
        return (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && error != ERROR_INVALID_SERVICE_CONTROL) ||
               !ProcessAlive(pid);
    }, timeoutMs);
}

// The service has stopped, or its process has ended: a scenario's later steps
// need not be waited for (a fault or a delivered event ended it early).
bool ServiceGone() {
    SERVICE_STATUS_PROCESS status = {};
    return !QueryService(&status) || status.dwCurrentState == SERVICE_STOPPED || !ProcessAlive(status.dwProcessId);
}

bool ServiceInState(DWORD state) {
    SERVICE_STATUS_PROCESS status = {};
    return QueryService(&status) && status.dwCurrentState == state;
}

struct SwitchRun {
    std::string arguments;
    fixture::ProcessResult result;
};

struct Judge {
    std::vector<std::string> broken;
    std::vector<std::string> unreported;  // failures the program leaves unreported by design
    std::vector<SwitchRun> switches;      // for the error text of the failure injected
    void Require(bool holds, const std::string& what) {
        if (!holds) broken.push_back(what);
    }
};

std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    return text.size() > 160 ? text.substr(0, 160) : text;
}

// A switch's run: bounded, 0 or 1, a failure described. Returns its exit code.
DWORD RunSwitch(const std::string& arguments, Judge& judge) {
    fixture::ProcessResult result = fixture::RunProgram(Program, arguments, SwitchBound, Folder);
    judge.switches.push_back({arguments, result});
    judge.Require(!result.timedOut, arguments + " did not end within " + std::to_string(SwitchBound / 1000) + " s");
    judge.Require(result.exitCode == 0 || result.exitCode == 1,
                  arguments + " ended with " + std::to_string(result.exitCode) + ": " + OneLine(result.output));
    if (result.exitCode == 1 && result.output.empty()) {
        // A start or stop request that the service control manager refuses
        // prints nothing: the exit code alone tells. Anything else says why.
        if (arguments == "/S" || arguments == "/P") {
            judge.unreported.push_back(arguments + " refused: exit code 1, nothing printed");
        } else {
            judge.broken.push_back(arguments + " failed without a word");
        }
    }
    return result.exitCode;
}

// The service is running once a start was reported done; the gateway with it.
void WaitUntilRunningOrEnded() {
    PollUntil([] {
        SERVICE_STATUS_PROCESS status = {};
        if (!QueryService(&status)) return true;
        return status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_STOPPED ||
               !ProcessAlive(status.dwProcessId);
    }, 30000);
}

// The service process's trace (tests/faults/injector.cpp): "trace PID TID
// THREAD[:CONTROL] EVENT FIELDS...", in the order of the calls.
struct TraceLine {
    DWORD pid = 0;
    DWORD tid = 0;
    std::string thread;  // startup, main, service, handler, console, other
    long control = -1;   // the control or console event a handler thread is in
    std::string event;
    std::vector<std::string> fields;
    std::string text;
};

std::vector<TraceLine> ReadTrace(const std::string& record) {
    std::vector<TraceLine> trace;
    for (const std::string& text : fixture::SplitLines(record)) {
        std::istringstream words(text);
        std::string word, thread;
        TraceLine line;
        if (!(words >> word >> line.pid >> line.tid >> thread >> line.event) || word != "trace") continue;
        const size_t colon = thread.find(':');
        line.thread = thread.substr(0, colon);
        if (colon != std::string::npos) line.control = std::strtol(thread.c_str() + colon + 1, nullptr, 10);
        for (std::string field; words >> field;) line.fields.push_back(field);
        line.text = text;
        trace.push_back(line);
    }
    return trace;
}

std::vector<DWORD> TracedProcesses(const std::vector<TraceLine>& trace) {
    std::vector<DWORD> pids;
    for (const TraceLine& line : trace) {
        if (std::find(pids.begin(), pids.end(), line.pid) == pids.end()) pids.push_back(line.pid);
    }
    return pids;
}

DWORD Field(const TraceLine& line, size_t index) {
    return index < line.fields.size() ? DWORD(std::strtoul(line.fields[index].c_str(), nullptr, 10)) : 0;
}

std::string StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "stopped";
        case SERVICE_START_PENDING: return "start pending";
        case SERVICE_STOP_PENDING: return "stop pending";
        case SERVICE_RUNNING: return "running";
        default: return "state " + std::to_string(state);
    }
}

// A control handler's call that only reports the current state again
// (interrogate, or a control the service has nothing else to do with): it may
// come from any thread at any time, as the service control manager asks.
bool ReportsAgain(const TraceLine& line) {
    return line.thread == "handler" && line.control != SERVICE_CONTROL_STOP && line.control != SERVICE_CONTROL_SHUTDOWN;
}

// The invariants of the service's runtime, judged on each service process's trace.
void JudgeTrace(const std::vector<TraceLine>& trace, Judge& judge) {
    for (DWORD pid : TracedProcesses(trace)) {
        const std::string process = "service process " + std::to_string(pid) + ": ";
        bool stoppedAccepted = false, previousPending = false, exited = false, reported = false;
        DWORD previousCheckpoint = 0, stopOwner = 0, exitCode = 0;
        std::string stopOwnerName;
        TraceLine last;
        std::map<std::string, bool> handleOpen;  // the gateway's handles: open or closed
        std::vector<std::string> seen;  // one line per rule broken
        const auto breaks = [&](const std::string& what) {
            if (std::find(seen.begin(), seen.end(), what) == seen.end()) seen.push_back(what);
        };
        for (const TraceLine& line : trace) {
            if (line.pid != pid) continue;
            if (line.event == "report" && line.fields.size() >= 7) {
                const DWORD state = Field(line, 0), checkpoint = Field(line, 1);
                const bool accepted = Field(line, 6) != 0;
                if (stoppedAccepted) breaks("a report (" + StateName(state) + ") after the accepted stopped report");
                // Checkpoints rise through a run of pending reports as sent. (The
                // record keeps a refused report's values, by design: after a
                // refused running report the manager's last view, start pending
                // with a higher checkpoint, is not what the next one counts on.)
                const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
                if (pending && (checkpoint == 0 || (previousPending && checkpoint <= previousCheckpoint))) {
                    breaks("a " + StateName(state) + " report's checkpoint did not rise (" +
                           std::to_string(previousCheckpoint) + ", then " + std::to_string(checkpoint) + ")");
                }
                if (!pending && checkpoint != 0) breaks("a " + StateName(state) + " report with a checkpoint");
                previousPending = pending;
                previousCheckpoint = checkpoint;
                // The first stop pending or stopped report begins the one stop
                // sequence (or the service's own end): from then on its thread
                // alone reports.
                if (!ReportsAgain(line)) {
                    if (stopOwner != 0 && line.tid != stopOwner) {
                        breaks("a " + StateName(state) + " report from the " + line.thread +
                               " thread while the " + stopOwnerName + " thread's stop steps ran");
                    }
                    if (stopOwner == 0 && (state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED)) {
                        stopOwner = line.tid;
                        stopOwnerName = line.thread;
                    }
                }
                if (state == SERVICE_STOPPED && accepted) stoppedAccepted = true;
                last = line;
                reported = true;
            } else if (line.event == "launch" && line.fields.size() >= 3) {
                handleOpen[line.fields[1]] = true;
                const DWORD state = Field(line, 2);
                if (state == runtime::Stopping || state == runtime::Stopped) breaks("a gateway launched once Stopping");
                if (stopOwner != 0) breaks("a gateway launched after the stop steps had begun");
            } else if (line.event == "use" && line.fields.size() >= 2) {
                const auto found = handleOpen.find(line.fields[1]);
                if (found == handleOpen.end() || !found->second) {
                    breaks(line.fields[0] + " on the gateway's handle " +
                           (found == handleOpen.end() ? "that was never opened" : "after its close"));
                }
            } else if (line.event == "close" && !line.fields.empty()) {
                const auto found = handleOpen.find(line.fields[0]);
                if (found == handleOpen.end() || !found->second) {
                    breaks(found == handleOpen.end() ? "a close of a gateway handle that was never opened"
                                                     : "the gateway's handle closed twice");
                } else {
                    found->second = false;
                }
            } else if (line.event == "message" && line.fields.size() >= 4) {
                // Owner 0: the window was gone by then (its gateway ended), and
                // nothing gets the message.
                if (Field(line, 2) != 0 && Field(line, 2) != Field(line, 3)) {
                    breaks("message " + line.fields[0] + " sent to a window of process " + line.fields[2] +
                           ", not the current gateway (" + line.fields[3] + ")");
                }
            } else if (line.event == "decoy" && !line.fields.empty() && line.fields[0] != "window") {
                breaks("message " + line.fields[0] + " reached the decoy, a gateway window of another program");
            } else if (line.event == "exit" && !line.fields.empty()) {
                exited = true;
                exitCode = Field(line, 0);
            }
        }
        // The last state and the exit code as they belong together: stopped with
        // the code reported; stop pending only with a code of its own, which the
        // process ends with; never an end while starting or running.
        if (exited && reported) {
            const DWORD state = Field(last, 0);
            const DWORD code = Field(last, 3) == ERROR_SERVICE_SPECIFIC_ERROR ? Field(last, 4) : Field(last, 3);
            if (state == SERVICE_STOPPED && exitCode != code) {
                breaks("ended with exit code " + std::to_string(exitCode) + " after a stopped report with " +
                       std::to_string(code));
            } else if (state == SERVICE_STOP_PENDING && code == 0) {
                breaks("ended with exit code " + std::to_string(exitCode) + " before its stopped report");
            } else if (state == SERVICE_STOP_PENDING && exitCode != code) {
                breaks("ended with exit code " + std::to_string(exitCode) + " after a stop pending report with " +
                       std::to_string(code));
            } else if (state == SERVICE_START_PENDING || state == SERVICE_RUNNING) {
                breaks("ended with exit code " + std::to_string(exitCode) + " while its last report was " +
                       StateName(state));
            }
        }
        for (const std::string& what : seen) judge.broken.push_back(process + what);
    }
}

// What must hold once a scenario is over: the service stopped by the driver
// where it still runs, every service process ended within the bound, no gateway
// left, no bug report.
void JudgeTheEnd(Judge& judge, bool crashes) {
    SERVICE_STATUS_PROCESS status = {};
    if (QueryService(&status) && status.dwProcessId != 0 && ProcessAlive(status.dwProcessId)) {
        const DWORD pid = status.dwProcessId;
        StopDirectly(pid, ServiceEndBound);
        judge.Require(PollUntil([pid] { return !ProcessAlive(pid); }, ServiceEndBound),
                      "the service process did not end within " + std::to_string(ServiceEndBound / 1000) +
                          " s of its stop");
    }
    // A process that reported stopped is no longer the manager's to name, but
    // must have ended all the same.
    for (DWORD pid : TracedProcesses(ReadTrace(ReadRecord()))) {
        judge.Require(PollUntil([pid] { return !ProcessAlive(pid); }, ServiceEndBound),
                      "service process " + std::to_string(pid) + " still ran " +
                          std::to_string(ServiceEndBound / 1000) + " s after the scenario's end");
    }
    const std::vector<TraceLine> trace = ReadTrace(ReadRecord());
    // The manager shows the last report it accepted: one that claims to run with
    // no process behind it is the program's own, unless the report that should
    // have followed was refused (an injected failure: Windows' manager would then
    // see the process end and mark the service stopped).
    bool lastRefused = false;
    for (const TraceLine& line : trace) {
        if (line.event == "report" && line.fields.size() >= 7) lastRefused = Field(line, 6) == 0;
    }
    if (QueryService(&status)) {
        const bool claimsToRun = status.dwCurrentState == SERVICE_RUNNING ||
                                 status.dwCurrentState == SERVICE_START_PENDING;
        judge.Require(!claimsToRun || lastRefused || ProcessAlive(status.dwProcessId),
                      "the service is left " + std::string(status.dwCurrentState == SERVICE_RUNNING ? "running" :
                                                                                                       "start pending") +
                          " with no service process");
    }
    // The gateway ends with its service: at most the stop sequence's bound later.
    judge.Require(PollUntil([] { return OurProcesses("OrvenModbusGw.exe").empty(); }, 20000),
                  "a gateway is left running after the service's end");
    const std::string reports = DataFolder() + "OrvenModbusGwSrv.exe.bugreport.txt";
    if (crashes) {
        judge.Require(crashtest::CountReports(fixture::ReadFileBytes(reports)) <= 1,
                      "the bug report file holds more than the one report of the fault");
    } else {
        judge.Require(!fixture::FileExists(reports), "a bug report was written");
    }
    judge.Require(!fixture::FileExists(DataFolder() + "OrvenModbusGwSrv.bugreport.txt"),
                  "a bug report was written under another name");
    JudgeTrace(trace, judge);
}

// The error the plan injects, as the program's failure lines name it: the
// constant's name for the few codes shown by name, else its hexadecimal form
// (what the line holds before the system's message, which may be missing).
std::string InjectedErrorText(DWORD error) {
    const std::string described = diag::DescribeError(error);
    return described.substr(0, described.find(" - "));
}

// Failure lines that name no error by design: the install's two.
const char* const LinesWithoutError[] = {
    "Unable to install OrvenModbusGateway, OpenSCManager Fail.",
    "Unable to install OrvenModbusGateway, CreateService Fail.",
};

// A failure line of a switch's run that met the injected failure names that
// failure: the error text is read right after the failed call. ("Operation
// Failed", the outcome of a state change, carries no error text, nor do the
// lines above.)
void JudgeErrorTexts(Judge& judge, const std::vector<DWORD>& hitProcesses, DWORD error) {
    if (error == 0) return;  // a wait's time-out: no error to name
    const std::string expected = InjectedErrorText(error);
    for (const SwitchRun& run : judge.switches) {
        bool hit = false;
        for (DWORD pid : hitProcesses) hit = hit || pid == run.result.processId;
        if (!hit) continue;
        bool failureLine = false, named = false;
        for (const std::string& line : fixture::SplitLines(run.result.output)) {
            std::string lower = line;
            for (char& c : lower) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
            if (lower.find("fail") == std::string::npos || lower == "operation failed") continue;
            bool withoutError = false;
            for (const char* known : LinesWithoutError) withoutError = withoutError || line == known;
            if (withoutError) {
                judge.unreported.push_back(run.arguments + " failed with \"" + line + "\", which names no error");
                continue;
            }
            failureLine = true;
            named = named || line.find(expected) != std::string::npos;
        }
        judge.Require(!failureLine || named, run.arguments + " printed a failure without the injected error (" +
                                                 expected + "): " + OneLine(run.result.output));
    }
}

// The scenarios. Each starts from Clean() with the plan in place.
void Install(Judge& judge) {
    if (RunSwitch("/I", judge) == 0) {
        SERVICE_STATUS_PROCESS status = {};
        judge.Require(QueryService(&status), "/I ended with 0 but there is no service");
    }
}

void Remove(Judge& judge) {
    if (!InstallDirectly()) return;
    if (RunSwitch("/R", judge) == 0) {
        // Deleted (a new entry can be made), or marked for deletion.
        const DWORD error = CreateDirectly();
        judge.Require(error == 0 || error == ERROR_SERVICE_MARKED_FOR_DELETE,
                      "/R ended with 0 but the service is still there");
    }
}

void Start(Judge& judge) {
    if (!InstallDirectly()) return;
    if (RunSwitch("/S", judge) == 0) {
        judge.Require(ServiceInState(SERVICE_RUNNING), "/S ended with 0 but the service does not run");
    }
}

void Stop(Judge& judge) {
    if (!InstallDirectly() || !StartDirectly()) return;
    WaitUntilRunningOrEnded();
    if (RunSwitch("/P", judge) == 0) {
        judge.Require(ServiceInState(SERVICE_STOPPED), "/P ended with 0 but the service is not stopped");
    }
}

// Start through the service control manager, the gateway's ready reply, stop.
void Service(Judge&) {
    if (!InstallDirectly() || !StartDirectly()) return;
    WaitUntilRunningOrEnded();
}

// The service process's handle count once its gateway is ready (the count-th
// ready reply sent); 0 when that does not come or the process cannot be read.
// launches: how many gateways had started by then.
DWORD HandlesOnceReady(size_t count, size_t* launches = nullptr) {
    const std::string gateway = Folder + "OrvenModbusGw.exe";
    if (!PollUntil([&] { return fixture::CountStandinRecord(gateway, "msg 1795") >= count || ServiceGone(); }, 40000) ||
        ServiceGone()) {
        return 0;
    }
    WaitUntilRunningOrEnded();
    SERVICE_STATUS_PROCESS status = {};
    if (!QueryService(&status) || status.dwCurrentState != SERVICE_RUNNING) return 0;
    win::UniqueKernelHandle process(reliability::OpenForUsage(status.dwProcessId));
    if (!process) return 0;
    const reliability::ProcessUsage usage = reliability::Usage(process.get());
    if (launches != nullptr) *launches = fixture::CountStandinRecord(gateway, "start");
    return usage.ok ? usage.handles : 0;
}

// The gateway asks for a relaunch (986) three seconds after its start; the second
// run stays until the stop. A relaunch cycle leaves the service process's handle
// count as it was, but for the one handle Wine's WaitForInputIdle leaves in its
// caller at each launch (Windows leaves none).
void Relaunch(Judge& judge) {
    fixture::WriteStandinScript(Folder + "OrvenModbusGw.exe", {"ready=0 exit=3000:986", "ready=0"});
    if (!InstallDirectly() || !StartDirectly()) return;
    size_t launchesBefore = 0, launchesAfter = 0;
    const DWORD before = HandlesOnceReady(1, &launchesBefore);
    const int holds = Holds;
    const DWORD after = HandlesOnceReady(2, &launchesAfter);
    // (A schedule's event may end a gateway early: one more launch between.)
    if (before != 0 && after != 0 && Holds == holds) {
        judge.Require(after <= before + (launchesAfter - launchesBefore),
                      "the service process held " + std::to_string(before) + " handles before a relaunch cycle and " +
                          std::to_string(after) + " after it (" + std::to_string(launchesAfter - launchesBefore) +
                          " launches between)");
    }
}

// The Winlogon shell, put back afterwards (this 64-bit driver sees the native
// registry view, where Winlogon reads it).
class ShellValue {
public:
    ShellValue() : saved_(Read()) {}
    ~ShellValue() { Write(saved_); }
    ShellValue(const ShellValue&) = delete;
    ShellValue& operator=(const ShellValue&) = delete;
    static void Write(const std::string& program) {
        win::UniqueRegKey key;
        if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, WinlogonKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                              nullptr) != ERROR_SUCCESS) {
            return;
        }
        ::RegSetValueExA(key.get(), "Shell", 0, REG_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                         static_cast<DWORD>(program.size() + 1));
    }

private:
    static constexpr const char* WinlogonKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
    static std::string Read() {
        char value[MAX_PATH] = {};
        DWORD size = sizeof value - 1;
        if (::RegGetValueA(HKEY_LOCAL_MACHINE, WinlogonKey, "Shell", RRF_RT_REG_SZ, nullptr,
                           value, &size) != ERROR_SUCCESS) {
            return "explorer.exe";
        }
        return value;
    }
    std::string saved_;
};

size_t DebugLogCount(const std::string& text) {
    const std::string log = fixture::ReadFileBytes(DataFolder() + "OrvenModbusGwSrv.debug");
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// The relaunch after a log-off (987), twice: each gateway, three seconds after its
// start, ends with 987 while the user's shell (this driver) runs; once the wait
// has begun the user logs off (the value names a program that does not run), and
// the service launches the gateway again. The first wait opens what the process
// then keeps (the registry's machine key, the process list's DLL); the second
// cycle must leave the handle count as it found it, but for the handle Wine's
// WaitForInputIdle leaves at each launch.
void Logoff(Judge& judge) {
    ShellValue shell;
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    ShellValue::Write(self);
    fixture::WriteStandinScript(Folder + "OrvenModbusGw.exe",
                                {"ready=0 exit=3000:987", "ready=0 exit=3000:987", "ready=0"});
    if (!InstallDirectly() || !StartDirectly()) return;
    DWORD handles[3] = {};
    size_t launches[3] = {};
    int holds[3] = {};
    for (size_t cycle = 1; cycle <= 3; ++cycle) {
        handles[cycle - 1] = HandlesOnceReady(cycle, &launches[cycle - 1]);
        holds[cycle - 1] = Holds;
        if (cycle == 3) break;
        ShellValue::Write(self);
        // The wait has begun (or the run never gets there): the user logs off.
        PollUntil([cycle] { return DebugLogCount("Waiting for user log off") >= cycle || ServiceGone(); }, 30000);
        ShellValue::Write("C:\\nowhere\\noshell.exe");
    }
    if (handles[1] != 0 && handles[2] != 0 && holds[1] == holds[2]) {
        judge.Require(handles[2] <= handles[1] + (launches[2] - launches[1]),
                      "the service process held " + std::to_string(handles[1]) +
                          " handles before its second relaunch after log-off and " + std::to_string(handles[2]) +
                          " after it (" + std::to_string(handles[0]) + " before the first)");
    }
}

// A console control event delivered as Windows delivers it: a new thread in the
// process at kernelbase's CtrlRoutine, which calls the handlers the process has
// registered. Returns the thread, or none when it cannot be made.
win::UniqueKernelHandle DeliverConsoleEvent(DWORD pid, DWORD event) {
    // The system's DLLs lie at one address in every process of a session; the
    // routine's offset in its DLL is the same in both processes anyway.
    const HMODULE kernelbase = ::GetModuleHandleA("kernelbase.dll");
    const FARPROC routine = kernelbase != nullptr ? ::GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
    if (routine == nullptr) return win::UniqueKernelHandle();
    win::UniqueKernelHandle process(::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                                      PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                                                  FALSE, pid));
    if (!process) return win::UniqueKernelHandle();
    return win::UniqueKernelHandle(::CreateRemoteThread(process.get(), nullptr, 0,
                                                        reinterpret_cast<LPTHREAD_START_ROUTINE>(routine),
                                                        reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(event)), 0,
                                                        nullptr));
}

// The console's shutdown event while the service runs: the stop steps close the
// gateway and report stopped, and the service process ends.
void Shutdown(Judge& judge) {
    if (!InstallDirectly() || !StartDirectly()) return;
    WaitUntilRunningOrEnded();
    SERVICE_STATUS_PROCESS status = {};
    if (!QueryService(&status) || status.dwCurrentState != SERVICE_RUNNING) return;
    const DWORD pid = status.dwProcessId;
    win::UniqueKernelHandle handler = DeliverConsoleEvent(pid, CTRL_SHUTDOWN_EVENT);
    judge.Require(handler.valid(), "the console's shutdown event could not be delivered");
    if (!handler) return;
    // The stop steps' bound (about fifteen seconds), with room for Wine.
    judge.Require(::WaitForSingleObject(handler.get(), ServiceEndBound) == WAIT_OBJECT_0 || !ProcessAlive(pid),
                  "the console's shutdown event was not handled within " + std::to_string(ServiceEndBound / 1000) +
                      " s");
    judge.Require(PollUntil([pid] { return !ProcessAlive(pid); }, ServiceEndBound),
                  "the service process did not end within " + std::to_string(ServiceEndBound / 1000) +
                      " s of the console's shutdown event");
}

// The gateway ends by itself two seconds after its start, and the service on its
// own account: with 0 (stopped), 985 (stop pending with that code) or a crash
// (stop pending with the access violation's code).
void EndsByItself(const std::string& script) {
    fixture::WriteStandinScript(Folder + "OrvenModbusGw.exe", {script});
    if (!InstallDirectly() || !StartDirectly()) return;
    SERVICE_STATUS_PROCESS status = {};
    if (!QueryService(&status)) return;
    const DWORD pid = status.dwProcessId;
    PollUntil([pid] { return !ProcessAlive(pid); }, ServiceEndBound);
}
void CleanEnd(Judge&) { EndsByItself("ready=0 exit=2000:0"); }
void Terminate(Judge&) { EndsByItself("ready=0 exit=2000:985"); }
void GatewayCrash(Judge&) { EndsByItself("ready=0 crash=2000"); }

// The crash scenario's server for the report's upload (RunOnce makes it).
crashtest::LoopbackHttpServer* UploadServer = nullptr;
// The call that faults: the first the switch makes to the service control manager,
// on its main thread, once start-up has configured the crash reporter.
const char* const CrashingCall = "OpenSCManagerA";

// A fault in a switch's run where a person sees the program's windows: the crash
// window opens, the user sends the report through the assistant (to the
// campaign's server), and closes the program. Each step is waited for within its
// bound. A user who meets a step that does not come (a button that stays
// disabled or is not there) gives up on it and closes the window as its title
// bar's close button (or Escape) does; the program must then end within the
// reporter's bounds all the same.
bool Pressable(HWND window, int id) {
    return ::GetDlgItem(window, id) != nullptr && crashtest::WaitForEnabled(window, id, true, StepBound);
}

void Crash(Judge& judge) {
    fixture::StartedProgram run(Program, "/S", Folder);
    const DWORD pid = run.processId();
    HWND window = crashtest::WaitForCrashWindow(pid, StepBound);
    bool closed = false;
    if (window != nullptr) {
        crashtest::PressButton(window, crash::SendButtonId);
        HWND assistant = crashtest::WaitForSendAssistant(StepBound, pid);
        if (assistant != nullptr) {
            bool stuck = false;
            const auto next = [&] {
                stuck = stuck || !Pressable(assistant, crash::AssistantNextId);
                if (!stuck) crashtest::PressButton(assistant, crash::AssistantNextId);
            };
            crashtest::TypeInto(assistant, crash::EmailEditId, L"ada@plant.example");
            next();
            stuck = stuck || !crashtest::WaitForVisible(assistant, crash::SituationEditId, StepBound);
            if (!stuck) {
                crashtest::TypeInto(assistant, crash::SituationEditId, L"Polling 40 slaves");
                next();
            }
            // Send shows the last page: Finish, disabled until the send's end.
            const auto onLastPage = [&] {
                return crashtest::ControlText(assistant, crash::AssistantNextId) == L"&Finish" ||
                       !::IsWindowEnabled(::GetDlgItem(assistant, crash::AssistantNextId));
            };
            stuck = stuck || !PollUntil(onLastPage, StepBound);
            if (!stuck) {
                // The upload's own bound is 30 s. Its end enables Finish; the
                // status line says how it went (unless setting its text failed).
                // (Or the status line says it was sent, should Finish not have been
                // offered.)
                const std::wstring sent = L"The bug report was sent. Thank you for your help.";
                const auto ended = [&] {
                    return !::IsWindow(assistant) ||
                           (crashtest::ControlText(assistant, crash::AssistantNextId) == L"&Finish" &&
                            ::IsWindowEnabled(::GetDlgItem(assistant, crash::AssistantNextId))) ||
                           crashtest::ControlText(assistant, crash::AssistantStatusId) == sent;
                };
                judge.Require(PollUntil(ended, 70000), "the send assistant's send did not end within 70 s");
                const std::wstring shown = crashtest::ControlText(assistant, crash::AssistantStatusId);
                std::string request;
                if (shown == sent) {
                    judge.Require(UploadServer->WaitForRequest(request, 1000) &&
                                      request.find("filename=\"bugreport.txt\"") != std::string::npos,
                                  "the assistant said the report was sent, but the server has no report");
                }
                if (::IsWindow(assistant) && Pressable(assistant, crash::AssistantNextId)) {
                    crashtest::PressButton(assistant, crash::AssistantNextId);  // Finish
                }
            }
            // The close box until the assistant goes: during a send it closes
            // only once the upload has ended (within its 30 s).
            if (!crashtest::WaitForWindowGone(assistant, stuck ? 0 : StepBound)) {
                judge.Require(PollUntil([&] {
                                  ::PostMessageW(assistant, WM_CLOSE, 0, 0);
                                  return crashtest::WaitForWindowGone(assistant, 1000);
                              }, 40000),
                              std::string("the send assistant did not close at its title bar's close") +
                                  (stuck ? " (a step of it did not come)" : ""));
            }
        }
        if (::IsWindow(window)) {
            if (Pressable(window, crash::CloseButtonId)) {
                crashtest::PressButton(window, crash::CloseButtonId);
            } else {
                ::PostMessageW(window, WM_CLOSE, 0, 0);
            }
            closed = true;
        }
    }
    // After Close the faulting thread ends the process at once; should it not
    // hear of the decision (a signal that failed), the reporter's 65 s without an
    // answering window end it. Without a window: 30 s to save and 65 to decide.
    const DWORD bound = closed ? 80000 : 110000;
    const fixture::ProcessResult result = run.wait(bound);
    judge.Require(!result.timedOut, std::string("the faulting /S run did not end within ") +
                                        std::to_string(bound / 1000) + " s" +
                                        (closed ? " of its closing" : " (no window to close)"));
}

struct Scenario {
    const char* name;
    void (*run)(Judge&);
    bool crashes;  // the plan adds the fault and the upload's server
};
const Scenario Scenarios[] = {
    {"install", Install, false},   {"remove", Remove, false},     {"start", Start, false},
    {"stop", Stop, false},         {"service", Service, false},   {"relaunch", Relaunch, false},
    {"logoff", Logoff, false},     {"shutdown", Shutdown, false}, {"clean-end", CleanEnd, false},
    {"terminate", Terminate, false}, {"gateway-crash", GatewayCrash, false}, {"crash", Crash, true},
};

const Scenario* FindScenario(const std::string& name) {
    for (const Scenario& scenario : Scenarios) {
        if (name == scenario.name) return &scenario;
    }
    return nullptr;
}

// The schedule campaign's events, delivered while the injector holds a thread of
// the service process (its plan "hold ..."), and how the held thread is let go.
const char* const HeldEventName = "Global\\orven-fault-held";
const char* const ReleaseEventName = "Global\\orven-fault-release";
// How long a delivered event's handling is given before the held thread goes on:
// a handler that waits for what the held thread holds is then let go with it.
const DWORD SettleMs = 2000;

// What the trace tells of the latest service process: its id, the injector's
// entry for a control delivered by a thread of its own, its latest gateway.
struct ServiceView {
    DWORD pid = 0;
    ULONG_PTR remoteControl = 0;
    DWORD gateway = 0;
};

ServiceView ReadServiceView() {
    ServiceView view;
    for (const TraceLine& line : ReadTrace(ReadRecord())) {
        if (line.event == "registered" && !line.fields.empty()) {
            view = ServiceView();
            view.pid = line.pid;
            view.remoteControl = ULONG_PTR(std::strtoull(line.fields[0].c_str(), nullptr, 16));
        } else if (line.event == "launch" && !line.fields.empty() && line.pid == view.pid) {
            view.gateway = Field(line, 0);
        }
    }
    return view;
}

// A control through the service control manager, on a thread of its own: the
// manager answers only once the handler has returned, which the held thread may
// hold up.
struct ControlCall {
    win::UniqueKernelHandle done{::CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    DWORD error = 0;
};

// The injector's "held FUNCTION HASH ORDER PID TID STATE": a status report of
// state 1 held before its call.
bool HeldAtStoppedReport() {
    for (const std::string& line : fixture::SplitLines(ReadRecord())) {
        std::istringstream words(line);
        std::string word, function, hash, order;
        unsigned long pid = 0, tid = 0;
        long state = -1;
        if (words >> word >> function >> hash >> order >> pid >> tid >> state && word == "held" &&
            order == "before" && state == SERVICE_STOPPED) {
            return true;
        }
    }
    return false;
}

std::string DeliverControl(DWORD control, DWORD pid, std::thread& worker) {
    // (Wine's manager ends a process at any control after a stop it has not
    // seen answered with stop pending.)
    if (StopSentTo == pid || StopControlReached(pid)) {
        return "not delivered (the service process has had its stop: Wine's manager would end it at another control)";
    }
    if (ConsoleShutdownUnderWay(pid)) {
        return "not delivered (a console shutdown runs: Wine's dispatcher would hold it up)";
    }
    if (HeldAtStoppedReport()) {
        return "not delivered (the held thread makes a stopped report: Wine's dispatcher would hold it up)";
    }
    if (control == SERVICE_CONTROL_STOP && !ClaimStop(pid)) {
        return "not delivered (the service process has had its stop: a second one, Wine's manager would end it)";
    }
    auto call = std::make_shared<ControlCall>();
    worker = std::thread([call, control] {
        win::UniqueServiceHandle manager = Manager();
        win::UniqueServiceHandle service(
            ::OpenServiceA(manager.get(), ServiceName, SERVICE_STOP | SERVICE_INTERROGATE));
        SERVICE_STATUS status = {};
        if (!service || !::ControlService(service.get(), control, &status)) call->error = ::GetLastError();
        ::SetEvent(call->done.get());
    });
    if (::WaitForSingleObject(call->done.get(), SettleMs) != WAIT_OBJECT_0) return "";
    return call->error == 0 ? "" : "refused (" + std::to_string(call->error) + ")";
}

// Starts a thread in the service process at entry(parameter) and gives it the
// settling time.
std::string DeliverByThread(DWORD pid, LPTHREAD_START_ROUTINE entry, DWORD parameter) {
    win::UniqueKernelHandle thread;
    if (entry != nullptr) {
        win::UniqueKernelHandle process(::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                                          PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                                                      FALSE, pid));
        if (process) {
            thread.reset(::CreateRemoteThread(process.get(), nullptr, 0, entry,
                                              reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(parameter)), 0,
                                              nullptr));
        }
    }
    if (!thread) return "not delivered (no thread)";
    ::WaitForSingleObject(thread.get(), SettleMs);
    return "";
}

// The gateway's end with the code: from outside, which the service cannot tell
// from its own exit (a crash: the access violation's code, as a crash leaves it).
std::string EndGateway(DWORD gateway, DWORD code) {
    win::UniqueKernelHandle process(gateway != 0 ? ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, gateway)
                                                 : nullptr);
    if (!process || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return "not delivered (no gateway)";
    ::TerminateProcess(process.get(), code);
    ::WaitForSingleObject(process.get(), 5000);
    return "";
}

// Delivers the event; "" when it was taken, else what became of it.
std::string Deliver(const std::string& event, std::thread& worker) {
    const ServiceView view = ReadServiceView();
    if (event == "stop") return DeliverControl(SERVICE_CONTROL_STOP, view.pid, worker);
    if (event == "interrogate") return DeliverControl(SERVICE_CONTROL_INTERROGATE, view.pid, worker);
    // Wine's manager sends no shutdown (ControlService refuses it): delivered as
    // Wine delivers any control, on a thread of its own, through the handler the
    // service registered.
    if (event == "shutdown") {
        return DeliverByThread(view.pid, reinterpret_cast<LPTHREAD_START_ROUTINE>(view.remoteControl),
                               SERVICE_CONTROL_SHUTDOWN);
    }
    if (event == "console-shutdown" || event == "console-logoff") {
        win::UniqueKernelHandle thread =
            DeliverConsoleEvent(view.pid, event == "console-shutdown" ? CTRL_SHUTDOWN_EVENT : CTRL_LOGOFF_EVENT);
        if (!thread) return "not delivered (no thread)";
        ::WaitForSingleObject(thread.get(), SettleMs);
        return "";
    }
    if (event == "crash") return EndGateway(view.gateway, DWORD(EXCEPTION_ACCESS_VIOLATION));
    if (event.compare(0, 5, "exit-") == 0) return EndGateway(view.gateway, DWORD(std::strtoul(event.c_str() + 5, nullptr, 10)));
    return "not delivered (no event '" + event + "')";
}

// Waits for the held thread, delivers the event, lets the thread go.
class Scheduler {
public:
    explicit Scheduler(const std::string& event) : event_(event) {
        held_.reset(::CreateEventA(nullptr, TRUE, FALSE, HeldEventName));
        release_.reset(::CreateEventA(nullptr, TRUE, FALSE, ReleaseEventName));
        ::ResetEvent(held_.get());
        ::ResetEvent(release_.get());
        watcher_ = std::thread([this] { Watch(); });
    }
    ~Scheduler() { Finish(); }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    // The scenario is over: a hold that never came will not come.
    void Finish() {
        ::SetEvent(done_.get());
        if (watcher_.joinable()) watcher_.join();
        if (worker_.joinable()) worker_.join();
    }
    bool held() const { return held__; }
    const std::string& note() const { return note_; }

private:
    void Watch() {
        HANDLE handles[2] = {held_.get(), done_.get()};
        if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        held__ = true;
        ++Holds;
        note_ = Deliver(event_, worker_);
        ::SetEvent(release_.get());
    }
    std::string event_;
    win::UniqueKernelHandle held_, release_, done_{::CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    std::thread watcher_, worker_;
    bool held__ = false;
    std::string note_;
};

// Where the record run leaves the debug log and the gateway's record for a look.
std::string KeepLogsAs;

struct RunResult {
    std::string detail;  // the rules broken
    std::string note;    // failures left unreported by design
    std::string untaken;  // what became of an event that was not taken
    std::string record;   // the injector's record and trace
    std::string debugLog, gatewayRecord;  // kept where a run broke
};

// One run of the scenario with the plan; event: the one to deliver at the hold.
RunResult RunOnce(const Scenario& scenario, std::string plan, DWORD error, const std::string& event) {
    Clean();
    std::unique_ptr<crashtest::LoopbackHttpServer> server;
    if (scenario.crashes) {
        server.reset(new crashtest::LoopbackHttpServer);
        UploadServer = server.get();
        plan += std::string("crash ") + CrashingCall + "\r\nupload " + std::to_string(server->port()) + "\r\n";
    }
    plan += "reuse\r\n";
    fixture::WriteFileBytes(Folder + "fault-plan.txt", plan);
    Judge judge;
    std::unique_ptr<Scheduler> scheduler;
    if (!event.empty()) scheduler.reset(new Scheduler(event));
    scenario.run(judge);
    JudgeTheEnd(judge, scenario.crashes);
    RunResult result;
    if (scheduler) {
        scheduler->Finish();
        if (!scheduler->note().empty()) result.untaken = "the " + event + " " + scheduler->note();
    }
    result.record = ReadRecord();
    // The processes in which the planned failure struck: "hit FUNCTION HASH PID".
    std::vector<DWORD> hitProcesses;
    for (const std::string& line : fixture::SplitLines(result.record)) {
        std::istringstream fields(line);
        std::string word, function, hash;
        unsigned long pid = 0;
        if (fields >> word >> function >> hash >> pid && word == "hit") hitProcesses.push_back(pid);
    }
    JudgeErrorTexts(judge, hitProcesses, error);
    fixture::RemoveFile(Folder + "fault-plan.txt");
    result.debugLog = fixture::ReadFileBytes(DataFolder() + "OrvenModbusGwSrv.debug");
    result.gatewayRecord = fixture::ReadFileBytes(Folder + "OrvenModbusGw.record");
    if (!KeepLogsAs.empty()) {
        fixture::CopyTo(DataFolder() + "OrvenModbusGwSrv.debug", KeepLogsAs + ".debug");
        fixture::CopyTo(Folder + "OrvenModbusGw.record", KeepLogsAs + ".gateway");
    }
    Clean();
    UploadServer = nullptr;
    for (const std::string& what : judge.broken) result.detail += (result.detail.empty() ? "" : "; ") + what;
    for (const std::string& what : judge.unreported) result.note += (result.note.empty() ? "" : "; ") + what;
    return result;
}

// One line of a plans file:
//   SCENARIO fail FUNCTION HASH ERROR SEEN
//   SCENARIO hold FUNCTION HASH ORDER EVENT ERROR MEETING SEEN
// ERROR: decimal, or "timeout" for a wait ("-": none); MEETING: the stack's
// first meeting (1) or its second (2); SEEN: "K/N", in how many of the
// scenario's recordings the stack was met (at that meeting).
struct Plan {
    std::string scenario, kind, function, hash, order, event, error, meeting = "1", seen;
    bool steady() const {
        const size_t slash = seen.find('/');
        return slash != std::string::npos && seen.substr(0, slash) == seen.substr(slash + 1);
    }
};

bool ReadPlanLine(const std::string& line, Plan& plan) {
    std::istringstream words(line);
    if (!(words >> plan.scenario >> plan.kind >> plan.function >> plan.hash)) return false;
    if (plan.kind == "hold") return bool(words >> plan.order >> plan.event >> plan.error >> plan.meeting >> plan.seen);
    return plan.kind == "fail" && bool(words >> plan.error >> plan.seen);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "record" && argc >= 6) || (mode == "run" && argc >= 6))) {
        fprintf(stderr, "usage: fault_campaign record SCENARIO PROGRAM OUTDIR INDEX\n"
                        "       fault_campaign run PROGRAM OUTDIR PLANS RUNS [strict]\n");
        return 2;
    }
    const std::string program = mode == "record" ? argv[3] : argv[2];
    const std::string outDir = std::string(mode == "record" ? argv[4] : argv[3]) + "\\";
    ::CreateDirectoryA(Folder.c_str(), nullptr);
    if (!fixture::CopyTo(program, Program) ||
        !fixture::CopyTo(fixture::StandinPath(), Folder + "OrvenModbusGw.exe")) {
        fprintf(stderr, "fault_campaign: cannot copy the programs into %s\n", Folder.c_str());
        return 2;
    }
    if (mode == "record") {
        const Scenario* scenario = FindScenario(argv[2]);
        if (scenario == nullptr) {
            fprintf(stderr, "fault_campaign: no scenario '%s'\n", argv[2]);
            return 2;
        }
        const std::string name = std::string("record-") + scenario->name + "-" + argv[5];
        KeepLogsAs = outDir + name;
        const RunResult result = RunOnce(*scenario, "record\r\n", 0, "");
        fixture::WriteFileBytes(outDir + name + ".txt", result.record);
        if (!result.detail.empty()) {
            // Counted with the runs: a scenario that breaks without a fault breaks the campaign.
            std::ofstream runs(outDir + "runs-" + name + ".tsv");
            runs << scenario->name << " (no fault)\tbroken\t" << result.detail << '\n';
            fprintf(stdout, "%s: the run without faults broke: %s\n", scenario->name, result.detail.c_str());
        }
        return result.detail.empty() ? 0 : 1;
    }
    std::ifstream plans(argv[4]);
    std::ofstream runs(argv[5], std::ios::app);
    const bool strict = argc > 6 && std::string(argv[6]) == "strict";
    for (std::string line; std::getline(plans, line);) {
        Plan plan;
        if (!ReadPlanLine(line, plan)) continue;
        const Scenario* scenario = FindScenario(plan.scenario);
        if (scenario == nullptr) continue;
        const bool hold = plan.kind == "hold";
        const std::string injected = plan.kind + " " + plan.function + " " + plan.hash + " " +
                                     (hold ? plan.order + " " : std::string()) + plan.error +
                                     (hold ? " " + plan.meeting : std::string()) + "\r\n";
        const bool fails = !hold || plan.order == "fail";
        const DWORD error = fails && plan.error != "timeout" ? DWORD(std::strtoul(plan.error.c_str(), nullptr, 10)) : 0;
        const RunResult result = RunOnce(*scenario, injected, error, hold ? plan.event : "");
        const std::string reached = (hold ? "held " : "hit ") + plan.function + " " + plan.hash;
        const bool hit = result.record.find(reached) != std::string::npos;
        // Every run records the stacks it meets as the recordings do.
        const bool met = result.record.find((plan.meeting == "2" ? "again " : "stack ") + plan.function + " " +
                                            plan.hash + (hold ? " svc " : " ")) != std::string::npos;
        const bool recorded = result.record.find("stack ") != std::string::npos;
        std::string detail = result.detail;
        // A planned failure or hold that is not reached tests nothing. Its stack
        // met and nothing injected, or no stack recorded at all: the injector
        // failed. Its stack not met where every recording met it: this run took
        // another road (a race between two threads decides which), which breaks
        // only a slice, whose plans are picked to be reached.
        const std::string what = hold ? "hold" : "failure";
        if (!hit && met) {
            detail += std::string(detail.empty() ? "" : "; ") + "the planned " + what +
                      "'s stack was met, but nothing was injected";
        } else if (!hit && !recorded) {
            detail += std::string(detail.empty() ? "" : "; ") + "the planned " + what +
                      " was not reached: the run recorded no stack at all";
        } else if (!hit && plan.steady() && strict) {
            detail += std::string(detail.empty() ? "" : "; ") + "the planned " + what +
                      " was not reached (its stack was met in " + plan.seen + " recordings)";
        }
        std::string untaken = result.untaken;
        if (!hit && detail.empty()) untaken = "its stack was not met (met in " + plan.seen + " recordings)";
        const char* outcome = !detail.empty()           ? "broken"
                              : !hit                    ? "unreached"
                              : !result.untaken.empty() ? "untaken"
                              : !result.note.empty()    ? "unreported"
                                                        : "ok";
        const std::string said = !detail.empty() ? detail : !untaken.empty() ? untaken : result.note;
        runs << line << '\t' << outcome << '\t' << said << '\n';
        runs.flush();
        if (!detail.empty()) {
            // What the broken run left, for a look: OUTDIR\broken-SCENARIO-HASH-...
            const std::string name = "broken-" + plan.scenario + "-" + plan.hash + "-" +
                                     (hold ? plan.order + "-" + plan.event + "-" + plan.meeting : plan.error);
            fixture::WriteFileBytes(outDir + name + ".txt", result.record);
            fixture::WriteFileBytes(outDir + name + ".debug", result.debugLog);
            fixture::WriteFileBytes(outDir + name + ".gateway", result.gatewayRecord);
        }
        fprintf(stdout, "%s: %s%s%s\n", line.c_str(), outcome, said.empty() ? "" : ": ", said.c_str());
        fflush(stdout);
    }
    return 0;
}
