// Fitting a new report into the bug report file's size limit.
// Input: taken apart by FuzzedDataProvider into the limit, the append switch, and
// the existing file and the report, each built from pieces that may be report
// start lines, line ends or any text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "crash/common/report_file.h"
#include "fuzz_check.h"

namespace {

std::string Text(FuzzedDataProvider& in) {
    std::string text;
    const int pieces = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < pieces; ++i) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: text += std::string(crash::ReportStartLine) + (in.ConsumeBool() ? "\r\n" : ""); break;
            case 1: text += "\r\n"; break;
            case 2: text += std::string(in.ConsumeIntegralInRange<size_t>(0, 300), 'x'); break;
            default: text += in.ConsumeRandomLengthString(64); break;
        }
    }
    return text;
}

// A report starts with a line that is the start line and nothing else.
bool IsReportStart(const std::string& text, size_t at) {
    const size_t end = at + std::strlen(crash::ReportStartLine);
    return text.compare(at, end - at, crash::ReportStartLine) == 0 && (at == 0 || text[at - 1] == '\n') &&
           (end == text.size() || text.compare(end, 2, "\r\n") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t limit = in.ConsumeIntegralInRange<size_t>(0, 2000);
    const bool append = in.ConsumeBool();
    const std::string existing = Text(in);
    const std::string report = Text(in);
    const std::string result = crash::FitBugReportFile(existing, report, limit, append);

    if (limit == 0) {
        FUZZ_CHECK(result == (append ? existing + report : report));
        return 0;
    }
    FUZZ_CHECK(result.size() <= limit);

    // The new report comes last: whole when it fits, else its first whole lines
    // (as many as fit) and the cut note.
    const size_t note = std::strlen(crash::ReportCutNote);
    std::string newest = report;
    if (report.size() > limit) {
        if (limit < note + 2) {
            newest = report.substr(0, limit);
        } else {
            FUZZ_CHECK(result.size() >= note && result.compare(result.size() - note, note, crash::ReportCutNote) == 0);
            size_t kept = 0;
            for (size_t end = report.find("\r\n"); end != std::string::npos && end + 2 + note <= limit;
                 end = report.find("\r\n", end + 1)) {
                kept = end + 2;
            }
            newest = report.substr(0, kept) + crash::ReportCutNote;
        }
    }
    FUZZ_CHECK(result.size() >= newest.size() &&
               result.compare(result.size() - newest.size(), newest.size(), newest) == 0);

    // Before it: without append nothing; with append the existing text when all
    // fits, else the tail from the earliest report start (after the first byte)
    // that leaves room, else nothing.
    const std::string old = result.substr(0, result.size() - newest.size());
    std::string expectedOld;
    if (append && existing.size() + newest.size() <= limit) {
        expectedOld = existing;
    } else if (append) {
        for (size_t at = 1; at < existing.size(); ++at) {
            if (IsReportStart(existing, at) && existing.size() - at + newest.size() <= limit) {
                expectedOld = existing.substr(at);
                break;
            }
        }
    }
    FUZZ_CHECK(old == expectedOld);
    return 0;
}
