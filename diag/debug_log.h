// The debug log: one time-stamped line per call, appended to DebugLogPath while
// LogEnabled is on. Never fails to its caller, and never makes it wait for the
// file: a call hands its finished line to the process's one writer thread.
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>

namespace diag {

struct LogTimeFormats {
    std::string shortDate;  // the locale's short date format, e.g. "M/d/yyyy"
    std::string longTime;   // the locale's long time format, e.g. "h:mm:ss tt"
};

// The process locale's formats, read once when the process starts.
const LogTimeFormats& ProcessLogTimeFormats();

// The time stamp of a line: the date, then (unless the time is exactly
// 00:00:00) a blank and the time.
std::string FormatLogTimeStamp(const SYSTEMTIME& time, const LogTimeFormats& formats);

// Builds "time stamp, blank, text, CR LF" with the time of the call and hands it
// to the writer when logging is on; returns at once. The writer appends the
// lines in the order of the calls.
void WriteLog(const std::string& text) noexcept;

// How many lines may wait for the writer. A line that finds them all taken is
// dropped and counted; the count is written, as a line of its own, before the
// next line that gets through.
constexpr size_t DebugLogQueueLines = 4096;
// The text of that line, followed by the count in decimal.
constexpr const char* LostLinesText = "Debug log lines lost: ";

// Waits up to boundMs until the writer has written every line handed to it
// (true), or gives up (false): a writer stuck in the file costs lines, never more
// than this wait, and its file call is then cancelled. Every end of the process
// calls it first.
bool FlushDebugLog(DWORD boundMs) noexcept;
// The time an ending process gives the writer.
constexpr DWORD DebugLogFlushMs = 2000;

// The name of the writer's thread.
constexpr const wchar_t* DebugLogWriterThreadName = L"debug log writer";

// Appends bytes to the file at path, creating it when missing; an open refused
// because another process is writing is tried again for a while. Returns false
// when the bytes were lost. Only the writer thread calls it.
bool AppendToLogFile(const std::string& path, const std::string& bytes) noexcept;

}  // namespace diag
