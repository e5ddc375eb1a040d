// The fault campaign's driver (scripts/fault-campaign.sh runs it under Wine): runs
// one scenario with the fault injector's program under the real service control
// manager, either recording the call sites it reaches or once per planned fault,
// and judges each run by what must hold whatever failed:
//
//   - every run of the program ends within its bound;
//   - a switch's run ends with 0 or 1, a failure (1) is described on its output,
//     and a success (0) did what it says (the service is there, gone, running,
//     stopped); a failure line printed by the run that met the injected failure
//     names that failure's error;
//   - no bug report comes from a failure the program handles (the crash
//     scenario's own fault makes one report, and no more);
//   - once the scenario is over no gateway runs and the service process has
//     ended, and the service is not left running or starting without it;
//   - a relaunch cycle leaves the service process's handle count as it was.
//
//   fault_campaign record SCENARIO PROGRAM OUTDIR
//       one run with the plan "record"; the sites go to OUTDIR\record-SCENARIO.txt
//   fault_campaign run SCENARIO PROGRAM OUTDIR PLANS
//       one run per line "FUNCTION OFFSET OCCURRENCE ERROR" of PLANS (ERROR: the
//       one the injector gives, 0 for a wait's time-out); one line per run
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
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crash/crash_support.h"
#include "crash/window/crash_window.h"
#include "crash/window/send_assistant.h"
#include "diag/error_text.h"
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

// What must hold once a scenario is over: the service stopped by the driver
// where it still runs, its process ended within the bound, no gateway left, no
// bug report.
void JudgeTheEnd(Judge& judge, bool crashes) {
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
    const std::string reports = DataFolder() + "OrvenModbusGwSrv.exe.bugreport.txt";
    if (crashes) {
        judge.Require(crashtest::CountReports(fixture::ReadFileBytes(reports)) <= 1,
                      "the bug report file holds more than the one report of the fault");
    } else {
        judge.Require(!fixture::FileExists(reports), "a bug report was written");
    }
    judge.Require(!fixture::FileExists(DataFolder() + "OrvenModbusGwSrv.bugreport.txt"),
                  "a bug report was written under another name");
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
    for (size_t cycle = 1; cycle <= 3; ++cycle) {
        handles[cycle - 1] = HandlesOnceReady(cycle);
        if (cycle == 3) break;
        ShellValue::Write(self);
        // The wait has begun (or the run never gets there): the user logs off.
        PollUntil([cycle] { return DebugLogCount("Waiting for user log off") >= cycle; }, 30000);
        ShellValue::Write("C:\\nowhere\\noshell.exe");
    }
    if (handles[1] != 0 && handles[2] != 0) {
        judge.Require(handles[2] <= handles[1] + 1,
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

// The crash scenario's server for the report's upload (RunOnce makes it).
crashtest::LoopbackHttpServer* UploadServer = nullptr;
// The call that faults: the first the switch makes to the service control manager,
// on its main thread, once start-up has configured the crash reporter.
const char* const CrashingCall = "OpenSCManagerA";

// A fault in a switch's run where a person sees the program's windows: the crash
// window opens, the user sends the report through the assistant (to the
// campaign's server), and closes the program. Each step is waited for within its
// bound; a window that does not come is not pressed, and the program must then
// end by itself within the reporter's bounds.
void Crash(Judge& judge) {
    fixture::StartedProgram run(Program, "/S", Folder);
    const DWORD pid = run.processId();
    HWND window = crashtest::WaitForCrashWindow(pid, StepBound);
    bool closed = false;
    if (window != nullptr) {
        crashtest::PressButton(window, crash::SendButtonId);
        HWND assistant = crashtest::WaitForSendAssistant(StepBound, pid);
        if (assistant != nullptr) {
            crashtest::TypeInto(assistant, crash::EmailEditId, L"ada@plant.example");
            if (crashtest::WaitForEnabled(assistant, crash::AssistantNextId, true, StepBound)) {
                crashtest::PressButton(assistant, crash::AssistantNextId);
            }
            if (crashtest::WaitForVisible(assistant, crash::SituationEditId, StepBound)) {
                crashtest::TypeInto(assistant, crash::SituationEditId, L"Polling 40 slaves");
                if (crashtest::WaitForEnabled(assistant, crash::AssistantNextId, true, StepBound)) {
                    crashtest::PressButton(assistant, crash::AssistantNextId);
                }
            }
            // The upload's own bound is 30 s. Its end enables Finish; the status
            // line says how it went (unless setting its text failed).
            const std::wstring sent = L"The bug report was sent. Thank you for your help.";
            const auto ended = [&] {
                return !::IsWindow(assistant) ||
                       (crashtest::ControlText(assistant, crash::AssistantNextId) == L"&Finish" &&
                        ::IsWindowEnabled(::GetDlgItem(assistant, crash::AssistantNextId)));
            };
            judge.Require(PollUntil(ended, 70000), "the send assistant's send did not end within 70 s");
            const std::wstring shown = crashtest::ControlText(assistant, crash::AssistantStatusId);
            std::string request;
            if (shown == sent) {
                judge.Require(UploadServer->WaitForRequest(request, 1000) &&
                                  request.find("filename=\"bugreport.txt\"") != std::string::npos,
                              "the assistant said the report was sent, but the server has no report");
            }
            if (::IsWindow(assistant) && crashtest::WaitForEnabled(assistant, crash::AssistantNextId, true, StepBound)) {
                crashtest::PressButton(assistant, crash::AssistantNextId);  // Finish
            }
            crashtest::WaitForWindowGone(assistant, StepBound);
        }
        if (::IsWindow(window) && crashtest::WaitForEnabled(window, crash::CloseButtonId, true, StepBound)) {
            crashtest::PressButton(window, crash::CloseButtonId);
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
                                        (closed ? " of its Close button" : " (no window to close)"));
}

struct Scenario {
    const char* name;
    void (*run)(Judge&);
    bool crashes;  // the plan adds the fault and the upload's server
};
const Scenario Scenarios[] = {
    {"install", Install, false},   {"remove", Remove, false},     {"start", Start, false},
    {"stop", Stop, false},         {"service", Service, false},   {"relaunch", Relaunch, false},
    {"logoff", Logoff, false},     {"shutdown", Shutdown, false}, {"crash", Crash, true},
};

const Scenario* FindScenario(const std::string& name) {
    for (const Scenario& scenario : Scenarios) {
        if (name == scenario.name) return &scenario;
    }
    return nullptr;
}

// Where the record run leaves the debug log and the gateway's record for a look.
std::string KeepLogsAs;

std::string RunOnce(const Scenario& scenario, std::string plan, DWORD error, std::string* record,
                    std::string* note) {
    Clean();
    std::unique_ptr<crashtest::LoopbackHttpServer> server;
    if (scenario.crashes) {
        server.reset(new crashtest::LoopbackHttpServer);
        UploadServer = server.get();
        plan += std::string("crash ") + CrashingCall + "\r\nupload " + std::to_string(server->port()) + "\r\n";
    }
    fixture::WriteFileBytes(Folder + "fault-plan.txt", plan);
    Judge judge;
    scenario.run(judge);
    JudgeTheEnd(judge, scenario.crashes);
    *record = fixture::ReadFileBytes(Folder + "fault-record.txt");
    // The processes in which the planned failure struck: "hit FUNCTION OFFSET N PID".
    std::vector<DWORD> hitProcesses;
    for (const std::string& line : fixture::SplitLines(*record)) {
        std::istringstream fields(line);
        std::string word, function, offset;
        long occurrence = 0;
        unsigned long pid = 0;
        if (fields >> word >> function >> offset >> occurrence >> pid && word == "hit") hitProcesses.push_back(pid);
    }
    JudgeErrorTexts(judge, hitProcesses, error);
    fixture::RemoveFile(Folder + "fault-plan.txt");
    if (!KeepLogsAs.empty()) {
        fixture::CopyTo(DataFolder() + "OrvenModbusGwSrv.debug", KeepLogsAs + ".debug");
        fixture::CopyTo(Folder + "OrvenModbusGw.record", KeepLogsAs + ".gateway");
    }
    Clean();
    UploadServer = nullptr;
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
        const std::string detail = RunOnce(*scenario, "record\r\n", 0, &record, &note);
        fixture::WriteFileBytes(outDir + "record-" + scenario->name + ".txt", record);
        if (!detail.empty()) {
            // Counted with the runs: a scenario that breaks without a fault breaks the campaign.
            std::ofstream runs(outDir + "runs-" + scenario->name + ".tsv", std::ios::app);
            runs << "(no fault)\t-\t0\tbroken\t" << detail << '\n';
            fprintf(stdout, "%s: the run without faults broke: %s\n", scenario->name, detail.c_str());
        }
        return detail.empty() ? 0 : 1;
    }
    std::ifstream plans(argv[5]);
    std::ofstream runs(outDir + "runs-" + scenario->name + ".tsv", std::ios::app);
    std::string function, offset;
    long occurrence = 0;
    unsigned long error = 0;
    while (plans >> function >> offset >> occurrence >> error) {
        std::string note;
        const std::string detail =
            RunOnce(*scenario, "fail " + function + " " + offset + " " + std::to_string(occurrence) + "\r\n", error,
                    &record, &note);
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
