#include "admin/dependencies.h"

#include <windows.h>

#include <cstdint>
#include <utility>

#include "admin/install.h"
#include "diag/error_text.h"
#include "env/settings.h"
#include "win/api.h"
#include "win/console.h"
#include "win/handle.h"

namespace admin {

namespace {
// SERVICE_QUERY_CONFIG, SERVICE_CHANGE_CONFIG and SERVICE_ENUMERATE_DEPENDENTS.
constexpr DWORD kConfigAccess = 0x000B;

// Opens the manager and the named service, runs step on the service, and
// closes the service handle before the manager handle on every path.
template <typename Step>
void OnNamedService(const std::string& serviceName, Step step) {
    win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        win::PrintLine("Open service manager failed: " + diag::LastErrorText());
        return;
    }
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), serviceName.c_str(), kConfigAccess));
    if (!service) {
        win::PrintLine("Open service failed: " + diag::LastErrorText());
        return;
    }
    step(service.get());
}

// Changes the start type or the dependency list and nothing else.
void ChangeConfig(SC_HANDLE service, DWORD startType, const char* dependencies) {
    if (!win::Api.ChangeServiceConfigA(service, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr,
                                       nullptr, dependencies, nullptr, nullptr, nullptr)) {
        win::PrintLine("Change service config failed: " + diag::LastErrorText());
    }
}

// Reads the service's dependency list, edits it and writes the whole list back,
// also when the edit changed nothing.
template <typename Edit>
void EditDependencies(SC_HANDLE service, Edit edit) {
    // One read into a fixed buffer: a configuration that needs more room fails.
    win::UniqueLocalMemory buffer(::LocalAlloc(LPTR, kConfigBufferBytes));
    auto* config = static_cast<QUERY_SERVICE_CONFIGA*>(buffer.get());
    DWORD needed = 0;
    if (!buffer || !win::Api.QueryServiceConfigA(service, config, static_cast<DWORD>(kConfigBufferBytes), &needed)) {
        win::PrintLine("Query service config failed: " + diag::LastErrorText());
        return;
    }
    // The list lies inside the buffer: read no further than the buffer's end.
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.get());
    const auto list = reinterpret_cast<std::uintptr_t>(config->lpDependencies);
    const std::size_t room = list >= begin && list < begin + kConfigBufferBytes ? begin + kConfigBufferBytes - list : 0;
    const std::string newList = SerializeDependencyList(edit(ParseDependencyList(config->lpDependencies, room)));
    ChangeConfig(service, SERVICE_NO_CHANGE, newList.data());
}
}  // namespace

void AddServiceDependency(const std::string& serviceName) {
    OnNamedService(serviceName, [](SC_HANDLE service) {
        EditDependencies(service, [](DependencyList entries) {
            return WithDependencyAdded(std::move(entries), env::ServiceName);
        });
    });
}

void RemoveServiceDependency(const std::string& serviceName) {
    OnNamedService(serviceName, [](SC_HANDLE service) {
        EditDependencies(service, [](const DependencyList& entries) {
            return WithDependencyRemoved(entries, env::ServiceName);
        });
    });
}

void ChangeServiceStartType(const std::string& serviceName, char startTypeLetter) {
    const DWORD startType = StartTypeFromLetter(startTypeLetter);
    OnNamedService(serviceName, [startType](SC_HANDLE service) { ChangeConfig(service, startType, nullptr); });
}

}  // namespace admin
