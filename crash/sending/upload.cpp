/*
 * Turns a bug report into a multipart form and posts it over plain HTTP with Winsock, within one
 * time limit. SendBugReport drives the path: it parses the address, reads the bug report file, has
 * BugReportForm build the parts and hands them to PostMultipartForm, which connects, sends and
 * reads the status line. A single Deadline, started before the name look-up, is passed down to
 * each wait. StartBackgroundSend runs the same path on a thread that owns copies of its input.
 * Failures come back as false or an invalid socket.
 */
#include "crash/sending/upload.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "crash/common/text.h"
#include "crash/common/report_file.h"
#include "win/api.h"
#include "win/handle.h"
#include "win/thread_name.h"

namespace crash {

bool ParseHttpAddress(const std::wstring& address, int defaultPort, HttpAddress& result) {
    std::string text = WideToUtf8(address);
    const std::string scheme = "http://";
    if (text.size() >= scheme.size() && _strnicmp(text.c_str(), scheme.c_str(), scheme.size()) == 0) {
        text.erase(0, scheme.size());
    } else if (text.find("://") != std::string::npos) {
        return false;
    }
    size_t slash = text.find('/');
    std::string authority = text.substr(0, slash);
    result.path = slash == std::string::npos ? "/" : text.substr(slash);
    result.port = defaultPort;
    // An IPv6 literal stands in brackets; a colon after the host gives the port.
    size_t hostEnd = authority.size();
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        result.host = authority.substr(1, close - 1);
        // Just past the bracket, where only a colon or the end of the authority may follow;
        // "[::1]80" is refused below.
        hostEnd = close + 1;
    } else {
        hostEnd = authority.find(':');
        if (hostEnd == std::string::npos) hostEnd = authority.size();
        result.host = authority.substr(0, hostEnd);
    }
    if (hostEnd < authority.size()) {
        if (authority[hostEnd] != ':' || hostEnd + 1 == authority.size()) return false;
        const std::string digits = authority.substr(hostEnd + 1);
        // At most five digits, and nothing but digits, so std::stoi can neither throw nor
        // overflow. A value such as 70000 passes here and is refused by the range check below,
        // which also covers defaultPort.
        if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        result.port = std::stoi(digits);
    }
    if (result.host.empty() || result.port <= 0 || result.port > 65535) return false;
    // The path goes on the request line as it stands: nothing may end that line.
    return result.path.find_first_of("\r\n ") == std::string::npos;
}

// Builds the user's lines first and then splices them in after the report's first CR LF. The
// situation "a\r\nb\n" loses its last line end, gives "a" on the head line and then "b" behind 21
// spaces. An empty situation still gets its head line.
std::string ReportWithSendDetails(const std::string& report, const SendDetails& details) {
    if (details.email.empty()) return report;
    std::string lines = HeadLine("user name", details.name) + HeadLine("user e-mail", details.email);
    // CR LF, a lone CR or a lone LF each end a line of the situation; line ends
    // after its last line are dropped.
    std::string text = details.situation;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    for (size_t at = 0;;) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        lines += at == 0 ? HeadLine("situation", line) : std::string(21, ' ') + line + "\r\n";
        if (end == text.size()) break;
        // CR LF is stepped over as one line end, otherwise it would add an empty line. at is at
        // least 1 from here on, which is why at == 0 marks the first line alone.
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    const size_t firstLineEnd = report.find("\r\n");
    // A report without any CR LF has no first line to stand after, so the lines go in front of it.
    if (firstLineEnd == std::string::npos) return lines + report;
    return report.substr(0, firstLineEnd + 2) + lines + report.substr(firstLineEnd + 2);
}

std::vector<FormPart> BugReportForm(const ModuleSettingsRecord& settings, const std::string& report,
                                    const std::string& bugReportFile, const SendDetails& details, bool* complete) {
    bool converted = true;
    // A text that was not empty but comes back empty counts as a failed conversion. The flag never
    // returns to true, while an empty name in the settings is no failure.
    const auto name = [&converted](const std::wstring& text) {
        std::string utf8 = WideToUtf8(text);
        converted = converted && (text.empty() || !utf8.empty());
        return utf8;
    };
    std::vector<FormPart> parts;
    for (const AdditionalField& field : settings.AddFields) parts.push_back({name(field.name), WideToUtf8(field.value), ""});
    if (!details.email.empty()) {
        parts.push_back({NameField, details.name, ""});
        parts.push_back({EmailField, details.email, ""});
        parts.push_back({SituationField, details.situation, ""});
    }
    if (settings.AttachBugRep) {
        parts.push_back({"bugreport", ReportWithSendDetails(report, details), name(settings.BugRepSendAs)});
    }
    if (settings.AttachBugRepFile && !bugReportFile.empty()) {
        std::string file = name(settings.BugRepFile);
        // Only the last component goes to the server: "C:\logs\bug.txt" is sent as "bug.txt". The
        // colon covers a drive-relative name such as "C:bug.txt".
        size_t cut = file.find_last_of("\\/:");
        parts.push_back({"bugreportfile", bugReportFile, cut == std::string::npos ? file : file.substr(cut + 1)});
    }
    if (!details.screenshotPng.empty()) {
        parts.push_back({ScreenshotPart, details.screenshotPng, name(settings.ScrShotSendAs), "image/png"});
    }
    if (complete != nullptr) *complete = converted;
    return parts;
}

namespace {

// Winsock counts its start-ups per process, so each successful WSAStartup needs exactly one
// WSACleanup; a failed one must have none.
struct WinsockSession {
    bool started;
    WinsockSession() {
        WSADATA data;
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession() {
        if (started) ::WSACleanup();
    }
};

struct Socket {
    SOCKET value = INVALID_SOCKET;
    ~Socket() {
        if (value != INVALID_SOCKET) ::closesocket(value);
    }
};

// One time limit for the whole upload: every wait takes what is left of it.
class Deadline {
public:
    explicit Deadline(DWORD ms) : start_(::GetTickCount()), ms_(ms) {}
    DWORD left() const {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 512 ms.
        DWORD spent = ::GetTickCount() - start_;
        return spent >= ms_ ? 0 : ms_ - spent;
    }

private:
    DWORD start_;
    DWORD ms_;
};

// The name look-up runs on a thread of its own, since getaddrinfo has no time
// limit: when the deadline comes first the upload gives up and the thread, which
// holds its own Winsock reference and its half of the job, finishes alone.
struct NameLookup {
    // One share for LookUpAddress and one for the thread; whichever releases last frees the job.
    std::atomic<int> owners{2};
    std::string host;
    std::string port;
    addrinfo* found = nullptr;
    // Stands as the answer when Winsock does not start on the look-up thread.
    int result = EAI_FAIL;
};

void Release(NameLookup* lookup) {
    if (--lookup->owners > 0) return;
    if (lookup->found != nullptr) ::freeaddrinfo(lookup->found);
    delete lookup;
}

DWORD WINAPI LookUpName(LPVOID parameter) {
    win::NameThisThread(NameLookupThreadName);
    auto* lookup = static_cast<NameLookup*>(parameter);
    WinsockSession session;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (session.started) lookup->result = win::Api.getaddrinfo(lookup->host.c_str(), lookup->port.c_str(), &hints, &lookup->found);
    // The result must be written before this, since the job may be gone afterwards. session is
    // still alive here, so freeaddrinfo runs before this thread's WSACleanup.
    Release(lookup);
    return 0;
}

using AddressList = std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)>;

AddressList LookUpAddress(const HttpAddress& address, const Deadline& deadline) {
    AddressList list(nullptr, ::freeaddrinfo);
    auto* lookup = new NameLookup;
    lookup->host = address.host;
    lookup->port = std::to_string(address.port);
    win::UniqueKernelHandle thread(::CreateThread(nullptr, 0, LookUpName, lookup, 0, nullptr));
    if (!thread) {
        // Without a thread there is no second owner: Release would leave the count at 1 and the
        // job would leak.
        delete lookup;
        return list;
    }
    // The result is read only once the thread has ended; after a timeout the thread may still be
    // writing it.
    if (::WaitForSingleObject(thread.get(), deadline.left()) == WAIT_OBJECT_0 && lookup->result == 0) {
        list.reset(lookup->found);
        // The list now belongs to the caller, and clearing the pointer keeps Release from freeing
        // it a second time.
        lookup->found = nullptr;
    }
    Release(lookup);
    return list;
}

// Waits until the socket can be written (or read), until the deadline at most.
bool WaitUntilReady(SOCKET s, bool forWriting, const Deadline& deadline) {
    const DWORD left = deadline.left();
    if (left == 0) return false;
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);  // a refused connection is reported here
    // Splits the milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    timeval wait = {static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
    int count = ::select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed, &wait);
    return count > 0 && FD_ISSET(s, &ready) && !FD_ISSET(s, &failed);
}

// The sockets do not block: every wait goes through WaitUntilReady.
SOCKET Connect(const HttpAddress& address, Socket& socketHolder, const Deadline& deadline) {
    AddressList list = LookUpAddress(address, deadline);
    for (addrinfo* at = list.get(); at != nullptr; at = at->ai_next) {
        SOCKET s = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        u_long nonBlocking = 1;
        bool connected = ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0 &&
                         (::connect(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) == 0 ||
                          (::WSAGetLastError() == WSAEWOULDBLOCK && WaitUntilReady(s, true, deadline)));
        if (connected) {
            socketHolder.value = s;
            return s;
        }
        ::closesocket(s);
    }
    return INVALID_SOCKET;
}

// send may take fewer bytes than offered, so done advances by what it reports. With every chunk
// taken whole, 150000 bytes go out as 65536, 65536 and 18928.
bool SendAll(SOCKET s, const std::string& bytes, const Deadline& deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (!WaitUntilReady(s, true, deadline)) return false;
        int chunk = static_cast<int>(bytes.size() - done > 65536 ? 65536 : bytes.size() - done);
        int sent = ::send(s, bytes.data() + done, chunk, 0);
        if (sent == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

bool PostMultipartForm(const HttpAddress& address, const std::vector<FormPart>& parts, DWORD deadlineMs) {
    const Deadline deadline(deadlineMs);
    WinsockSession session;
    if (!session.started) return false;
    // Declared after session and so destroyed before it: the socket is closed while Winsock is
    // still started.
    Socket holder;
    SOCKET s = Connect(address, holder, deadline);
    if (s == INVALID_SOCKET) return false;

    const std::string boundary = ChooseBoundary(parts, ::GetTickCount());
    const std::string body = MultipartBody(parts, boundary);
    // Puts back the brackets that ParseHttpAddress removed, or the colons of an IPv6 host would
    // run into the port.
    std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    if (address.port != 80) host += ":" + std::to_string(address.port);
    std::string request = "POST " + address.path + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    // Counts the bytes of the finished body, closing boundary included, so the body must be built
    // before the header.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n";
    if (!SendAll(s, request, deadline) || !SendAll(s, body, deadline)) return false;

    // Only the status line matters: "HTTP/1.x 2xx ...".
    std::string answer;
    char buffer[1024];
    // The size limit ends the loop for a server that never sends a line end.
    while (answer.find("\r\n") == std::string::npos && answer.size() < 8192) {
        if (!WaitUntilReady(s, false, deadline)) break;
        int got = ::recv(s, buffer, sizeof buffer, 0);
        if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    // A status line cut off by the deadline is no answer.
    if (answer.find("\r\n") == std::string::npos) return false;
    // In "HTTP/1.1 204 No Content" the blank is at 8 and the digit at 9 decides. A redirect counts
    // as a failure, as it is not followed.
    size_t blank = answer.find(' ');
    return answer.compare(0, 5, "HTTP/") == 0 && blank != std::string::npos && blank + 1 < answer.size() &&
           answer[blank + 1] == '2';
}

bool SendBugReport(const ModuleSettingsRecord& settings, const std::string& report, const SendDetails& details) {
    // Plain HTTP is the only channel this reporter has; an encrypted upload was
    // not asked for and is not attempted.
    if (!settings.UploadViaHttp || settings.HttpSsl) return false;
    HttpAddress address;
    if (!ParseHttpAddress(settings.HttpServer, settings.HttpPort, address)) return false;
    // Read once, up to its size limit: what is attached is also what may be deleted.
    const BugReportFileRead file = settings.AttachBugRepFile || settings.DelBugRepFile
                                       ? ReadBugReportFile(settings.BugRepFile, settings.BugRepFileSize)
                                       : BugReportFileRead();
    const std::string attached = settings.AttachBugRepFile ? file.content : std::string();
    // A form whose names could not all be made is no report sent.
    bool complete = false;
    const std::vector<FormPart> form = BugReportForm(settings, report, attached, details, &complete);
    // Nothing is posted when a name is missing, and the file is deleted only after this line has
    // succeeded.
    if (!complete || !PostMultipartForm(address, form)) return false;
    if (settings.DelBugRepFile) DeleteBugReportFileIfUnchanged(settings.BugRepFile, file);
    return true;
}

namespace {

// Holds copies, so the caller's settings and report need not outlive the call. StartBackgroundSend
// fills the members by position: their order matters.
struct SendJob {
    ModuleSettingsRecord settings;
    std::string report;
    HWND notifyWindow;
    UINT notifyMessage;
    SendDetails details;
};

DWORD WINAPI SendMain(LPVOID parameter) {
    win::NameThisThread(UploadThreadName);
    std::unique_ptr<SendJob> job(static_cast<SendJob*>(parameter));
    bool sent = SendBugReport(job->settings, job->report, job->details);
    // Posted before the thread ends, so a receiver may find the handle not yet signalled.
    if (job->notifyWindow != nullptr) win::Api.PostMessageW(job->notifyWindow, job->notifyMessage, sent ? 1 : 0, 0);
    return sent ? 1 : 0;
}

}  // namespace

HANDLE StartBackgroundSend(const ModuleSettingsRecord& settings, const std::string& report, HWND notifyWindow,
                           UINT notifyMessage, const SendDetails& details) {
    auto* job = new SendJob{settings, report, notifyWindow, notifyMessage, details};
    HANDLE thread = ::CreateThread(nullptr, 0, SendMain, job, 0, nullptr);
    // SendMain takes ownership of the job only if it runs.
    if (thread == nullptr) delete job;
    return thread;
}

// A thread still running reports STILL_ACTIVE (259), which reads as not sent, so wait for its end
// first.
bool SentByThread(HANDLE thread) {
    DWORD code = 0;
    return ::GetExitCodeThread(thread, &code) && code == 1;
}

}  // namespace crash
