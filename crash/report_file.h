// The bug report file: reports appended one after the other, the whole file kept
// within its size limit by dropping the oldest whole reports.
#pragma once
#include <string>

namespace crash {

// The first line of every report; it is how the file is split back into reports.
constexpr const char* ReportStartLine = "===== bug report =====";

// The text that stands at the end of a single report too large for the file.
constexpr const char* ReportCutNote = "(report cut to fit the bug report file's size limit)\r\n";

// The new content of the bug report file after saving report. With append, the
// earlier reports stay, as many of the newest as fit beside the new one (whole
// reports only; text before the first report counts as the oldest); without it
// the new report replaces them. A report that alone exceeds the limit keeps its
// first lines and ends with ReportCutNote. A limit of 0 means no limit.
std::string FitBugReportFile(const std::string& existing, const std::string& report, size_t limit, bool append);

// Saves report to the file at path (created when missing) the same way; another
// process writing the file at the moment is waited for a short while. Returns
// false when the report could not be saved.
bool SaveBugReport(const std::wstring& path, const std::string& report, size_t limit, bool append);

// The whole file, or empty when it cannot be read.
std::string ReadBugReportFile(const std::wstring& path);

}  // namespace crash
