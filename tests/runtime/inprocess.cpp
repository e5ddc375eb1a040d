#include "inprocess.h"

#include <gtest/gtest.h>

#include <mutex>

#include "diag/debug_log.h"
#include "fixture/standin.h"
#include "runtime/application.h"
#include "runtime/service_main.h"
#include "runtime/status.h"
#include "service_bed.h"
#include "app/command_line.h"
#include "runtime/stop.h"

namespace runtimetest {

StatusCapture::StatusCapture() {
    scm::Reset();
    runtime::ResetServiceStatus();
    // Set after the reset, so whatever the reset leaves in the handle is replaced.
    runtime::ServiceStatusHandle = scm::StatusHandle();
    runtime::ResetApplicationState();
    runtime::ResetServiceEnd();
    scm::Install();
}

// Each rule the runtime broke becomes a failure of the current test, even if the test never asks
// about its reports.
StatusCapture::~StatusCapture() {
    for (const std::string& breach : scm::Breaches()) ADD_FAILURE() << "service control manager's rules: " << breach;
    // The callback may refer to locals of the test, so it must not outlast them.
    scm::OnEachReport(nullptr);
    runtime::ServiceStatusHandle = nullptr;
    runtime::ResetApplicationState();
    runtime::ResetServiceEnd();
}

std::vector<SERVICE_STATUS> StatusCapture::Reports() const {
    std::vector<SERVICE_STATUS> statuses;
    for (const scm::Report& report : scm::Reports()) statuses.push_back(report.status);
    return statuses;
}

size_t StatusCapture::Count() const { return scm::Reports().size(); }

// Searches every report so far, not just the latest, so a state already passed through still
// counts. A timeout of 0 looks once. The unsigned subtraction survives the tick counter's wrap:
// from 0xFFFFFFF0 to 0x10 is 32 ms.
bool StatusCapture::WaitForReport(DWORD state, DWORD timeoutMs) const {
    const DWORD start = ::GetTickCount();
    for (;;) {
        for (const SERVICE_STATUS& s : Reports()) {
            if (s.dwCurrentState == state) return true;
        }
        if (::GetTickCount() - start >= timeoutMs) return false;
        ::Sleep(20);
    }
}

void StatusCapture::Refuse(bool refuse, DWORD error) { scm::Refuse(refuse, error); }

void StatusCapture::DelayStoppedReports(DWORD ms) { scm::DelayStoppedReports(ms); }

void StatusCapture::PauseInEachSend(bool pause) { scm::PauseInEachSend(pause); }

void StatusCapture::AcceptEveryReport() { scm::AcceptEveryReport(); }

// The settings are copied in the initialiser, before the body changes them; the destructor depends
// on that copy.
InProcessBed::InProcessBed(const std::string& name) : saved_(app::ProgramSettings) {
    folder_ = fixture::MakeTestFolder(name);
    gateway_ = fixture::PlaceStandin(folder_, "gw.exe");
    app::ProgramSettings.ExeFolder = folder_;
    app::ProgramSettings.UserModeAppFileName = "gw.exe";
    app::ProgramSettings.DebugLogPath = folder_ + "runtime.debug";
    app::ProgramSettings.LogEnabled = true;
    fixture::RemoveFile(app::ProgramSettings.DebugLogPath);
}

InProcessBed::~InProcessBed() {
    EndGateways();
    // Nothing waits for this bed's log when the next one begins.
    diag::FlushDebugLog(30000);
    app::ProgramSettings = saved_;
}

// Clearing the record limits EndGateways and GatewaysEnded to gateways started after this call.
void InProcessBed::Script(const std::vector<std::string>& runs) {
    fixture::WriteStandinScript(gateway_, runs);
    fixture::ResetStandinRecord(gateway_);
}

std::vector<std::string> InProcessBed::Log() const {
    // The writer writes after the calls have returned: what is waiting first.
    diag::FlushDebugLog(30000);
    std::vector<std::string> texts;
    for (const std::string& line : fixture::SplitLines(fixture::ReadFileBytes(folder_ + "runtime.debug"))) {
        texts.push_back(LogText(line));
    }
    return texts;
}

void InProcessBed::EndGateways() const {
    for (const standin::RecordLine& line : fixture::ReadStandinRecord(gateway_)) {
        if (line.kind != standin::RecordLine::Kind::Start) continue;
        HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, line.pid);
        // A process that cannot be opened is taken as already gone.
        if (process == nullptr) continue;
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 5000);
        ::CloseHandle(process);
    }
}

// The timeout applies to each process in turn, not to the whole call: with 1000 ms and three
// gateways it can take nearly 3 s. With no recorded start it returns true at once.
bool InProcessBed::GatewaysEnded(DWORD timeoutMs) const {
    for (const standin::RecordLine& line : fixture::ReadStandinRecord(gateway_)) {
        if (line.kind != standin::RecordLine::Kind::Start) continue;
        HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, line.pid);
        if (process == nullptr) continue;
        const bool ended = ::WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
        ::CloseHandle(process);
        if (!ended) return false;
    }
    return true;
}

namespace {
std::mutex usesLock;
std::vector<HandleUse> uses;

// Called before the real function. Were a close recorded afterwards, another thread could be given
// the same handle value and record its use first, which would look like a use after the close.
void RecordUse(HandleUse::Kind kind, HANDLE handle) {
    std::lock_guard<std::mutex> guard(usesLock);
    uses.push_back({kind, handle});
}
BOOL WINAPI WatchedQuery(HANDLE process, LPDWORD code) {
    RecordUse(HandleUse::Query, process);
    return ::GetExitCodeProcess(process, code);
}
BOOL WINAPI WatchedTerminate(HANDLE process, UINT code) {
    RecordUse(HandleUse::Terminate, process);
    return ::TerminateProcess(process, code);
}
BOOL WINAPI WatchedClose(HANDLE process) {
    RecordUse(HandleUse::Close, process);
    return ::CloseHandle(process);
}
}  // namespace

void WatchHandleUses() {
    {
        std::lock_guard<std::mutex> guard(usesLock);
        uses.clear();
    }
    win::Api.GetExitCodeProcess = WatchedQuery;
    win::Api.TerminateProcess = WatchedTerminate;
    win::Api.CloseProcessHandle = WatchedClose;
}

size_t CountHandleUses(HandleUse::Kind kind) {
    std::lock_guard<std::mutex> guard(usesLock);
    size_t count = 0;
    for (const HandleUse& use : uses) count += use.kind == kind ? 1 : 0;
    return count;
}

// Relies on the list being in order of use. Query then Close passes; Close then Query fails at the
// Query; a handle never seen fails the final count with 0. A new handle that received the same
// value counts as the old one.
void ExpectClosedOnceAndUnusedAfter(HANDLE handle) {
    std::lock_guard<std::mutex> guard(usesLock);
    size_t closes = 0;
    for (const HandleUse& use : uses) {
        if (use.handle != handle) continue;
        EXPECT_EQ(closes, 0u) << "used after it was closed (use kind " << use.kind << ")";
        if (use.kind == HandleUse::Close) ++closes;
    }
    EXPECT_EQ(closes, 1u);
}

ServiceThread::ServiceThread() { main_ = ::CreateThread(nullptr, 0, Run, nullptr, 0, &mainId_); }

ServiceThread::~ServiceThread() {
    // The thread was never created, so there is nothing to stop or close.
    if (main_ == nullptr) return;
    if (!Join(0)) {
        // No stop is accepted while the service starts: the console's shutdown
        // event stops it all the same.
        if (SendControl(SERVICE_CONTROL_STOP) != 0) runtime::ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT);
        if (!Join(60000)) {
            ADD_FAILURE() << "the service did not end";
            // As a kill from outside would: the dispatcher's thread ends with it.
            scm::ExitProcess(ERROR_PROCESS_ABORTED);
            Join(10000);
        }
    }
    ::CloseHandle(main_);
}

DWORD WINAPI ServiceThread::Run(LPVOID) {
    // The program's own hand-over to the service control manager, and what
    // follows the dispatcher's return.
    app::RunServiceDispatcher();
    return 0;
}

// Both waits share one timeout: if the dispatcher's thread takes 300 of 1000 ms, the service
// thread gets 700. The comparison keeps the subtraction from wrapping when the first wait used
// everything up. Even with both threads done, the result is false unless a process end was
// recorded.
bool ServiceThread::Join(DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    if (::WaitForSingleObject(main_, timeoutMs) != WAIT_OBJECT_0) return false;
    const DWORD spent = ::GetTickCount() - start;
    return scm::WaitForServiceThread(spent < timeoutMs ? timeoutMs - spent : 0) && Ends();
}

// Looks at the dispatcher's thread alone; unlike Join, it says nothing of the service thread or a
// recorded end.
bool ServiceThread::Finished() const { return ::WaitForSingleObject(main_, 0) == WAIT_OBJECT_0; }

bool ServiceThread::Ends() const { return !scm::ProcessEnds().empty(); }

// Gives 0 both for an exit with code 0 and for no recorded end, so Ends has to tell them apart. If
// several ends were recorded, the first counts.
DWORD ServiceThread::ExitCode() const {
    const std::vector<ProcessEnd> ends = scm::ProcessEnds();
    return ends.empty() ? 0 : ends.front().code;
}

bool ServiceThread::EndedByServiceThread() const {
    const std::vector<ProcessEnd> ends = scm::ProcessEnds();
    return !ends.empty() && ends.front().threadId == scm::ServiceThreadId();
}

DWORD SendControl(DWORD control, DWORD timeoutMs) { return scm::Control(control, timeoutMs).error; }

std::vector<ProcessEnd> ProcessEnds() { return scm::ProcessEnds(); }

Concurrent::~Concurrent() {
    // The thread calls through fn_, so it must have finished before the callable is deleted; a
    // callable that never returns blocks here.
    Wait(INFINITE);
    ::CloseHandle(thread_);
    delete fn_;
}

DWORD WINAPI Concurrent::Run(LPVOID callable) {
    static_cast<Callable*>(callable)->Call();
    return 0;
}

bool Concurrent::Wait(DWORD timeoutMs) { return ::WaitForSingleObject(thread_, timeoutMs) == WAIT_OBJECT_0; }

}  // namespace runtimetest
