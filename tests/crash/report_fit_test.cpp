// The bug report file's size limit, without a file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crash/common/report_file.h"
#include "report_sample.h"

using crashtest::Report;

// Checks crash::FitBugReportFile on strings alone: it gets the old content, a new report and a
// limit, and returns the text the file would then hold. The first test covers which old reports
// stay, the second a new report that is too large by itself. Sample reports have exact sizes, so
// three of 300 bytes fill a limit of 900 to the last byte.
TEST(CrashReportFile, LimitIsKeptByDroppingTheOldestWholeReports) {
    const std::string a = Report("A", 300), b = Report("B", 300), c = Report("C", 300), d = Report("D", 300);
    // A line that only begins like the start line starts no report.
    const std::string lookalike = std::string(crash::ReportStartLine) + " quoted\r\n" + std::string(100, 'x') + "\r\n";
    struct Case {
        const char* what;
        std::string existing;
        std::string report;
        // With 650, keeping b would make 900 bytes, so only c and d stay, 600 in all. The
        // look-alike case leaves just enough room for that line's text and c: taken for a report
        // start, it would wrongly survive.
        size_t limit;
        bool append;
        std::string expected;
    } cases[] = {
        {"fits", a + b, c, 900, true, a + b + c},
        {"the oldest goes", a + b + c, d, 900, true, b + c + d},
        {"as many as needed go", a + b + c, d, 650, true, c + d},
        {"text before the first report counts as the oldest", "junk\r\n" + a, b, 600, true, a + b},
        {"nothing old fits", a + b, Report("E", 900), 900, true, Report("E", 900)},
        {"a look-alike line is no start", a + lookalike, c, lookalike.size() + 300, true, c},
        {"without appending the newest replaces all", a + b, c, 900, false, c},
        {"no limit", a + b + c, d, 0, true, a + b + c + d},
    };
    for (const Case& c2 : cases) {
        std::string result = crash::FitBugReportFile(c2.existing, c2.report, c2.limit, c2.append);
        EXPECT_EQ(result, c2.expected) << c2.what;
        if (c2.limit > 0) EXPECT_LE(result.size(), c2.limit) << c2.what;
    }
}

TEST(CrashReportFile, AReportLargerThanTheLimitKeepsItsFirstLines) {
    const std::string big = Report("BIG", 5000);
    std::string result = crash::FitBugReportFile(Report("OLD", 300), big, 1000, true);
    EXPECT_LE(result.size(), 1000u);
    // Everything before the note must be the unchanged head of the new report.
    EXPECT_EQ(result.compare(0, result.size() - std::strlen(crash::ReportCutNote), big, 0,
                             result.size() - std::strlen(crash::ReportCutNote)),
              0);
    EXPECT_EQ(result.substr(result.size() - std::strlen(crash::ReportCutNote)), crash::ReportCutNote);
    EXPECT_EQ(result.find("OLD"), std::string::npos);
    // Limits about as small as the note itself still hold.
    const size_t note = std::strlen(crash::ReportCutNote);
    // These limits leave at most 3 bytes for the report, and note - 1 cannot hold even the whole
    // note.
    for (size_t limit : {note - 1, note, note + 1, note + 2, note + 3}) {
        EXPECT_LE(crash::FitBugReportFile("", big, limit, true).size(), limit) << limit;
    }
}
