// The stand-in gateway's script and record formats, kept free of Windows calls
// so that tests can check them directly and the test fixture can share them.
//
// Script (<name>.script beside the program): one line per run; blank lines and
// lines starting with '#' are skipped; run N uses the N-th remaining line, later
// runs the last one. A line holds blank-separated key=value directives.
//
// Record (<name>.record beside the program): one line per event, CR LF:
//   start run=N pid=PID cmdline=<command line> cwd=<current directory>
//   msg 1795 | msg 1793 | msg 1794
//   exit CODE | crash
//   clock start US | clock exit US   (only with clock=yes)
//   decoy pid=PID window=HANDLE      (only with decoy=yes, written by the decoy)
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// Window messages of the contract with the service.
constexpr unsigned CloseRequestMessage = 1793;  // WM_USER + 769
constexpr unsigned LogoffNoticeMessage = 1794;  // WM_USER + 770
constexpr unsigned StatusQueryMessage = 1795;   // WM_USER + 771
constexpr unsigned ReadyReply = 999;
constexpr char WindowClass[] = "TfrmModbusGw";

// What one run does. Times are milliseconds since the program started.
struct RunScript {
    std::optional<uint32_t> readyAfter = 0u;  // empty: never ready
    uint32_t readyQuery = 0;                  // with readyquery=N: ready from the Nth query on
    bool window = true;                       // false: window=no
    bool idle = true;                         // false: idle=never
    bool closeExits = true;                   // false: close=ignore or close=hang
    bool closeHangs = false;                  // close=hang
    uint32_t closeCode = 0;
    uint32_t closeDelay = 0;
    uint32_t closeSleep = 0;  // ms spent inside the handler of each 1793
    std::optional<uint32_t> hangAfter;
    std::optional<uint32_t> exitAfter;
    uint32_t exitCode = 0;  // with exitAfter
    std::optional<uint32_t> crashAfter;
    std::optional<uint32_t> exitWhenReadyCode;  // exitready=CODE
    uint32_t startDelay = 0;
    bool clock = false;  // clock=yes
    bool decoy = false;  // decoy=yes
    // Directives with a known key whose value could not be read; they are ignored.
    std::vector<std::string> rejected;
};

// Reads one script line. Unknown keys are ignored; a known key with a bad value
// is ignored too and listed in `rejected`; a later directive overrides an earlier one.
RunScript ParseRunScript(const std::string& line);

// The line of the script text that run number `run` (1-based) uses; empty when the
// script has no usable line (the default run). Accepts LF or CR LF line ends.
std::string SelectScriptLine(const std::string& scriptText, unsigned run);

// Reads an unsigned 32-bit decimal number (digits only, no sign, no blanks).
std::optional<uint32_t> ParseUnsigned(const std::string& text);

// The record's file names, from the program's own full path: the path less its
// extension (".exe" or whatever follows the last dot of the file name) plus the suffix.
std::string SiblingPath(const std::string& programPath, const std::string& extension);

// Record lines, without the line end.
std::string StartLine(unsigned run, uint32_t pid, const std::string& commandLine, const std::string& currentFolder);
std::string MessageLine(unsigned message);
std::string ExitLine(uint32_t code);
std::string CrashLine();
// "clock start US" / "clock exit US": the moment of the start or of the exit, in
// microseconds of the machine-wide performance counter (comparable across processes).
std::string ClockLine(const std::string& event, uint64_t microseconds);

// "decoy pid=PID window=HANDLE": the decoy's process id, and its window's handle
// as the service's log shows a window (a signed decimal number).
std::string DecoyLine(uint32_t pid, const void* window);

// Number of "start" lines in the record text: the runs recorded so far.
unsigned CountRuns(const std::string& recordText);

// One record line read back.
struct RecordLine {
    enum class Kind { Start, Message, Exit, Crash, Decoy, Unknown };
    Kind kind = Kind::Unknown;
    std::string text;  // the whole line
    // Start (the current folder is read after the last " cwd=", so it must not hold one):
    unsigned run = 0;
    uint32_t pid = 0;  // also of a Decoy line
    std::string window;  // Decoy: the window's handle as recorded
    std::string commandLine;
    std::string currentFolder;
    // Message: the message number; Exit: the exit code.
    uint32_t message = 0;
    uint32_t exitCode = 0;
};
RecordLine ParseRecordLine(const std::string& line);
// Splits the record text (CR LF or LF) and parses every non-empty line.
std::vector<RecordLine> ParseRecord(const std::string& recordText);

}  // namespace standin
