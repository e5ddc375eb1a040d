#include "app/command_line.h"

#include <windows.h>

#include <exception>

#include "admin/dependencies.h"
#include "admin/install.h"
#include "admin/service_state.h"
#include "app/settings.h"
#include "diag/debug_log.h"
#include "diag/event_log.h"
#include "runtime/service_main.h"
#include "runtime/status.h"
#include "win/api.h"

namespace app {

namespace {
// The table lives for the whole process; the dispatcher keeps a pointer to it.
char serviceNameBuffer[] = "OrvenModbusGateway";
SERVICE_TABLE_ENTRYA ServiceTable[2];
}  // namespace

const SwitchOperations& ServiceAdministration() {
    static const SwitchOperations operations = {
        admin::InstallService,       admin::UninstallService,        admin::ChangeServiceState,
        admin::RestartService,       admin::AddServiceDependency,    admin::RemoveServiceDependency,
        admin::ChangeServiceStartType,
    };
    return operations;
}

void RunServiceDispatcher() {
    ServiceTable[0].lpServiceName = serviceNameBuffer;
    ServiceTable[0].lpServiceProc = runtime::ServiceMain;
    ServiceTable[1].lpServiceName = nullptr;
    ServiceTable[1].lpServiceProc = nullptr;
    runtime::ResetServiceStatus();
    try {
        // Returns zero at once when the program was not started by the service
        // control manager (for example from a console).
        if (!win::Api.StartServiceCtrlDispatcherA(ServiceTable)) {
            diag::WriteLog("StartServiceCtrlDispatcher Error!");
            diag::ReportToEventLog(diag::EventError, ServiceDisplayName, "StartServiceCtrlDispatcher Error!");
        } else {
            // The dispatcher returns after the stopped report, its answer to a
            // stop control sent; the process ends here with the exit code the
            // service thread left, unless that thread ends it itself.
            runtime::EndServiceProcess(runtime::AwaitServiceEnd(runtime::ServiceEndGraceMs));
        }
    } catch (const std::exception& e) {
        diag::WriteLog(std::string("StartServiceCtrlDispatcher error: ") + e.what());
    }
}

void ProcessCommandLine() {
    std::vector<std::string> arguments = SplitCommandLine(::GetCommandLineA());
    if (!arguments.empty()) arguments.erase(arguments.begin());
    if (arguments.empty()) {
        RunServiceDispatcher();
        return;
    }
    ProcessExitCode = RunSwitches(arguments, ProgramSettings.ExeFileName, ServiceAdministration());
}

}  // namespace app
