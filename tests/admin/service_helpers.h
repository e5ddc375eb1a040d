// Service entries for the administration tests: the test service, clean-up that
// always succeeds, and reading back what the program configured.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixture/fixture.h"

namespace admintest {

constexpr const char* kOwnService = "OrvenModbusGateway";

// The test service program (built next to the test program).
std::string TestServicePath();

// Creates an entry that runs the test service with the behaviour words given
// (see test_service.cpp). Fails the calling test when the entry cannot be made.
void CreateTestService(const std::string& name, const std::string& behaviour,
                       DWORD startType = SERVICE_DEMAND_START);
// Makes a running test service report stopped and end, whatever its behaviour.
void QuitTestService(const std::string& name);
// Ends the service if it runs and deletes its entry, waiting until it has gone.
void RemoveServiceEntry(const std::string& name);
// Waits until a deleted entry has gone: once it is stopped and its last handle
// is closed.
bool WaitUntilGone(const std::string& name);

// The current state, or 0 when the service cannot be opened or queried.
DWORD ServiceState(const std::string& name);
::testing::AssertionResult WaitForServiceState(const std::string& name, DWORD state, DWORD timeoutMs = 60000);
// Starts the service directly and waits until it runs.
::testing::AssertionResult StartAndWaitRunning(const std::string& name);
// The Windows error code that opening the service gives (0 when it opens).
DWORD OpenServiceError(const std::string& name);

struct ServiceConfig {
    bool found = false;
    DWORD serviceType = 0;
    DWORD startType = 0;
    DWORD errorControl = 0;
    std::string binaryPath;
    std::string displayName;
    std::string account;
    std::string description;
};
ServiceConfig QueryConfig(const std::string& name);

// The service's DependOnService registry value with its zero characters, and
// whether the value exists.
std::string DependOnServiceValue(const std::string& name, bool* exists = nullptr);

// Runs the program with switches and a generous time-out.
fixture::ProcessResult RunAdmin(const std::string& arguments, DWORD timeoutMs = 120000);

// Every progress line's dots (none, one or more) replaced by "<dots>", so that
// transcripts compare exactly without depending on how long a change took.
std::string WithoutDots(const std::string& output);
// The number of dots at the end of the first progress line.
std::size_t DotCount(const std::string& output);

// Tests that use service entries: the entries named here (the program's own
// always among them) are removed before and after each test, so that a failed
// test leaves nothing behind for the next.
class ServiceEntryTest : public ::testing::Test {
protected:
    explicit ServiceEntryTest(std::vector<std::string> names = {}) : names_(std::move(names)) {
        names_.push_back(kOwnService);
    }
    void SetUp() override {
        for (const std::string& name : names_) RemoveServiceEntry(name);
    }
    void TearDown() override {
        for (const std::string& name : names_) RemoveServiceEntry(name);
    }

private:
    std::vector<std::string> names_;
};

}  // namespace admintest
