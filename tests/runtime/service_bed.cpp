#include "service_bed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "fixture/fixture.h"
#include "fixture/standin.h"

namespace runtimetest {

std::string LogText(const std::string& line) {
    // The time stamp is the date and a time that ends in AM or PM (Wine's locale),
    // or the date alone at midnight.
    for (const char* mark : {" AM ", " PM "}) {
        std::string::size_type at = line.find(mark);
        // Both marks are four characters long, blanks included: "1/2/2030 3:04:05 PM Handler func
        // 1" gives "Handler func 1".
        if (at != std::string::npos) return line.substr(at + 4);
    }
    // Without a mark the stamp is the date alone, which ends at the first blank; a line with no
    // blank is returned whole.
    std::string::size_type blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    size_t count = 0;
    // A line counts once, however often the text occurs in it.
    for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

size_t CountEqual(const std::vector<std::string>& lines, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : lines) count += line == text ? 1 : 0;
    return count;
}

size_t FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from) {
    // A start at or past the end gives lines.size(), so the result of a failed search can be
    // passed on as the start of the next.
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
}

std::string Dump(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

std::vector<DWORD> Reports(const std::vector<std::string>& lines) {
    const std::string prefix = "Report service status: ";
    std::vector<DWORD> states;
    for (const std::string& line : lines) {
        // rfind with position 0 matches only at the start of the line. "Report service status: 4"
        // yields 4; stoul throws if no number follows the prefix.
        if (line.rfind(prefix, 0) == 0) states.push_back(std::stoul(line.substr(prefix.size())));
    }
    return states;
}

ServiceBed::ServiceBed(const std::string& folderName, bool withGateway, const std::string& program) {
    folder_ = fixture::MakeTestFolder(folderName);
    program_ = folder_ + "OrvenModbusGwSrv.exe";
    if (!fixture::CopyTo(program.empty() ? fixture::ProgramPath() : program, program_)) {
        throw std::runtime_error("cannot copy the program: " + std::to_string(::GetLastError()));
    }
    gateway_ = folder_ + "OrvenModbusGw.exe";
    if (withGateway) fixture::PlaceStandin(folder_, "OrvenModbusGw.exe");
    logPath_ = fixture::DataFolder() + "OrvenModbusGwSrv.debug";
    // Emptied before the service can start, so the log a test reads begins with its own run.
    fixture::WriteFileBytes(logPath_, std::string());
    manager_.reset(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager_) {
        throw std::runtime_error(fixture::ServiceManagerFailure(::GetLastError()));
    }
}

ServiceBed::~ServiceBed() {
    if (service_) {
        SERVICE_STATUS status = Query();
        // The stop is sent only in the running state; in other states the wait below still bounds
        // the process's end.
        if (status.dwCurrentState == SERVICE_RUNNING) Control(SERVICE_CONTROL_STOP);
        ::DeleteService(service_.get());
    }
    if (serviceProcess_) {
        // A deleted service stays registered until it has stopped and its handles are closed. The
        // process therefore gets 30 seconds to end, then is terminated, before the handle is
        // released.
        if (::WaitForSingleObject(serviceProcess_.get(), 30000) != WAIT_OBJECT_0) {
            ::TerminateProcess(serviceProcess_.get(), 1);
        }
    }
    service_.reset();
}

void ServiceBed::Script(const std::vector<std::string>& runs) {
    fixture::WriteStandinScript(gateway_, runs);
    fixture::ResetStandinRecord(gateway_);
}

void ServiceBed::Install(DWORD serviceType) {
    // An entry left behind by a run that was cut off (the Wine session ended
    // before its deletion could complete) goes first: in a fresh session the
    // service is stopped, so the deletion completes at once.
    {
        // The inner scope closes this handle before CreateServiceA; while it is open the old entry
        // would stay marked for deletion and the name could not be created again.
        win::UniqueServiceHandle leftover(::OpenServiceA(manager_.get(), "OrvenModbusGateway", DELETE));
        if (leftover) ::DeleteService(leftover.get());
    }
    // Quoted because the folder may contain a blank, as in "service run", where an unquoted path
    // would be ambiguous.
    const std::string binaryPath = "\"" + program_ + "\"";
    service_.reset(::CreateServiceA(manager_.get(), "OrvenModbusGateway", "ORVEN Modbus Gateway service",
                                    SERVICE_ALL_ACCESS, serviceType, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service_) throw std::runtime_error("CreateServiceA failed: " + std::to_string(::GetLastError()));
}

void ServiceBed::Start() {
    if (!::StartServiceA(service_.get(), 0, nullptr)) {
        throw std::runtime_error("StartServiceA failed: " + std::to_string(::GetLastError()));
    }
    SERVICE_STATUS_PROCESS info = {};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&info), sizeof info,
                               &needed)) {
        servicePid_ = info.dwProcessId;
        // The open handle keeps the exit code readable after the process has ended. Waiting needs
        // SYNCHRONIZE, reading the code the query right. A later Start replaces the handle.
        serviceProcess_.reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, servicePid_));
    }
    if (!serviceProcess_) {
        throw std::runtime_error("cannot open the service process " + std::to_string(servicePid_) + ": " +
                                 std::to_string(::GetLastError()));
    }
}

SERVICE_STATUS ServiceBed::Query() const {
    SERVICE_STATUS status = {};
    if (!::QueryServiceStatus(service_.get(), &status)) {
        // The caller then gets a zeroed status, whose state 0 equals no real service state, so a
        // wait goes on polling.
        ADD_FAILURE() << "QueryServiceStatus failed: " << ::GetLastError();
    }
    return status;
}

::testing::AssertionResult ServiceBed::WaitForState(DWORD state, DWORD timeoutMs) const {
    SERVICE_STATUS last = {};
    // Each poll stores its status in last, so the failure message describes the final one seen.
    if (PollUntil([&] { return (last = Query()).dwCurrentState == state; }, timeoutMs)) {
        return ::testing::AssertionSuccess();
    }
    // A timeout of 0 only looks whether the process has ended, without waiting further.
    const DWORD processExit = serviceProcess_ ? WaitForProcessExit(0) : STILL_ACTIVE;
    return ::testing::AssertionFailure()
           << "the service is in state " << last.dwCurrentState << ", not " << state << ", after " << timeoutMs
           << " ms (exit code " << last.dwWin32ExitCode << ", service-specific " << last.dwServiceSpecificExitCode
           << ", checkpoint " << last.dwCheckPoint << "; service process "
           << (processExit == STILL_ACTIVE ? std::string("still running") : "exit code " + std::to_string(processExit))
           << ")";
}

bool ServiceBed::Control(DWORD control, SERVICE_STATUS* status, DWORD* error) const {
    SERVICE_STATUS local = {};
    // ControlService needs somewhere to write the status, so local serves when the caller wants
    // none.
    const bool ok = ::ControlService(service_.get(), control, status != nullptr ? status : &local) != FALSE;
    const DWORD failure = ok ? 0 : ::GetLastError();
    if (error != nullptr) *error = failure;
    if (!ok && control == SERVICE_CONTROL_STOP && failure == ERROR_BROKEN_PIPE && fixture::RunsUnderWine() &&
        StopAnswerWentWithTheProcess()) {
        // The failed call brought no usable status, so the caller gets a fresh one, which shows
        // the stopped state.
        if (status != nullptr) *status = Query();
        if (error != nullptr) *error = 0;
        return true;
    }
    return ok;
}

bool ServiceBed::StopAnswerWentWithTheProcess() const {
    const DWORD exitCode = WaitForProcessExit();
    const DWORD state = Query().dwCurrentState;
    // STILL_ACTIVE is not 0, so a process that outlasts the wait also gives false, as does one
    // that ended with 985.
    if (exitCode != 0 || state != SERVICE_STOPPED) return false;
    std::printf("(the stop's answer went with the service process: stopped, exit code 0)\n");
    return true;
}

bool ServiceBed::StopCommandAnswerLost(const fixture::ProcessResult& result) const {
    // The cheap checks come first, so the wait for the process happens only when the result looks
    // like a lost answer.
    return fixture::RunsUnderWine() && !result.timedOut && result.exitCode == 1 && result.output.empty() &&
           StopAnswerWentWithTheProcess();
}

DWORD ServiceBed::WaitForProcessExit(DWORD timeoutMs) const {
    if (::WaitForSingleObject(serviceProcess_.get(), timeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
    // This value stands if the exit code cannot be read.
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(serviceProcess_.get(), &code);
    return code;
}

std::vector<std::string> ServiceBed::Log() const {
    std::vector<std::string> texts;
    for (const std::string& line : fixture::SplitLines(fixture::ReadFileBytes(logPath_))) texts.push_back(LogText(line));
    return texts;
}

bool ServiceBed::WaitForLog(const std::string& text, size_t count, DWORD timeoutMs) const {
    // The count covers the whole log since construction, not just new lines: after three
    // relaunches a test waits for four running reports.
    return PollUntil([&] { return CountContaining(Log(), text) >= count; }, timeoutMs);
}

void SetShell(const std::string& program) {
    win::UniqueRegKey key;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, fixture::kWinlogonKey, 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExA(key.get(), "Shell", 0, REG_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                               static_cast<DWORD>(program.size() + 1)),
              ERROR_SUCCESS);
}

}  // namespace runtimetest
