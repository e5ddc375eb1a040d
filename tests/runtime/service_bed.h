// The service program installed in Wine's service control manager as
// "OrvenModbusGateway", with the stand-in gateway beside it and the debug log on.
// The service is installed, started and controlled through the service control
// manager's own API, as the system would.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture/fixture.h"
#include "win/handle.h"

namespace runtimetest {

constexpr DWORD kLong = 60000;  // generous bound for anything that should happen soon

class ServiceBed {
public:
    // A fresh folder C:\orven-tests\<folderName>\ with OrvenModbusGwSrv.exe and,
    // unless withGateway is false, the stand-in as OrvenModbusGw.exe; an empty debug
    // log in the data folder. program: the service program to copy there (a test
    // build of it), the built one when empty.
    explicit ServiceBed(const std::string& folderName, bool withGateway = true, const std::string& program = "");
    ~ServiceBed();
    ServiceBed(const ServiceBed&) = delete;
    ServiceBed& operator=(const ServiceBed&) = delete;

    const std::string& Folder() const { return folder_; }
    const std::string& Gateway() const { return gateway_; }
    const std::string& LogPath() const { return logPath_; }

    void Script(const std::vector<std::string>& runs);
    // CreateServiceA for the copied program (own process, demand start).
    void Install(DWORD serviceType = SERVICE_WIN32_OWN_PROCESS);
    // StartServiceA; keeps a handle to the service process to read its exit code.
    void Start();

    SERVICE_STATUS Query() const;
    // Polls the status until its state is `state`; after timeoutMs a failure that
    // names the state, the exit codes and the service process's end.
    ::testing::AssertionResult WaitForState(DWORD state, DWORD timeoutMs = kLong) const;
    // ControlService; the status it returned, and whether the call succeeded.
    // A stop whose call failed with ERROR_BROKEN_PIPE counts as answered only when
    // the service is stopped and its process ended with exit code 0: Wine writes
    // the handler's answer from a thread of its own after the handler has
    // returned, and the process may end before it has (see docs/test-bed.md, where
    // Wine differs from Windows); Windows answers before the dispatcher returns, so
    // there a failed stop is a failure.
    bool Control(DWORD control, SERVICE_STATUS* status = nullptr, DWORD* error = nullptr) const;
    // The same for a /P run: exit code 1 and no output count only under the same
    // conditions, under Wine alone (the program's stop refused by the lost answer
    // says nothing).
    bool StopCommandAnswerLost(const fixture::ProcessResult& result) const;

    // The service process's exit code once it has ended; STILL_ACTIVE after timeoutMs.
    DWORD WaitForProcessExit(DWORD timeoutMs = kLong) const;
    DWORD ServiceProcessId() const { return servicePid_; }

    // The texts of the debug log's lines (time stamps removed).
    std::vector<std::string> Log() const;
    // Polls the log until `count` lines contain `text`; false after timeoutMs.
    bool WaitForLog(const std::string& text, size_t count = 1, DWORD timeoutMs = kLong) const;

private:
    // The service process ended with 0 and the service is stopped (waits for the end).
    bool StopAnswerWentWithTheProcess() const;

    std::string folder_;
    std::string program_;
    std::string gateway_;
    std::string logPath_;
    win::UniqueServiceHandle manager_;
    win::UniqueServiceHandle service_;
    win::UniqueKernelHandle serviceProcess_;
    DWORD servicePid_ = 0;
};

// Polls done() every 50 ms until it is true (by default for kLong).
using fixture::PollUntil;

// The text of a debug log line: what follows the time stamp.
std::string LogText(const std::string& line);
// How many of the lines contain text / equal text.
size_t CountContaining(const std::vector<std::string>& lines, const std::string& text);
size_t CountEqual(const std::vector<std::string>& lines, const std::string& text);
// Index of the first line at or after `from` that contains text; lines.size() when none.
size_t FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from = 0);
// The lines indented, one a line, for a failure message.
std::string Dump(const std::vector<std::string>& lines);
// The states N of the lines "Report service status: N", in order.
std::vector<DWORD> Reports(const std::vector<std::string>& lines);

// Makes the Winlogon shell the given program, in the native registry view that
// Winlogon reads (a 32-bit test under WOW64 would otherwise write its own copy).
void SetShell(const std::string& program);

}  // namespace runtimetest
