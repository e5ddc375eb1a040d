// The debug log: one time-stamped line per call, appended to DebugLogPath while
// LogEnabled is on. Never fails to its caller.
#pragma once
#include <windows.h>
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

// Writes "time stamp, blank, text, CR LF" to the log when logging is on.
void WriteLog(const std::string& text) noexcept;

// Appends bytes to the file at path, creating it when missing. This program's
// writers take turns, in this process and across processes (with a bounded wait);
// an open refused by another writer is retried for a short while. Returns false
// when the bytes were lost.
bool AppendToLogFile(const std::string& path, const std::string& bytes) noexcept;

}  // namespace diag
