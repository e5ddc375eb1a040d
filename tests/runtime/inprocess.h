// The service runtime run inside the test process: status reports captured through
// the function table instead of sent, the program's settings pointed at a test
// folder with the stand-in gateway, and the service entry run on a thread of its own.
#pragma once
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/settings.h"
#include "fixture/fixture.h"

namespace runtimetest {

// Records every status report instead of sending it; the service has a status
// handle (a dummy) while it lives. Also returns the runtime's shared state to its
// start values.
class StatusCapture {
public:
    StatusCapture();
    ~StatusCapture();
    StatusCapture(const StatusCapture&) = delete;
    StatusCapture& operator=(const StatusCapture&) = delete;

    std::vector<SERVICE_STATUS> Reports() const;
    size_t Count() const;
    // Polls until a report with this state has been sent; false after timeoutMs.
    bool WaitForReport(DWORD state, DWORD timeoutMs = 30000) const;
    // Makes SetServiceStatus refuse (with the error) or accept again.
    void Refuse(bool refuse, DWORD error = ERROR_INVALID_HANDLE);
    // Delays each stopped report by ms before it counts as sent.
    void DelayStoppedReports(DWORD ms);
    // Lets other threads run in the middle of each send, before the record is read.
    void PauseInEachSend(bool pause);

private:
    fixture::ApiOverride restore_;
};

// The settings of a service program in C:\orven-tests\<name>\ whose gateway is the
// stand-in copied there as gw.exe, with the debug log on in the same folder.
class InProcessBed {
public:
    explicit InProcessBed(const std::string& name);
    ~InProcessBed();
    InProcessBed(const InProcessBed&) = delete;
    InProcessBed& operator=(const InProcessBed&) = delete;

    const std::string& Folder() const { return folder_; }
    const std::string& Gateway() const { return gateway_; }
    void Script(const std::vector<std::string>& runs);
    std::vector<std::string> Log() const;
    // Ends every gateway process the record names that still runs.
    void EndGateways() const;
    // True when every gateway process the record names has ended.
    bool GatewaysEnded(DWORD timeoutMs = 10000) const;

private:
    app::ProgramSettingsRecord saved_;
    std::string folder_;
    std::string gateway_;
};

// Every use of a process handle through the function table (the gateway's process
// handle is the only one the runtime passes through it), in order, from
// WatchHandleUses on.
struct HandleUse {
    enum Kind { Query, Terminate, Close } kind;
    HANDLE handle;
};
void WatchHandleUses();
size_t CountHandleUses(HandleUse::Kind kind);
// The handle was closed exactly once and not queried or terminated after that.
void ExpectClosedOnceAndUnusedAfter(HANDLE handle);

// RunService on a thread of its own, as the dispatcher runs ServiceMain (without
// the ExitProcess at its end). The status handle is a dummy.
class ServiceThread {
public:
    ServiceThread();
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // Waits for RunService to return; false after timeoutMs.
    bool Join(DWORD timeoutMs = 60000);
    bool Finished() const;
    bool Ends() const { return ends_; }
    DWORD ExitCode() const { return exitCode_; }

private:
    static DWORD WINAPI Run(LPVOID self);
    HANDLE thread_ = nullptr;
    std::atomic<bool> ends_{false};
    std::atomic<DWORD> exitCode_{0};
};

// Stands in for the process's end (ExitProcess through the function table) while
// it lives: each call is recorded, and the calling thread alone ends.
struct ProcessEnd {
    DWORD code;
    DWORD threadId;
};
class ProcessEndCapture {
public:
    ProcessEndCapture();
    ~ProcessEndCapture();
    ProcessEndCapture(const ProcessEndCapture&) = delete;
    ProcessEndCapture& operator=(const ProcessEndCapture&) = delete;
    std::vector<ProcessEnd> Ends() const;

private:
    fixture::ApiOverride restore_;
};

// ServiceMain itself on a thread of its own, as the dispatcher runs it, with its
// end of the process, its watch over the thread and its hand-over to the main
// thread (use with a ProcessEndCapture).
class ServiceMainThread {
public:
    ServiceMainThread();
    ~ServiceMainThread();
    ServiceMainThread(const ServiceMainThread&) = delete;
    ServiceMainThread& operator=(const ServiceMainThread&) = delete;

    // Waits for the thread to end (ServiceMain returned, or the process's end
    // ended it); false after timeoutMs.
    bool Join(DWORD timeoutMs = 60000);
    DWORD Id() const { return id_; }

private:
    static DWORD WINAPI Run(LPVOID);
    HANDLE thread_ = nullptr;
    DWORD id_ = 0;
};

// Runs fn on a new thread; Wait joins it with a time-out.
class Concurrent {
public:
    template <typename Fn>
    explicit Concurrent(Fn fn) : fn_(new Holder<Fn>(fn)) {
        thread_ = ::CreateThread(nullptr, 0, Run, fn_, 0, nullptr);
    }
    ~Concurrent();
    Concurrent(const Concurrent&) = delete;
    Concurrent& operator=(const Concurrent&) = delete;
    bool Wait(DWORD timeoutMs = 60000);

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual void Call() = 0;
    };
    template <typename Fn>
    struct Holder : Callable {
        explicit Holder(Fn f) : fn(f) {}
        void Call() override { fn(); }
        Fn fn;
    };
    static DWORD WINAPI Run(LPVOID callable);
    Callable* fn_;
    HANDLE thread_ = nullptr;
};

}  // namespace runtimetest
