// The fault campaign's driver (scripts/fault-campaign.sh runs it under Wine): runs
// one scenario with the fault injector's program under the real service control
// manager, either recording the call sites it reaches or once per planned fault,
// and judges each run by what must hold whatever failed:
//
//   - every run of the program ends within its bound;
//   - a switch's run ends with 0 or 1, a failure (1) is described on its output,
//     and a success (0) did what it says (the service is there, gone, running,
//     stopped);
//   - no bug report comes from a failure the program handles;
//   - once the scenario is over no gateway runs and the service process has
//     ended, and the service is not left running or starting without it.
//
//   fault_campaign record SCENARIO PROGRAM OUTDIR
//       one run with the plan "record"; the sites go to OUTDIR\record-SCENARIO.txt
//   fault_campaign run SCENARIO PROGRAM OUTDIR PLANS
//       one run per line "FUNCTION OFFSET OCCURRENCE" of PLANS; one line per run
//       "FUNCTION<TAB>OFFSET<TAB>OCCURRENCE<TAB>OUTCOME<TAB>DETAIL" to
//       OUTDIR\runs-SCENARIO.tsv, OUTCOME being ok, broken, unreached (the run
//       never came to the call) or unreported (ok, but the failure is left
//       unreported by design, as a refused start or stop request is)
//
// PROGRAM is the built OrvenModbusGwSrv-faults.exe; it is copied into
// C:\orven-faults\ as OrvenModbusGwSrv.exe with the stand-in gateway beside it.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture/fixture.h"
#include "fixture/standin.h"
#include "reliability/probe.h"
#include "win/handle.h"

namespace {

const char* const ServiceName = "OrvenModbusGateway";
const std::string Folder = "C:\\orven-faults\\";
const std::string Program = Folder + "OrvenModbusGwSrv.exe";
const DWORD SwitchBound = 90000;    // a switch's run, state-change waits included
const DWORD ServiceEndBound = 30000;  // the service process after its stop

std::string DataFolder() { return fixture::DataFolder(); }

bool PollUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    for (;;) {
        if (done()) return true;
        if (::GetTickCount() - start >= timeoutMs) return false;
        ::Sleep(50);
    }
}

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

// Back to no service, no program running, an empty debug log and no bug report.
void Clean() {
    for (DWORD pid : OurProcesses("OrvenModbusGwSrv.exe")) Kill(pid);
    for (DWORD pid : OurProcesses("OrvenModbusGw.exe")) Kill(pid);
    win::UniqueServiceHandle manager = Manager();
    {
        win::UniqueServiceHandle service(::OpenServiceA(manager.get(), ServiceName, DELETE));
        if (service) ::DeleteService(service.get());
    }
    fixture::EmptyFolder(DataFolder());
    fixture::WriteFileBytes(DataFolder() + "OrvenModbusGwSrv.debug", "");
    fixture::RemoveFile(Folder + "fault-record.txt");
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
void StopDirectly(DWORD pid, DWORD timeoutMs) {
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

bool ServiceInState(DWORD state) {
    SERVICE_STATUS_PROCESS status = {};
    return QueryService(&status) && status.dwCurrentState == state;
}

struct Judge {
    std::vector<std::string> broken;
    std::vector<std::string> unreported;  // failures the program leaves unreported by design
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

// What must hold once a scenario is over: the service stopped by the driver
// where it still runs, its process ended within the bound, no gateway left, no
// bug report.
void JudgeTheEnd(Judge& judge) {
    SERVICE_STATUS_PROCESS status = {};
    if (QueryService(&status) && status.dwProcessId != 0 && ProcessAlive(status.dwProcessId)) {
        const DWORD pid = status.dwProcessId;
        StopDirectly(pid, ServiceEndBound);
        judge.Require(PollUntil([pid] { return !ProcessAlive(pid); }, ServiceEndBound),
                      "the service process did not end within " + std::to_string(ServiceEndBound / 1000) +
                          " s of its stop");
    }
    if (QueryService(&status)) {
        const bool claimsToRun = status.dwCurrentState == SERVICE_RUNNING ||
                                 status.dwCurrentState == SERVICE_START_PENDING;
        judge.Require(!claimsToRun || ProcessAlive(status.dwProcessId),
                      "the service is left " + std::string(status.dwCurrentState == SERVICE_RUNNING ? "running" :
                                                                                                       "start pending") +
                          " with no service process");
    }
    // The gateway ends with its service: at most the stop sequence's bound later.
    judge.Require(PollUntil([] { return OurProcesses("OrvenModbusGw.exe").empty(); }, 20000),
                  "a gateway is left running after the service's end");
    for (const char* name : {"OrvenModbusGwSrv.exe.bugreport.txt", "OrvenModbusGwSrv.bugreport.txt"}) {
        judge.Require(!fixture::FileExists(DataFolder() + name), std::string("a bug report was written: ") + name);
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
DWORD HandlesOnceReady(size_t count) {
    const std::string gateway = Folder + "OrvenModbusGw.exe";
    if (!PollUntil([&] { return fixture::CountStandinRecord(gateway, "msg 1795") >= count; }, 40000)) return 0;
    WaitUntilRunningOrEnded();
    SERVICE_STATUS_PROCESS status = {};
    if (!QueryService(&status) || status.dwCurrentState != SERVICE_RUNNING) return 0;
    win::UniqueKernelHandle process(reliability::OpenForUsage(status.dwProcessId));
    if (!process) return 0;
    const reliability::ProcessUsage usage = reliability::Usage(process.get());
    return usage.ok ? usage.handles : 0;
}

// The gateway asks for a relaunch (986) three seconds after its start; the second
// run stays until the stop. A relaunch cycle leaves the service process's handle
// count as it was, but for the one handle Wine's WaitForInputIdle leaves in its
// caller at each launch (Windows leaves none).
void Relaunch(Judge& judge) {
    fixture::WriteStandinScript(Folder + "OrvenModbusGw.exe", {"ready=0 exit=3000:986", "ready=0"});
    if (!InstallDirectly() || !StartDirectly()) return;
    const DWORD before = HandlesOnceReady(1);
    const DWORD after = HandlesOnceReady(2);
    if (before != 0 && after != 0) {
        judge.Require(after <= before + 1, "the service process held " + std::to_string(before) +
                                               " handles before a relaunch cycle and " + std::to_string(after) +
                                               " after it");
    }
}

struct Scenario {
    const char* name;
    void (*run)(Judge&);
};
const Scenario Scenarios[] = {
    {"install", Install}, {"remove", Remove}, {"start", Start}, {"stop", Stop}, {"service", Service}, {"relaunch", Relaunch},
};

const Scenario* FindScenario(const std::string& name) {
    for (const Scenario& scenario : Scenarios) {
        if (name == scenario.name) return &scenario;
    }
    return nullptr;
}

// Where the record run leaves the debug log and the gateway's record for a look.
std::string KeepLogsAs;

std::string RunOnce(const Scenario& scenario, const std::string& plan, std::string* record, std::string* note) {
    Clean();
    fixture::WriteFileBytes(Folder + "fault-plan.txt", plan);
    Judge judge;
    scenario.run(judge);
    JudgeTheEnd(judge);
    *record = fixture::ReadFileBytes(Folder + "fault-record.txt");
    fixture::RemoveFile(Folder + "fault-plan.txt");
    if (!KeepLogsAs.empty()) {
        fixture::CopyTo(DataFolder() + "OrvenModbusGwSrv.debug", KeepLogsAs + ".debug");
        fixture::CopyTo(Folder + "OrvenModbusGw.record", KeepLogsAs + ".gateway");
    }
    Clean();
    std::string detail;
    for (const std::string& what : judge.broken) detail += (detail.empty() ? "" : "; ") + what;
    for (const std::string& what : judge.unreported) *note += (note->empty() ? "" : "; ") + what;
    return detail;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: fault_campaign record|run SCENARIO PROGRAM OUTDIR [PLANS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const Scenario* scenario = FindScenario(argv[2]);
    const std::string outDir = std::string(argv[4]) + "\\";
    if (scenario == nullptr || (mode != "record" && mode != "run") || (mode == "run" && argc < 6)) {
        fprintf(stderr, "fault_campaign: unknown scenario or mode\n");
        return 2;
    }
    ::CreateDirectoryA(Folder.c_str(), nullptr);
    if (!fixture::CopyTo(argv[3], Program) ||
        !fixture::CopyTo(fixture::StandinPath(), Folder + "OrvenModbusGw.exe")) {
        fprintf(stderr, "fault_campaign: cannot copy the programs into %s\n", Folder.c_str());
        return 2;
    }
    std::string record;
    if (mode == "record") {
        std::string note;
        KeepLogsAs = outDir + "record-" + scenario->name;
        const std::string detail = RunOnce(*scenario, "record\r\n", &record, &note);
        fixture::WriteFileBytes(outDir + "record-" + scenario->name + ".txt", record);
        if (!detail.empty()) fprintf(stdout, "%s: the run without faults broke: %s\n", scenario->name, detail.c_str());
        return detail.empty() ? 0 : 1;
    }
    std::ifstream plans(argv[5]);
    std::ofstream runs(outDir + "runs-" + scenario->name + ".tsv", std::ios::app);
    std::string function, offset;
    long occurrence = 0;
    while (plans >> function >> offset >> occurrence) {
        std::string note;
        const std::string detail = RunOnce(
            *scenario, "fail " + function + " " + offset + " " + std::to_string(occurrence) + "\r\n", &record, &note);
        const bool hit = record.find("hit " + function + " " + offset + " ") != std::string::npos;
        const char* outcome = !detail.empty() ? "broken" : !hit ? "unreached" : !note.empty() ? "unreported" : "ok";
        const std::string said = !detail.empty() ? detail : note;
        runs << function << '\t' << offset << '\t' << occurrence << '\t' << outcome << '\t' << said << '\n';
        runs.flush();
        fprintf(stdout, "%s %s %s %ld: %s%s%s\n", scenario->name, function.c_str(), offset.c_str(), occurrence, outcome,
                said.empty() ? "" : ": ", said.c_str());
        fflush(stdout);
    }
    return 0;
}
