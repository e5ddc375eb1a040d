// The bug report file's size limit and the upload's form, without any crash.
#include <gtest/gtest.h>

#include <cstring>

#include "crash/report_file.h"
#include "crash/upload.h"
#include "crash_support.h"
#include "fixture/fixture.h"

namespace {

// A report of exactly size bytes, tagged so that a test can tell which survived.
std::string Report(const std::string& tag, size_t size) {
    std::string text = std::string(crash::ReportStartLine) + "\r\n" + tag + "\r\n";
    while (text.size() + 9 <= size) text += "line.\r\n";
    text.append(size - text.size() - 2, 'x');
    return text + "\r\n";
}

}  // namespace

TEST(CrashReportFile, LimitIsKeptByDroppingTheOldestWholeReports) {
    const std::string a = Report("A", 300), b = Report("B", 300), c = Report("C", 300), d = Report("D", 300);
    struct Case {
        const char* what;
        std::string existing;
        std::string report;
        size_t limit;
        bool append;
        std::string expected;
    } cases[] = {
        {"fits", a + b, c, 900, true, a + b + c},
        {"the oldest goes", a + b + c, d, 900, true, b + c + d},
        {"as many as needed go", a + b + c, d, 650, true, c + d},
        {"text before the first report counts as the oldest", "junk\r\n" + a, b, 600, true, a + b},
        {"nothing old fits", a + b, Report("E", 900), 900, true, Report("E", 900)},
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
    EXPECT_EQ(result.compare(0, result.size() - std::strlen(crash::ReportCutNote), big, 0,
                             result.size() - std::strlen(crash::ReportCutNote)),
              0);
    EXPECT_EQ(result.substr(result.size() - std::strlen(crash::ReportCutNote)), crash::ReportCutNote);
    EXPECT_EQ(result.find("OLD"), std::string::npos);
    // Limits about as small as the note itself still hold.
    const size_t note = std::strlen(crash::ReportCutNote);
    for (size_t limit : {note - 1, note, note + 1, note + 2, note + 3}) {
        EXPECT_LE(crash::FitBugReportFile("", big, limit, true).size(), limit) << limit;
    }
}

TEST(CrashReportFile, SavingAppendsAndRewritesWithinTheLimit) {
    const std::string folder = fixture::MakeTestFolder("crash-report-file");
    const std::wstring path = std::wstring(folder.begin(), folder.end()) + L"reports.txt";
    ASSERT_TRUE(crash::SaveBugReport(path, Report("A", 400), 1000, true));  // creates the file
    ASSERT_TRUE(crash::SaveBugReport(path, Report("B", 400), 1000, true));
    EXPECT_EQ(crash::ReadBugReportFile(path, 0).content, Report("A", 400) + Report("B", 400));
    ASSERT_TRUE(crash::SaveBugReport(path, Report("C", 400), 1000, true));
    EXPECT_EQ(crash::ReadBugReportFile(path, 0).content, Report("B", 400) + Report("C", 400));
    // A missing folder: the report cannot be saved, and nobody is told but the caller.
    EXPECT_FALSE(crash::SaveBugReport(L"C:\\no-such-folder\\x\\reports.txt", Report("D", 100), 1000, true));
}

TEST(CrashUpload, AddressesParseToHostPortAndPath) {
    struct Case {
        const wchar_t* address;
        bool ok;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {L"http://bugs.example.invalid/upload.php", true, "bugs.example.invalid", 80, "/upload.php"},
        {L"HTTP://127.0.0.1:8080/a/b?c=d", true, "127.0.0.1", 8080, "/a/b?c=d"},
        {L"example.invalid", true, "example.invalid", 80, "/"},
        {L"http://[::1]:81/x", true, "::1", 81, "/x"},
        {L"https://example.invalid/", false, "", 0, ""},
        {L"ftp://example.invalid/", false, "", 0, ""},
        {L"http://:80/", false, "", 0, ""},
        {L"http://host:0/", false, "", 0, ""},
        {L"http://host:99999/", false, "", 0, ""},
        {L"http://host:8x/", false, "", 0, ""},
        {L"http://host/a b", false, "", 0, ""},
        {L"http://host/a\r\nX-Injected: 1", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        crash::HttpAddress address;
        bool ok = crash::ParseHttpAddress(c.address, 80, address);
        EXPECT_EQ(ok, c.ok) << ::testing::PrintToString(std::wstring(c.address));
        if (!ok || !c.ok) continue;
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.path, c.path);
    }
}

TEST(CrashUpload, FormHoldsTheFieldsInOrderThenTheReportFiles) {
    crash::ModuleSettingsRecord s = crash::CompiledSettings();
    s.AddFields = {{L"tpl", L"eureka"}, {L"product", L"ORVEN Modbus Gateway service 1.0.0"}};
    s.BugRepFile = L"C:\\data\\prog.exe.bugreport.txt";
    std::vector<crash::FormPart> parts = crash::BugReportForm(s, "the report", "the file");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name + "=" + parts[0].value, "tpl=eureka");
    EXPECT_EQ(parts[1].name + "=" + parts[1].value, "product=ORVEN Modbus Gateway service 1.0.0");
    EXPECT_EQ(parts[2].fileName, "bugreport.txt");
    EXPECT_EQ(parts[2].value, "the report");
    EXPECT_EQ(parts[3].fileName, "prog.exe.bugreport.txt");
    EXPECT_EQ(parts[3].value, "the file");
    // An empty (or deleted) bug report file is not attached.
    EXPECT_EQ(crash::BugReportForm(s, "the report", "").size(), 3u);
}

TEST(CrashUpload, BodyRoundTripsAndNamesCannotBreakOutOfTheirHeader) {
    std::vector<crash::FormPart> parts = {
        {"plain", "value with --boundary-like text", ""},
        {"quote\"d\r\nX-Evil: 1", "v", ""},
        {"bugreport", "line 1\r\nline 2\r\n", "bugreport.txt"},
    };
    const std::string boundary = crash::ChooseBoundary(parts, 7);
    for (const auto& part : parts) EXPECT_EQ(part.value.find(boundary), std::string::npos);
    const std::string request = "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                "\r\n\r\n" + crash::MultipartBody(parts, boundary);
    std::vector<crashtest::ReceivedPart> received = crashtest::ParseMultipartRequest(request);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].name, "plain");
    EXPECT_EQ(received[0].value, parts[0].value);
    EXPECT_EQ(received[1].name, "quote%22dX-Evil: 1");
    EXPECT_EQ(request.find("\r\nX-Evil"), std::string::npos);
    EXPECT_EQ(received[2].fileName, "bugreport.txt");
    EXPECT_EQ(received[2].value, parts[2].value);
    // A boundary that occurs in the content is not chosen.
    std::vector<crash::FormPart> tricky = {{"f", crash::ChooseBoundary(parts, 9), ""}};
    EXPECT_NE(crash::ChooseBoundary(tricky, 9), tricky[0].value);
}
