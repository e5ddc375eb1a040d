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
// false when the report could not be saved, also when the file or its folder is
// a link (the report is not written through it). With replacing (the head of
// report, saved just before), a file that still ends in it gets report in its
// place instead of after it: written over the head, which report begins with, so
// that a save that fails part way leaves the head. Reports are dropped only by
// a trimmed copy that takes the file's place in one step, once the new report
// is in the file whole; when that copy cannot be made or put in place, the file
// keeps every report, beyond its limit until a later save.
bool SaveBugReport(const std::wstring& path, const std::string& report, size_t limit, bool append,
                   const std::string& replacing = std::string());

// The bug report file as read for an upload, and what tells whether it has
// changed since.
struct BugReportFileRead {
    bool present = false;
    std::string content;                // at most the size limit's worth of its bytes
    unsigned long long sizeOnDisk = 0;  // its whole size when it was read
    unsigned long long lastWrite = 0;   // its last write time, in FILETIME units
};

// Reads the file's first limit bytes at most, however large it has grown (a
// limit of 0: up to 256 MiB). Not present when it is missing, cannot be read, or
// is a link or reached through one.
BugReportFileRead ReadBugReportFile(const std::wstring& path, size_t limit);

// Deletes the file only when it is still as read (size, last write time and
// content), so that a report saved since is kept. True when it was deleted.
bool DeleteBugReportFileIfUnchanged(const std::wstring& path, const BugReportFileRead& read);

}  // namespace crash
