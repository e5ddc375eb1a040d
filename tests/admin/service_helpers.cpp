/*
 * Drives the Windows service control manager directly, so that the tests can set up, watch and
 * clear service entries without relying on the program they examine. Nothing is shared between
 * calls: a function that needs the manager opens its own handle and closes it on return. State
 * changes are followed by polling, with a new query every 100 ms. Clean-up runs in a fixed order:
 * ask the test service to quit, wait for it to stop, delete the entry, then wait for the name to
 * become free. The last functions run the program and bring its progress output into a comparable
 * form.
 */
#include "service_helpers.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixture/fixture.h"
#include "win/handle.h"

namespace admintest {

namespace {
constexpr const char* kProgress = "Changing service state to ";

// The handle is empty when the manager refuses full access, as Windows does without administrator
// rights.
win::UniqueServiceHandle OpenManager() {
    return win::UniqueServiceHandle(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}
}  // namespace

std::string TestServicePath() {
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path);
    // For "C:\out\tests.exe" the last backslash is at 6, so the first 7 characters, "C:\out\", are
    // kept. Without a backslash, npos + 1 wraps to 0 and the bare file name remains.
    return folder.substr(0, folder.find_last_of('\\') + 1) + "admin_test_service.exe";
}

void CreateTestService(const std::string& name, const std::string& behaviour, DWORD startType) {
    win::UniqueServiceHandle manager = OpenManager();
    ASSERT_TRUE(manager) << ::GetLastError();
    // The quotes keep a folder with blanks in one piece; the behaviour words stay outside them, so
    // they arrive as arguments.
    const std::string path = "\"" + TestServicePath() + "\"" + (behaviour.empty() ? "" : " " + behaviour);
    win::UniqueServiceHandle service(::CreateServiceA(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                                      SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                                                      path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service) << "CreateService " << name << ": " << ::GetLastError();
}

void QuitTestService(const std::string& name) {
    const std::string eventName = "Global\\OrvenTestServiceQuit-" + name;
    win::UniqueKernelHandle quit(::OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName.c_str()));
    // No event of that name means there is nothing to signal, so the call does nothing.
    if (quit) ::SetEvent(quit.get());
}

void RemoveServiceEntry(const std::string& name) {
    {
        // The inner block closes both handles before the wait below: a deleted entry stays as long
        // as a handle to it is open.
        win::UniqueServiceHandle manager = OpenManager();
        if (!manager) return;
        win::UniqueServiceHandle service(::OpenServiceA(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
        if (!service) return;
        SERVICE_STATUS status = {};
        if (::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
            QuitTestService(name);
            // An entry marked for deletion goes as soon as it has stopped.
            for (int i = 0; i < 300; ++i) {
                DWORD state = ServiceState(name);
                if (state == SERVICE_STOPPED || state == 0) break;
                ::Sleep(100);
            }
        }
        ::DeleteService(service.get());
    }
    WaitUntilGone(name);
}

bool WaitUntilGone(const std::string& name) {
    // 600 rounds of 100 ms give up after about a minute.
    for (int i = 0; i < 600; ++i) {
        if (OpenServiceError(name) == ERROR_SERVICE_DOES_NOT_EXIST) return true;
        ::Sleep(100);
    }
    return false;
}

DWORD ServiceState(const std::string& name) {
    win::UniqueServiceHandle manager = OpenManager();
    // 0 cannot be mistaken for a state, since the service states start at 1.
    if (!manager) return 0;
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    SERVICE_STATUS status = {};
    if (!service || !::QueryServiceStatus(service.get(), &status)) return 0;
    return status.dwCurrentState;
}

::testing::AssertionResult WaitForServiceState(const std::string& name, DWORD state, DWORD timeoutMs) {
    for (DWORD waited = 0;; waited += 100) {
        const DWORD now = ServiceState(name);
        if (now == state) return ::testing::AssertionSuccess();
        // Checked after the state, so a time-out of 0 still gets one reading. Just the sleeps are
        // counted: 60000 ms means 600 sleeps and 601 readings.
        if (waited >= timeoutMs) {
            return ::testing::AssertionFailure() << name << " is in state " << now << " (0: not found), not " << state
                                                 << ", after " << timeoutMs << " ms";
        }
        ::Sleep(100);
    }
}

::testing::AssertionResult StartAndWaitRunning(const std::string& name) {
    {
        win::UniqueServiceHandle manager = OpenManager();
        if (!manager) return ::testing::AssertionFailure() << fixture::ServiceManagerFailure(::GetLastError());
        win::UniqueServiceHandle service(::OpenServiceA(manager.get(), name.c_str(), SERVICE_START));
        if (!service) return ::testing::AssertionFailure() << "OpenServiceA " << name << " failed: " << ::GetLastError();
        // A service that is running already counts as a failure here, because Windows refuses a
        // second start.
        if (!::StartServiceA(service.get(), 0, nullptr)) {
            return ::testing::AssertionFailure() << "StartServiceA " << name << " failed: " << ::GetLastError();
        }
    }
    return WaitForServiceState(name, SERVICE_RUNNING);
}

DWORD OpenServiceError(const std::string& name) {
    win::UniqueServiceHandle manager = OpenManager();
    // A manager that cannot be opened gives its own error code, so a result other than 0 need not
    // concern the service.
    if (!manager) return ::GetLastError();
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    return service ? 0 : ::GetLastError();
}

ServiceConfig QueryConfig(const std::string& name) {
    ServiceConfig result;
    win::UniqueServiceHandle manager = OpenManager();
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG));
    if (!service) return result;
    // The first call has no buffer and fails on purpose, just to learn the size needed.
    DWORD needed = 0;
    ::QueryServiceConfigA(service.get(), nullptr, 0, &needed);
    std::vector<char> buffer(needed + 1);
    // The strings of this structure lie in the same buffer, so they are copied into the result
    // before it goes.
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (!::QueryServiceConfigA(service.get(), config, needed, &needed)) return result;
    // Set before the description is read: an entry without one still counts as found.
    result.found = true;
    result.serviceType = config->dwServiceType;
    result.startType = config->dwStartType;
    result.errorControl = config->dwErrorControl;
    result.binaryPath = config->lpBinaryPathName ? config->lpBinaryPathName : "";
    result.displayName = config->lpDisplayName ? config->lpDisplayName : "";
    result.account = config->lpServiceStartName ? config->lpServiceStartName : "";

    needed = 0;
    ::QueryServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    // The extra room keeps the buffer large enough for the structure even if the size query leaves
    // 0.
    std::vector<BYTE> descriptionBuffer(needed + sizeof(SERVICE_DESCRIPTIONA));
    auto* description = reinterpret_cast<SERVICE_DESCRIPTIONA*>(descriptionBuffer.data());
    if (::QueryServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, descriptionBuffer.data(),
                               static_cast<DWORD>(descriptionBuffer.size()), &needed) &&
        description->lpDescription) {
        result.description = description->lpDescription;
    }
    return result;
}

std::string DependOnServiceValue(const std::string& name, bool* exists) {
    // Cleared first, so that each early return reports a missing value; an empty result alone
    // could also be an existing, empty value.
    if (exists) *exists = false;
    win::UniqueRegKey key;
    const std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return "";
    DWORD type = 0, size = 0;
    if (::RegQueryValueExA(key.get(), "DependOnService", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
    std::string value(size, '\0');
    if (::RegQueryValueExA(key.get(), "DependOnService", nullptr, &type, reinterpret_cast<BYTE*>(&value[0]), &size) !=
        ERROR_SUCCESS) {
        return "";
    }
    if (exists) *exists = true;
    // The second query sets size to the bytes really delivered, which may be fewer than first
    // announced.
    value.resize(size);
    return value;
}

fixture::ProcessResult RunAdmin(const std::string& arguments, DWORD timeoutMs) {
    return fixture::RunProgram(fixture::ProgramPath(), arguments, timeoutMs);
}

std::string WithoutDots(const std::string& output) {
    std::string result;
    std::string::size_type pos = 0;
    for (;;) {
        std::string::size_type found = output.find(kProgress, pos);
        // At least the state digit must follow the prefix; output cut off before it is copied
        // unchanged.
        if (found == std::string::npos || found + std::string(kProgress).size() >= output.size()) break;
        // One character is enough for the state, as service states run from 1 to 7. The prefix has
        // 26 characters, so for a line at 0 the digit is at 26 and the dots start at 27: "...to
        // 3..." becomes "...to 3<dots>".
        std::string::size_type digitEnd = found + std::string(kProgress).size() + 1;
        result += output.substr(pos, digitEnd - pos) + "<dots>";
        pos = digitEnd;
        while (pos < output.size() && output[pos] == '.') ++pos;
    }
    return result + output.substr(pos);
}

std::size_t DotCount(const std::string& output) {
    std::string::size_type found = output.find(kProgress);
    if (found == std::string::npos) return 0;
    // This may lie one past the end when the output stops right after the prefix; the loop's
    // bounds check then gives 0.
    std::string::size_type pos = found + std::string(kProgress).size() + 1;
    std::size_t count = 0;
    while (pos + count < output.size() && output[pos + count] == '.') ++count;
    return count;
}

}  // namespace admintest
