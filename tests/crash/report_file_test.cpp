// The bug report file's size limit and the upload's form, without any crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crash/report/report.h"
#include "crash/common/report_file.h"
#include "crash/sending/upload.h"
#include "crash_support.h"
#include "fixture/fixture.h"
#include "report_sample.h"
#include "win/api.h"
#include "win/handle.h"

using crashtest::Report;

// Values from outside (an exception's text, the command line, additional fields)
// cannot break their line: no value forges the line that starts a report, and
// trimming the file drops a report with such values whole.
TEST(CrashReportFile, HeadValuesCannotBreakTheirLineOrForgeAReport) {
    const std::string marker = crash::ReportStartLine;
    crash::ModuleSettingsRecord settings = crash::CompiledSettings();
    settings.ListThreads = false;
    settings.AddFields = {{L"note", L"one\r\ntwo\n" + std::wstring(marker.begin(), marker.end()) + L"\r\nthree\r"},
                          {std::wstring(marker.begin(), marker.end()), L"named like the start line"}};
    CONTEXT context;
    ::RtlCaptureContext(&context);
    crash::CrashEvent event;
    event.context = &context;
    event.cppType = "std::runtime_error";
    event.cppWhat = "bad\r\n" + marker + "\r\nforged";
    event.threadId = ::GetCurrentThreadId();
    const crash::ExceptionFacts facts = crash::DescribeException(event);
    const std::string report = crash::BuildBugReport(event, facts, settings, 0);

    EXPECT_EQ(crashtest::HeadValue(report, "note"), "one\\r\\ntwo\\n" + marker + "\\r\\nthree\\r");
    EXPECT_EQ(crashtest::HeadValue(report, "exception message"),
              "Uncaught C++ exception std::runtime_error: bad\\r\\n" + marker + "\\r\\nforged");
    // The start line is the report's first line and no other.
    size_t lines = 0;
    for (size_t at = 0; at < report.size(); ++lines) {
        const size_t end = report.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = report.substr(at, end - at);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        if (lines > 0) EXPECT_NE(line, marker);
        at = end + 2;
    }
    EXPECT_EQ(report.compare(0, marker.size() + 2, marker + "\r\n"), 0);

    // Trimming drops that report whole, as the oldest, even where the limit would
    // leave room for its part from the line that begins like a start line.
    const size_t lookalike = report.find("\r\n" + marker + ": ");
    ASSERT_NE(lookalike, std::string::npos);
    const std::string b = Report("B", 300), c = Report("C", 300);
    const size_t limit = report.size() - (lookalike + 2) + b.size() + c.size();
    EXPECT_EQ(crash::FitBugReportFile(report + b, c, limit, true), b + c);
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

namespace {
// Reads of at most 100 bytes, refused as by a device error after the first ones.
int readsBeforeError = 0;
BOOL WINAPI FailingPartWay(HANDLE file, LPVOID bytes, DWORD count, LPDWORD got, LPOVERLAPPED overlapped) {
    if (readsBeforeError-- > 0) return ::ReadFile(file, bytes, count < 100 ? count : 100, got, overlapped);
    if (got != nullptr) *got = 0;
    ::SetLastError(ERROR_IO_DEVICE);
    return FALSE;
}
}  // namespace

// The limit holds to the byte: a file that would end exactly at it keeps every
// report, one that would end one byte over it drops the oldest. And the earlier
// reports must be read whole before the file is rewritten without the oldest: a
// read that comes short (a device error part way) leaves the file with every
// report, the new one included, beyond the limit until a save that can read them
// trims it.
TEST(CrashReportFile, TheLimitHoldsToTheByteAndAShortReadDropsNothing) {
    const std::string a = Report("A", 400), b = Report("B", 400);
    const std::string folder = fixture::MakeTestFolder("crash-report-byte");
    const std::string file = folder + "reports.txt";
    const std::wstring path(file.begin(), file.end());
    const size_t both = a.size() + b.size();
    for (size_t limit : {both, both - 1}) {
        fixture::WriteFileBytes(file, a);
        EXPECT_TRUE(crash::SaveBugReport(path, b, limit, true));
        EXPECT_EQ(fixture::ReadFileBytes(file), limit == both ? a + b : b) << limit;
    }

    const std::string n = Report("N", 300);
    fixture::WriteFileBytes(file, a + b);
    {
        fixture::ApiOverride restore;
        readsBeforeError = 1;
        win::Api.ReadFile = FailingPartWay;
        EXPECT_TRUE(crash::SaveBugReport(path, n, 1000, true));
    }
    EXPECT_EQ(fixture::ReadFileBytes(file), a + b + n);
    EXPECT_EQ(crashtest::FilesIn(folder), std::vector<std::string>{"reports.txt"});
    // Readable again: the next save trims.
    EXPECT_TRUE(crash::SaveBugReport(path, a, 1000, true));
    EXPECT_EQ(fixture::ReadFileBytes(file), n + a);
}

namespace {
// The bug report file's writes, as on a full disk or with a call cancelled: the
// first wholeWrites go through (all while it is negative), every later one is
// refused, after writing half its bytes where partWay says so.
int wholeWrites = -1;
bool partWay = false;
BOOL WINAPI LimitedWrite(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    if (wholeWrites != 0) {
        if (wholeWrites > 0) --wholeWrites;
        return ::WriteFile(file, bytes, count, written, overlapped);
    }
    DWORD half = 0;
    if (partWay) ::WriteFile(file, bytes, count / 2, &half, overlapped);
    if (written != nullptr) *written = half;
    ::SetLastError(ERROR_DISK_FULL);
    return FALSE;
}
}  // namespace

// The whole report takes the place of its head, saved just before: it is written
// over the head (which it begins with) after the earlier reports, the oldest of
// which give way where the limit requires; a file that no longer ends in the head
// (a report saved after it) gets the report after that. A write refused (a full
// disk, a locked byte range) leaves the head where it was. Where the oldest give
// way, what is kept goes to a new file that takes the old one's place: a write of
// it that fails part way leaves the file with the whole report, beyond the limit
// until a later save, and no other file beside it.
TEST(CrashReportFile, TheWholeReportTakesItsHeadsPlace) {
    const std::string a = Report("A", 300), b = Report("B", 300), c = Report("C", 200);
    const std::string report = Report("N", 500);
    const std::string head = report.substr(0, report.find("line."));
    ASSERT_LT(head.size(), 100u);
    struct Case {
        const char* what;
        std::string before;
        size_t limit;
        int wholeWrites;  // refused after these, -1: none refused
        bool partWay;
        bool saved;
        std::string after;
    } cases[] = {
        {"within the limit", a + b + head, 2000, -1, false, true, a + b + report},
        {"the only report", head, 2000, -1, false, true, report},
        {"without a limit", a + head, 0, -1, false, true, a + report},
        {"the oldest gives way", a + b + head, 900, -1, false, true, b + report},
        {"a report saved after the head", a + head + c, 2000, -1, false, true, a + head + c + report},
        {"write refused", a + head, 2000, 0, false, false, a + head},
        {"write refused where the oldest would give way", a + b + head, 900, 0, false, false, a + b + head},
        {"the trimmed file refused part way", a + b + head, 900, 1, true, true, a + b + report},
    };
    const std::string folder = fixture::MakeTestFolder("crash-report-head");
    const std::string file = folder + "reports.txt";
    const std::wstring path(file.begin(), file.end());
    for (const Case& x : cases) {
        fixture::WriteFileBytes(file, x.before);
        fixture::ApiOverride restore;
        wholeWrites = x.wholeWrites;
        partWay = x.partWay;
        win::Api.WriteFile = LimitedWrite;
        EXPECT_EQ(crash::SaveBugReport(path, report, x.limit, true, head), x.saved) << x.what;
        EXPECT_EQ(fixture::ReadFileBytes(file), x.after) << x.what;
        EXPECT_EQ(crashtest::FilesIn(folder), std::vector<std::string>{"reports.txt"}) << x.what;
    }
    // The head's own save beyond the limit: with the trimmed file refused part
    // way, the head is after the earlier reports all the same.
    fixture::WriteFileBytes(file, a + b);
    fixture::ApiOverride restore;
    wholeWrites = 1;
    partWay = true;
    win::Api.WriteFile = LimitedWrite;
    EXPECT_TRUE(crash::SaveBugReport(path, head, 650, true));
    EXPECT_EQ(fixture::ReadFileBytes(file), a + b + head);
    EXPECT_EQ(crashtest::FilesIn(folder), std::vector<std::string>{"reports.txt"});
}

// The trimmed file is made beside the bug report file and renamed over it.
// Whatever has that name already (left by a process that ended half way, or put
// there by someone else) is removed as it is where that is safe, and never
// written through: a link that Wine follows is left alone (Windows opens it as
// itself and removes it) and the next name is used. A bug report file that
// someone holds open cannot be replaced and keeps every report.
TEST(CrashReportFile, TheTrimmedFileTakesTheOldOnesPlaceInOneStep) {
    const std::string a = Report("A", 300), b = Report("B", 300), n = Report("N", 300);
    const std::string folder = fixture::MakeTestFolder("crash-report-trim");
    const std::string elsewhere = fixture::MakeTestFolder("crash-report-trim-elsewhere");
    const std::string file = folder + "reports.txt";
    const std::string beside = file + ".new";
    const std::wstring path(file.begin(), file.end());
    const std::string precious = Report("P", 100);
    fixture::WriteFileBytes(elsewhere + "kept.txt", precious);

    fixture::WriteFileBytes(file, a + b);
    fixture::WriteFileBytes(beside, "left over");
    EXPECT_TRUE(crash::SaveBugReport(path, n, 700, true));
    EXPECT_EQ(fixture::ReadFileBytes(file), b + n);
    EXPECT_EQ(crashtest::FilesIn(folder), std::vector<std::string>{"reports.txt"});

    fixture::WriteFileBytes(file, a + b);
    fixture::RemoveLink(beside);
    ASSERT_TRUE(fixture::MakeSymbolicLink(elsewhere + "kept.txt", beside, false));
    EXPECT_TRUE(crash::SaveBugReport(path, n, 700, true));
    EXPECT_EQ(fixture::ReadFileBytes(file), b + n);
    std::vector<std::string> left = crashtest::FilesIn(folder);
    left.erase(std::remove(left.begin(), left.end(), "reports.txt.new"), left.end());  // the link, under Wine
    EXPECT_EQ(left, std::vector<std::string>{"reports.txt"});
    EXPECT_EQ(fixture::ReadFileBytes(elsewhere + "kept.txt"), precious);
    fixture::RemoveLink(beside);

    // A reader (an upload, an editor) that shares writing keeps the file in place.
    fixture::WriteFileBytes(file, a + b);
    win::UniqueKernelHandle reader(::CreateFileA(file.c_str(), GENERIC_READ,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader.valid());
    EXPECT_TRUE(crash::SaveBugReport(path, n, 700, true));
    reader.reset();
    EXPECT_EQ(fixture::ReadFileBytes(file), a + b + n);
    EXPECT_EQ(crashtest::FilesIn(folder), std::vector<std::string>{"reports.txt"});
    // The next save trims.
    EXPECT_TRUE(crash::SaveBugReport(path, a, 700, true));
    EXPECT_EQ(fixture::ReadFileBytes(file), n + a);

    // Without appending, a report replaces the file's content the same way: a
    // write refused part way leaves the file as it was.
    EXPECT_TRUE(crash::SaveBugReport(path, b, 700, false));
    EXPECT_EQ(fixture::ReadFileBytes(file), b);
    fixture::ApiOverride restore;
    wholeWrites = 0;
    partWay = true;
    win::Api.WriteFile = LimitedWrite;
    EXPECT_FALSE(crash::SaveBugReport(path, a, 700, false));
    EXPECT_EQ(fixture::ReadFileBytes(file), b);
    EXPECT_EQ(crashtest::FilesIn(folder), std::vector<std::string>{"reports.txt"});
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

// What the send assistant adds: its three fields after the additional fields,
// the user's lines at the head of the report sent (the bug report file goes as
// saved), and the screenshot as a PNG file part.
TEST(CrashUpload, AssistantDetailsGoInFieldsAtTheReportsHeadAndAsScreenshot) {
    crash::ModuleSettingsRecord s = crash::CompiledSettings();
    s.AddFields = {{L"tpl", L"eureka"}, {L"product", L"P 1.0.0"}};
    s.BugRepFile = L"C:\\data\\prog.exe.bugreport.txt";
    const std::string report = std::string(crash::ReportStartLine) + "\r\nexception code     : 0xC0000005\r\n\r\n";
    crash::SendDetails details;
    details.name = "Ada\r\nX-Evil: 1";
    details.email = "ada@plant.example";
    details.situation = "first line\r\n===== bug report =====\rthird\n\r\n";
    details.screenshotPng = std::string("\x89PNG\r\n\x1A\n\0\0", 10);
    std::vector<crash::FormPart> parts = crash::BugReportForm(s, report, "the file", details);
    ASSERT_EQ(parts.size(), 8u);
    EXPECT_EQ(parts[2].name + "=" + parts[2].value, "name=Ada\r\nX-Evil: 1");
    EXPECT_EQ(parts[3].name + "=" + parts[3].value, "email=ada@plant.example");
    EXPECT_EQ(parts[4].name + "=" + parts[4].value, "situation=" + details.situation);
    EXPECT_EQ(parts[5].fileName, "bugreport.txt");
    EXPECT_EQ(parts[5].value, std::string(crash::ReportStartLine) +
                                  "\r\n"
                                  "user name          : Ada\\r\\nX-Evil: 1\r\n"
                                  "user e-mail        : ada@plant.example\r\n"
                                  "situation          : first line\r\n"
                                  "                     ===== bug report =====\r\n"
                                  "                     third\r\n"
                                  "exception code     : 0xC0000005\r\n\r\n");
    EXPECT_EQ(parts[6].value, "the file");
    EXPECT_EQ(parts[7].name, "screenshot");
    EXPECT_EQ(parts[7].fileName, "screenshot.png");
    EXPECT_EQ(parts[7].value, details.screenshotPng);
    const std::string body = crash::MultipartBody(parts, "b");
    EXPECT_NE(body.find("filename=\"screenshot.png\"\r\nContent-Type: image/png\r\n\r\n"), std::string::npos);
    EXPECT_NE(body.find("filename=\"bugreport.txt\"\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    // Without details (automatic sending) the report goes as it is.
    EXPECT_EQ(crash::ReportWithSendDetails(report, crash::SendDetails()), report);
    details.screenshotPng.clear();
    EXPECT_EQ(crash::BugReportForm(s, report, "the file", details).size(), 7u);
}
