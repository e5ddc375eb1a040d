/*
 * Runs the service runtime inside the test process by replacing entries of the win::Api function
 * table with recorders and pointing the program settings at a test folder. The table holds bare
 * function pointers, so the recorders keep their data in file-wide variables, guarded by mutexes
 * or atomic because service threads write while the test reads. Setting up a recorder clears its
 * old record before its function goes into the table. The thread classes run the service entry
 * beside the test, and their destructors ask a service that still runs to stop before they close
 * the thread handle.
 */
#include "inprocess.h"

#include <gtest/gtest.h>

#include <mutex>

#include "diag/debug_log.h"
#include "fixture/standin.h"
#include "runtime/application.h"
#include "runtime/service_main.h"
#include "runtime/status.h"
#include "service_bed.h"

namespace runtimetest {

namespace {

// Neither replacement below uses the handle for anything: CaptureStatus ignores it and
// DummyRegister only returns it.
const SERVICE_STATUS_HANDLE kDummyStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<ULONG_PTR>(0x5A7));

std::mutex captureLock;
std::vector<SERVICE_STATUS> captured;
std::atomic<bool> refusing{false};
std::atomic<DWORD> refusalError{0};
std::atomic<DWORD> stoppedDelayMs{0};
std::atomic<bool> pauseInSend{false};

BOOL WINAPI CaptureStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status) {
    // Both sleeps come before the lock, so other threads can record their reports meanwhile, and a
    // delayed stopped report stays invisible to Reports and WaitForReport until its delay is over.
    if (pauseInSend) ::Sleep(1);
    if (status->dwCurrentState == SERVICE_STOPPED && stoppedDelayMs > 0) ::Sleep(stoppedDelayMs);
    {
        std::lock_guard<std::mutex> guard(captureLock);
        captured.push_back(*status);
    }
    // A refused report has already been recorded, so Count and WaitForReport include attempts the
    // runtime saw fail.
    if (refusing) {
        ::SetLastError(refusalError);
        return FALSE;
    }
    return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI DummyRegister(LPCSTR, LPHANDLER_FUNCTION) { return kDummyStatusHandle; }

std::mutex endsLock;
std::vector<ProcessEnd> processEnds;

VOID WINAPI RecordProcessEnd(UINT code) {
    std::lock_guard<std::mutex> guard(endsLock);
    processEnds.push_back({code, ::GetCurrentThreadId()});
}

}  // namespace

StatusCapture::StatusCapture() {
    {
        std::lock_guard<std::mutex> guard(captureLock);
        captured.clear();
    }
    refusing = false;
    stoppedDelayMs = 0;
    pauseInSend = false;
    // The runtime's state is reset before the replacements go in, so a test starts without the
    // status an earlier one left.
    ZeroMemory(&runtime::ServiceStatus, sizeof runtime::ServiceStatus);
    runtime::ServiceStatusHandle = kDummyStatusHandle;
    runtime::ResetApplicationState();
    runtime::ResetServiceEnd();
    win::Api.SetServiceStatus = CaptureStatus;
    win::Api.RegisterServiceCtrlHandlerA = DummyRegister;
}

StatusCapture::~StatusCapture() {
    runtime::ServiceStatusHandle = nullptr;
    runtime::ResetApplicationState();
    runtime::ResetServiceEnd();
}

// Returns a copy made under the lock, so the caller can walk it while service threads go on
// reporting.
std::vector<SERVICE_STATUS> StatusCapture::Reports() const {
    std::lock_guard<std::mutex> guard(captureLock);
    return captured;
}

size_t StatusCapture::Count() const {
    std::lock_guard<std::mutex> guard(captureLock);
    return captured.size();
}

// Searches the whole record since construction, so a state that was reported and has since been
// left still counts. The record is read before the time is checked, so a timeoutMs of 0 still
// looks once.
bool StatusCapture::WaitForReport(DWORD state, DWORD timeoutMs) const {
    const DWORD start = ::GetTickCount();
    for (;;) {
        for (const SERVICE_STATUS& s : Reports()) {
            if (s.dwCurrentState == state) return true;
        }
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        if (::GetTickCount() - start >= timeoutMs) return false;
        ::Sleep(20);
    }
}

void StatusCapture::Refuse(bool refuse, DWORD error) {
    // The error is stored before the flag, so a thread that sees the refusal switched on also
    // reads the error that belongs to it.
    refusalError = error;
    refusing = refuse;
}

void StatusCapture::DelayStoppedReports(DWORD ms) { stoppedDelayMs = ms; }

void StatusCapture::PauseInEachSend(bool pause) { pauseInSend = pause; }

// saved_ copies the settings before the body changes them; the destructor puts that copy back.
InProcessBed::InProcessBed(const std::string& name) : saved_(app::ProgramSettings) {
    folder_ = fixture::MakeTestFolder(name);
    gateway_ = fixture::PlaceStandin(folder_, "gw.exe");
    app::ProgramSettings.ExeFolder = folder_;
    app::ProgramSettings.UserModeAppFileName = "gw.exe";
    app::ProgramSettings.DebugLogPath = folder_ + "runtime.debug";
    app::ProgramSettings.LogEnabled = true;
    // The folder depends only on the name, so a log from an earlier run could otherwise show up in
    // Log().
    fixture::RemoveFile(app::ProgramSettings.DebugLogPath);
}

InProcessBed::~InProcessBed() {
    EndGateways();
    // Nothing waits for this bed's log when the next one begins.
    diag::FlushDebugLog(30000);
    app::ProgramSettings = saved_;
}

void InProcessBed::Script(const std::vector<std::string>& runs) {
    fixture::WriteStandinScript(gateway_, runs);
    // EndGateways and GatewaysEnded find processes only through this record, so end running
    // gateways before calling Script again.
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
        if (process == nullptr) continue;
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 5000);
        ::CloseHandle(process);
    }
}

// The time-out applies to each process in turn, not to the total: three running gateways at 10000
// ms can take up to 30 s. A process that can't be opened counts as ended, and a record without
// Start lines gives true.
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
    // Recorded before the real close: afterwards Windows may give the same handle value to another
    // thread, whose use could then be recorded ahead of this close.
    RecordUse(HandleUse::Close, process);
    return ::CloseHandle(process);
}
}  // namespace

// Puts the wrappers into the table but doesn't take them out again, as a plain function has no end
// of life to do it in.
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

// Walks the uses in order and counts closes. Query, Terminate, Close passes; Query, Close, Query
// fails at the last Query, because closes is already 1; a handle never closed fails the final
// check with 0.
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

ServiceThread::ServiceThread() { thread_ = ::CreateThread(nullptr, 0, Run, this, 0, nullptr); }

ServiceThread::~ServiceThread() {
    if (thread_ == nullptr) return;
    // A service that is still running is stopped, so that nothing outlives the test.
    if (!Join(0)) {
        runtime::ServiceCtrlHandler(SERVICE_CONTROL_STOP);
        Join(60000);
    }
    ::CloseHandle(thread_);
}

DWORD WINAPI ServiceThread::Run(LPVOID self) {
    auto* me = static_cast<ServiceThread*>(self);
    DWORD code = 0;
    // Ends() and ExitCode() hold their start values, false and 0, until RunService returns, so
    // read them after Join has given true.
    me->ends_ = runtime::RunService(code);
    me->exitCode_ = code;
    return 0;
}

bool ServiceThread::Join(DWORD timeoutMs) { return ::WaitForSingleObject(thread_, timeoutMs) == WAIT_OBJECT_0; }

bool ServiceThread::Finished() const { return ::WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0; }

ProcessEndCapture::ProcessEndCapture() {
    {
        std::lock_guard<std::mutex> guard(endsLock);
        processEnds.clear();
    }
    win::Api.ExitProcess = RecordProcessEnd;
}

ProcessEndCapture::~ProcessEndCapture() = default;

std::vector<ProcessEnd> ProcessEndCapture::Ends() const {
    std::lock_guard<std::mutex> guard(endsLock);
    return processEnds;
}

// CreateThread fills id_, which a test can compare with ProcessEnd::threadId to tell whether this
// thread asked for the process's end.
ServiceMainThread::ServiceMainThread() { thread_ = ::CreateThread(nullptr, 0, Run, nullptr, 0, &id_); }

ServiceMainThread::~ServiceMainThread() {
    if (thread_ == nullptr) return;
    // Join(0) only tests the thread, so the stop control isn't sent to a service that has already
    // finished.
    if (!Join(0)) {
        runtime::ServiceCtrlHandler(SERVICE_CONTROL_STOP);
        Join(60000);
    }
    ::CloseHandle(thread_);
}

DWORD WINAPI ServiceMainThread::Run(LPVOID) {
    runtime::ServiceMain(0, nullptr);
    return 0;
}

bool ServiceMainThread::Join(DWORD timeoutMs) { return ::WaitForSingleObject(thread_, timeoutMs) == WAIT_OBJECT_0; }

Concurrent::~Concurrent() {
    // Waits without limit because the thread is still running the callable deleted below; a
    // callable that never returns therefore blocks here.
    Wait(INFINITE);
    ::CloseHandle(thread_);
    // Callable's virtual destructor makes this destroy the whole Holder, including the stored
    // function.
    delete fn_;
}

DWORD WINAPI Concurrent::Run(LPVOID callable) {
    static_cast<Callable*>(callable)->Call();
    return 0;
}

bool Concurrent::Wait(DWORD timeoutMs) { return ::WaitForSingleObject(thread_, timeoutMs) == WAIT_OBJECT_0; }

}  // namespace runtimetest
