// Sending a bug report: an HTTP POST of a multipart form to HttpServer.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "crash/module_settings.h"

namespace crash {

// How long a process that is about to end waits for an upload in progress.
constexpr DWORD SendWaitMs = 60000;

// The most one upload may take, from the name look-up to the server's answer; a
// server that answers slowly or not at all cannot hold it longer.
constexpr DWORD UploadDeadlineMs = 30000;

struct HttpAddress {
    std::string host;
    int port = 80;
    std::string path = "/";
};

// Splits "http://host[:port][/path]" ("http://" may be left out); defaultPort
// stands in for a missing port. Other schemes, an empty host or a bad port are
// refused: the reporter speaks plain HTTP only.
bool ParseHttpAddress(const std::wstring& address, int defaultPort, HttpAddress& result);

// One part of a multipart/form-data body: a plain form field, or a file part
// when fileName is set.
struct FormPart {
    std::string name;
    std::string value;
    std::string fileName;
};

// The form of a report: every additional field in order, then the report as a
// file named BugRepSendAs, then the bug report file (when attached and not empty)
// under its own file name.
std::vector<FormPart> BugReportForm(const ModuleSettingsRecord& settings, const std::string& report,
                                    const std::string& bugReportFile);

// A boundary that occurs in none of the parts.
std::string ChooseBoundary(const std::vector<FormPart>& parts, unsigned seed);

// The body of a multipart/form-data request with that boundary.
std::string MultipartBody(const std::vector<FormPart>& parts, const std::string& boundary);

// Posts the parts to the address; true when the server answered with a 2xx
// status within deadlineMs, which covers the name look-up, the connection, the
// request and the answer together.
bool PostMultipartForm(const HttpAddress& address, const std::vector<FormPart>& parts,
                       DWORD deadlineMs = UploadDeadlineMs);

// Sends the report as the settings say (HTTP upload only) and, after a
// successful send, deletes the bug report file when DelBugRepFile is set and the
// file is still as it was read for the upload.
bool SendBugReport(const ModuleSettingsRecord& settings, const std::string& report);

// Runs SendBugReport on a thread of its own. When it is done and notifyWindow is
// set, notifyMessage is posted there with wParam 1 after success, 0 after a
// failure. Returns the thread's handle for the caller to close (null when the
// thread could not start).
HANDLE StartBackgroundSend(const ModuleSettingsRecord& settings, const std::string& report, HWND notifyWindow,
                           UINT notifyMessage);

}  // namespace crash
