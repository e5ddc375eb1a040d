// Sending a bug report: an HTTP POST of a multipart form to HttpServer.
#pragma once
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "crash/common/module_settings.h"
#include "crash/sending/multipart.h"

namespace crash {

// How long a process that is about to end waits for an upload in progress.
constexpr DWORD SendWaitMs = 60000;

// The most one upload may take, from the name look-up to the server's answer; a
// server that answers slowly or not at all cannot hold it longer.
constexpr DWORD UploadDeadlineMs = 30000;

// The names of the threads of an upload: the one that sends, and the one that
// looks up the server's name (which Winsock cannot cut short).
constexpr const wchar_t* UploadThreadName = L"crash report upload";
constexpr const wchar_t* NameLookupThreadName = L"crash report name look-up";

struct HttpAddress {
    std::string host;
    int port = 80;
    std::string path = "/";
};

// Splits "http://host[:port][/path]" ("http://" may be left out); defaultPort
// stands in for a missing port. Other schemes, an empty host or a bad port are
// refused: the reporter speaks plain HTTP only.
bool ParseHttpAddress(const std::wstring& address, int defaultPort, HttpAddress& result);

// What the user gave in the send assistant, as UTF-8. Automatic sending has no
// user: an empty e-mail address (which the assistant never lets through) means
// no details at all.
struct SendDetails {
    std::string name;           // may be empty
    std::string email;
    std::string situation;      // several lines
    std::string screenshotPng;  // empty: no screenshot attached
};

// The form fields of the details, in this order.
constexpr const char* NameField = "name";
constexpr const char* EmailField = "email";
constexpr const char* SituationField = "situation";
constexpr const char* ScreenshotPart = "screenshot";

// The report as it is sent: with details, the user's lines stand right after its
// first line, in the report's "name : value" form; each further line of the
// situation is indented to the value column, so that no line of the user's can
// pass for a line of the report's own.
std::string ReportWithSendDetails(const std::string& report, const SendDetails& details);

// The form of a report: every additional field in order, the details' three
// fields, then the report (with the details' lines) as a file named
// BugRepSendAs, the bug report file (when attached and not empty) under its own
// file name, and the screenshot as ScrShotSendAs. complete, when given, is false
// when a field's name or a file's name could not be converted (that part would
// reach the server nameless, where no one looks for it).
std::vector<FormPart> BugReportForm(const ModuleSettingsRecord& settings, const std::string& report,
                                    const std::string& bugReportFile, const SendDetails& details = SendDetails(),
                                    bool* complete = nullptr);

// Posts the parts to the address; true when the server answered with a 2xx
// status within deadlineMs, which covers the name look-up, the connection, the
// request and the answer together.
bool PostMultipartForm(const HttpAddress& address, const std::vector<FormPart>& parts,
                       DWORD deadlineMs = UploadDeadlineMs);

// Sends the report as the settings say (HTTP upload only) and, after a
// successful send, deletes the bug report file when DelBugRepFile is set and the
// file is still as it was read for the upload.
bool SendBugReport(const ModuleSettingsRecord& settings, const std::string& report,
                   const SendDetails& details = SendDetails());

// Runs SendBugReport on a thread of its own. When it is done and notifyWindow is
// set, notifyMessage is posted there with wParam 1 after success, 0 after a
// failure; the thread's exit code says the same (SentByThread), for a caller
// whose message was refused. Returns the thread's handle for the caller to close
// (null when the thread could not start).
HANDLE StartBackgroundSend(const ModuleSettingsRecord& settings, const std::string& report, HWND notifyWindow,
                           UINT notifyMessage, const SendDetails& details = SendDetails());

// Whether the ended send thread sent the report.
bool SentByThread(HANDLE thread);

}  // namespace crash
