#include "admin/install.h"

#include <windows.h>

#include <string>

#include "admin/service_state.h"
#include "diag/error_text.h"
#include "env/paths.h"
#include "env/settings.h"
#include "win/api.h"
#include "win/api_check.h"
#include "win/console.h"
#include "win/handle.h"

namespace admin {

namespace {
using ChangeServiceConfig2Fn = BOOL(WINAPI*)(SC_HANDLE, DWORD, LPVOID);
ORVEN_SAME_AS_DECLARED(ChangeServiceConfig2Fn, ::ChangeServiceConfig2A);

// The description is optional: systems without ChangeServiceConfig2A still
// install, so the entry point is looked up instead of imported.
void SetServiceDescription(SC_HANDLE service) {
    HMODULE advapi = ::GetModuleHandleA("advapi32.dll");
    if (advapi == nullptr) return;
    auto changeConfig2 = win::ProcAs<ChangeServiceConfig2Fn>(win::Api.GetProcAddress(advapi, "ChangeServiceConfig2A"));
    if (changeConfig2 == nullptr) return;
    std::string text = env::ServiceDescription;
    SERVICE_DESCRIPTIONA description = {&text[0]};
    if (!changeConfig2(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
        win::PrintLine("Change service description failed [" + diag::LastErrorText() + "]");
    }
}
}  // namespace

DWORD StartTypeFromLetter(char startTypeLetter) {
    switch (startTypeLetter) {
        case 'A':
        case 'a':
            return SERVICE_AUTO_START;
        case 'M':
        case 'm':
            return SERVICE_DEMAND_START;
        default:
            return SERVICE_DISABLED;
    }
}

bool InstallService(char startTypeLetter, bool interactive) {
    const DWORD startType = StartTypeFromLetter(startTypeLetter);
    const DWORD serviceType =
        interactive ? SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS : SERVICE_WIN32_OWN_PROCESS;
    // Quoted, so that a folder with blanks in its name cannot be read as a
    // shorter program path followed by arguments.
    const std::string binaryPath = "\"" + env::GetModuleFileNameNative() + "\"";
    // An empty list: the settings' dependencies followed by two zero characters.
    std::string dependencies = env::ProgramSettings.ServiceDependencies;
    dependencies.append(2, '\0');

    win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        win::PrintLine(std::string("Unable to install ") + env::ServiceName + ", OpenSCManager Fail.");
        return false;
    }
    win::UniqueServiceHandle service(::CreateServiceA(manager.get(), env::ServiceName, env::ServiceDisplayName,
                                                      SERVICE_ALL_ACCESS, serviceType, startType, SERVICE_ERROR_NORMAL,
                                                      binaryPath.c_str(), nullptr, nullptr, dependencies.data(),
                                                      nullptr, nullptr));
    if (!service) {
        win::PrintLine(std::string("Unable to install ") + env::ServiceName + ", CreateService Fail.");
        return false;
    }
    SetServiceDescription(service.get());
    win::PrintLine("Install Ok.");
    return true;
}

bool UninstallService() {
    // A running service is stopped first so that the entry goes at once rather
    // than staying marked for deletion; the outcome does not stop the removal.
    ChangeServiceState(false);

    win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        win::PrintLine("OpenSCManager fail (" + diag::LastErrorText() + ").");
        return false;
    }
    win::UniqueServiceHandle service(::OpenServiceA(manager.get(), env::ServiceName, SERVICE_ALL_ACCESS));
    if (!service) {
        win::PrintLine("OpenService fail (" + diag::LastErrorText() + ").");
        return false;
    }
    if (!::DeleteService(service.get())) {
        win::PrintLine("DeleteService fail (" + diag::LastErrorText() + ").");
        return false;
    }
    win::PrintLine("Service Uninstall Ok.");
    return true;
}

}  // namespace admin
