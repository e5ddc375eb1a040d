// The pure part of the command line: splitting, the switch table and the loop
// that runs the switches through the operations it is given. No Windows calls
// here, so that it also builds natively for the sanitizer tests and fuzzers.
#include "app/command_line.h"

#include <string>
#include <vector>

#include "app/settings.h"
#include "win/console.h"

namespace app {

namespace {
constexpr std::string::size_type kMaxServiceNameChars = 255;

// Zero is no separator because it ends the command line. Bytes above 127 are none either, whether
// char is signed (negative) or unsigned (above the blank).
bool IsSeparator(char c) { return c >= 1 && c <= ' '; }

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Drops the four characters before the name: "/SI=SPOOLER" gives "SPOOLER". A bare "/SI=" gives an
// empty name, and a name longer than 255 characters is cut to its first 255.
std::string ServiceNameFrom(const std::string& argument) {
    return argument.size() > 4 ? argument.substr(4, kMaxServiceNameChars) : std::string();
}
}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> result;
    std::string::size_type i = 0;
    const std::string::size_type n = commandLine.size();
    for (;;) {
        while (i < n && IsSeparator(commandLine[i])) ++i;
        if (i >= n || commandLine[i] == '\0') break;
        std::string argument;
        bool quoted = false;
        // Quotes toggle grouping anywhere in an argument, so /SI="A B" becomes the single argument
        // /SI=A B. A quote left open runs to the end of the line.
        while (i < n && commandLine[i] != '\0' && (quoted || !IsSeparator(commandLine[i]))) {
            if (commandLine[i] == '"') {
                quoted = !quoted;
            } else {
                argument += commandLine[i];
            }
            ++i;
        }
        // Stored even when empty: a bare pair of quotes yields an empty argument, which
        // ClassifySwitch leaves as Unknown.
        result.push_back(argument);
    }
    return result;
}

std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Expects upper-case input, since the comparisons are exact. No two rows match the same argument,
// so their order decides nothing at present; a new prefix row could change that. An argument that
// matches no row keeps the default kind, Unknown.
SwitchAction ClassifySwitch(const std::string& arg) {
    SwitchAction action;
    // Fills the captured action and returns a copy, so an install row leaves the function at once.
    // The letter is later mapped by StartTypeFromLetter, where D falls under its default,
    // disabled.
    auto install = [&](char letter, bool interactive) {
        action.kind = SwitchKind::Install;
        action.letter = letter;
        action.interactive = interactive;
        return action;
    };
    if (arg == "/?") {
        action.kind = SwitchKind::Usage;
    } else if (arg == "/I" || arg == "/II") {
        return install('M', arg == "/II");
    } else if (arg == "/A" || arg == "/AI") {
        return install('A', arg == "/AI");
    } else if (arg == "/D" || arg == "/DI") {
        return install('D', arg == "/DI");
    } else if (StartsWith(arg, "/R")) {
        // A prefix match: whatever follows "/R" is ignored. "/SR=" does not come here because its
        // second character is S.
        action.kind = SwitchKind::Uninstall;
    } else if (arg == "/SS") {
        action.kind = SwitchKind::Restart;
    } else if (StartsWith(arg, "/SI=")) {
        action.kind = SwitchKind::AddDependency;
        action.name = ServiceNameFrom(arg);
    } else if (StartsWith(arg, "/SR=")) {
        action.kind = SwitchKind::RemoveDependency;
        action.name = ServiceNameFrom(arg);
    } else if (arg == "/S") {
        action.kind = SwitchKind::Start;
    } else if (arg == "/P") {
        action.kind = SwitchKind::Stop;
    } else if (StartsWith(arg, "/C") && arg.size() > 4) {
        // The third character is the start-type letter, handed on as it is; the
        // fourth (documented as "=") is skipped unread.
        action.kind = SwitchKind::ChangeStartType;
        // "/CA=SPOOLER" gives letter A and name SPOOLER. The size test above guarantees that this
        // index exists and that the name is not empty.
        action.letter = arg[2];
        action.name = ServiceNameFrom(arg);
    } else if (arg == "/L") {
        action.kind = SwitchKind::EnableLog;
    }
    return action;
}

std::vector<std::string> UsageText(const std::string& exeFileName) {
    static const char* const switchLines[] = {
        " /I to install the service for manual startup",
        " /A to install the service for automatic startup",
        " /D to install the service to be installed as disabled",
        " /S to start the installed service",
        " /P to stop the running service",
        " /SS to start or restart the service",
        " /II to install the interactive service for manual startup",
        " /AI to install the interactive service for automatic startup",
        " /DI to install the interactive service to be installed as disabled",
        " /R to uninstall the service",
        " /SY=XXXXX to add (Y=I) or remove (Y=R) a dependency to the service XXXXX",
        " /CY=XXXXX to change a service XXXXX start type to Y (Y=I,A,D)",
        " /? This help",
    };
    std::vector<std::string> lines = {
        "----------------------------------------",
        "ORVEN Modbus Gateway service usage help",
        "----------------------------------------",
    };
    for (const char* line : switchLines) lines.push_back(exeFileName + line);
    return lines;
}

// Each argument is classified and run before the next is looked at, so switches done before a
// failure stay done. The exit code is 1 only when an operation returns false; unknown switches
// leave it at 0.
int RunSwitches(const std::vector<std::string>& arguments, const std::string& exeFileName,
                const SwitchOperations& ops) {
    int unknownCount = 0;
    const std::size_t count = arguments.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The whole argument is upper-cased, service names included. That does no harm to the
        // lookup, because the service control manager compares names without regard to case.
        const std::string argument = UpperAscii(arguments[i]);
        const SwitchAction action = ClassifySwitch(argument);
        bool succeeded = true;
        switch (action.kind) {
            case SwitchKind::Usage:
                for (const std::string& line : UsageText(exeFileName)) win::PrintLine(line);
                // Help ends the run: switches to its right are not carried out, and the closing
                // hint is skipped even if an unknown switch came before.
                return 0;
            case SwitchKind::Install:
                succeeded = ops.InstallService(action.letter, action.interactive);
                break;
            case SwitchKind::Uninstall:
                succeeded = ops.UninstallService();
                break;
            case SwitchKind::Restart:
                succeeded = ops.RestartService();
                break;
            case SwitchKind::Start:
            case SwitchKind::Stop:
                succeeded = ops.ChangeServiceState(action.kind == SwitchKind::Start);
                break;
            case SwitchKind::AddDependency:
                // The dependency and start-type operations return nothing, so succeeded stays true
                // and the next switch runs whatever happened.
                ops.AddServiceDependency(action.name);
                break;
            case SwitchKind::RemoveDependency:
                ops.RemoveServiceDependency(action.name);
                break;
            case SwitchKind::ChangeStartType:
                ops.ChangeServiceStartType(action.name, action.letter);
                break;
            case SwitchKind::EnableLog:
                // Changes the setting in memory for the rest of this process, overriding what
                // RunStartupSequence derived from the log file's existence.
                ProgramSettings.LogEnabled = true;
                break;
            case SwitchKind::Unknown:
                win::PrintLine("Unknown parameter: " + argument);
                // Counted rather than treated as a failure, so later switches still run and the
                // hint appears once, after the loop.
                ++unknownCount;
                break;
        }
        // A failed install, uninstall, start, stop or restart ends the processing;
        // it has printed why, and no hint follows.
        if (!succeeded) return 1;
    }
    if (unknownCount > 0) win::PrintLine("Use " + exeFileName + " /? to show short help");
    return 0;
}

}  // namespace app
