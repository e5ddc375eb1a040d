// Fitting reports into the bug report file's size limit: pure text work, apart
// from the file access in crash/report_file.cpp.
#include "crash/common/report_file.h"

#include <cstring>
#include <string>
#include <vector>

namespace crash {

namespace {

// The positions at which a report starts: a line that is the start line and
// nothing else.
std::vector<size_t> ReportStarts(const std::string& text) {
    std::vector<size_t> starts;
    const size_t markerLength = std::strlen(ReportStartLine);
    for (size_t at = text.find(ReportStartLine); at != std::string::npos;
         at = text.find(ReportStartLine, at + markerLength)) {
        const bool lineStart = at == 0 || text[at - 1] == '\n';
        const bool lineEnd = at + markerLength == text.size() || text.compare(at + markerLength, 2, "\r\n") == 0;
        if (lineStart && lineEnd) starts.push_back(at);
    }
    return starts;
}

std::string CutToLimit(const std::string& report, size_t limit) {
    const size_t noteLength = std::strlen(ReportCutNote);
    // The note and at least one line end must fit, or there are no lines to keep.
    if (limit < noteLength + 2) return report.substr(0, limit);
    // Keep whole lines: the last line end that still leaves room for the note.
    size_t keep = report.rfind("\r\n", limit - noteLength - 2);
    keep = keep == std::string::npos ? 0 : keep + 2;
    return report.substr(0, keep) + ReportCutNote;
}

}  // namespace

std::string FitBugReportFile(const std::string& existing, const std::string& report, size_t limit, bool append) {
    if (limit == 0) return append ? existing + report : report;
    const std::string newest = report.size() > limit ? CutToLimit(report, limit) : report;
    if (!append) return newest;
    if (existing.size() + newest.size() <= limit) return existing + newest;
    // The oldest reports go first, whole: keep the tail from the earliest report
    // start that leaves room for the new one.
    for (size_t start : ReportStarts(existing)) {
        if (start > 0 && existing.size() - start + newest.size() <= limit) return existing.substr(start) + newest;
    }
    return newest;
}

}  // namespace crash
