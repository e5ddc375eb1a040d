// The command-line dispatcher: switches left to right, or service operation.
#pragma once
#include <string>
#include <vector>

namespace app {

// Splits a command line as the program's runtime does: characters 1 to 32
// separate arguments, double quotes group such characters and are removed, and
// a backslash is an ordinary character. The first element is the program name.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Upper-cases the ASCII letters a to z only.
std::string UpperAscii(std::string text);

enum class SwitchKind {
    Usage,             // "/?"
    Install,           // "/I" "/II" "/A" "/AI" "/D" "/DI"
    Uninstall,         // "/R..."
    Restart,           // "/SS"
    AddDependency,     // "/SI=name"
    RemoveDependency,  // "/SR=name"
    Start,             // "/S"
    Stop,              // "/P"
    ChangeStartType,   // "/Cx=name", longer than four characters
    EnableLog,         // "/L"
    Unknown,
};

struct SwitchAction {
    SwitchKind kind = SwitchKind::Unknown;
    char letter = 0;           // start-type letter of Install and ChangeStartType
    bool interactive = false;  // Install: an interactive service
    std::string name;          // service name of the dependency and start-type switches
};

// Decides what one argument, already upper-cased, asks for: the first matching
// row of the switch table wins.
SwitchAction ClassifySwitch(const std::string& upperArgument);

// The usage text of "/?", one element per line.
std::vector<std::string> UsageText(const std::string& exeFileName);

// The operations the switches call; the program uses the service administration
// operations, tests may use stand-ins.
struct SwitchOperations {
    bool (*InstallService)(char startTypeLetter, bool interactive);
    bool (*UninstallService)();
    bool (*ChangeServiceState)(bool start);
    bool (*RestartService)();
    void (*AddServiceDependency)(const std::string& serviceName);
    void (*RemoveServiceDependency)(const std::string& serviceName);
    void (*ChangeServiceStartType)(const std::string& serviceName, char startTypeLetter);
};
const SwitchOperations& ServiceAdministration();

// Runs the switches left to right and returns the process exit code.
int RunSwitches(const std::vector<std::string>& arguments, const std::string& exeFileName,
                const SwitchOperations& operations);

// Hands the main thread to the service control dispatcher (no arguments).
void RunServiceDispatcher();

// The dispatcher: reads the process command line, sets ProcessExitCode.
void ProcessCommandLine();

}  // namespace app
