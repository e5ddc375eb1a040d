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
#include "model_scm.h"

namespace runtimetest {

// Puts the model service control manager (model_scm.h) in the place of the real
// one for as long as it lives: every status report is recorded and judged by
// Windows' rules, and the process's end only recorded. Also returns the runtime's
// shared state to its start values. Fails the test on any breach of the rules.
class StatusCapture {
public:
    StatusCapture();
    ~StatusCapture();
    StatusCapture(const StatusCapture&) = delete;
    StatusCapture& operator=(const StatusCapture&) = delete;

    // Every call of SetServiceStatus, taken or refused.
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
    // Takes every report, whatever came before: for tests of the record alone.
    void AcceptEveryReport();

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

// The service program as the service control manager starts it, inside this
// process under the model manager (use with a StatusCapture): a main thread in
// the command-line dispatcher, whose StartServiceCtrlDispatcherA starts
// ServiceMain on the service thread and delivers the controls. The process's end
// is recorded and ends the calling thread alone (and the dispatcher's).
class ServiceThread {
public:
    ServiceThread();
    // A service that still runs is stopped (by a stop control, or the console's
    // shutdown event while no stop is accepted), so that nothing outlives the test.
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // Waits for the process's end, and for the main and service threads to end;
    // false after timeoutMs.
    bool Join(DWORD timeoutMs = 60000);
    bool Finished() const;
    // The process has ended, and with which code (the first end's).
    bool Ends() const;
    DWORD ExitCode() const;
    // The process was ended by the service thread (true) or the main thread.
    bool EndedByServiceThread() const;
    DWORD MainThreadId() const { return mainId_; }

private:
    static DWORD WINAPI Run(LPVOID);
    HANDLE main_ = nullptr;
    DWORD mainId_ = 0;
};

// ControlService against the model manager (see model_scm.h): 0 when the control
// was sent and its handler returned, otherwise the manager's error.
DWORD SendControl(DWORD control, DWORD timeoutMs = 120000);

// The process's ends recorded by the model manager, as ExitProcess was called.
using ProcessEnd = scm::ProcessEnd;
std::vector<ProcessEnd> ProcessEnds();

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
