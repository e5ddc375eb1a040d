/*
 * Finds and drives the crash window and the send assistant of this or another process, reads
 * values out of a report's text, and receives one HTTP request on the loopback address. Windows
 * are found by class and owning process, polled every 20 ms until a time limit. Clicks and keys
 * are posted, so those calls return before the window has reacted, and a wait function has to
 * follow before a test looks at the result. The report readers work on the content passed in and
 * expect CRLF line ends. The HTTP server does its work on a thread of its own and hands the
 * request over through that thread's end; ParseMultipartRequest then takes it apart.
 */
#include "crash_support.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

#include "crash/window/crash_window.h"
#include "crash/common/report_file.h"
#include "crash/window/send_assistant.h"

namespace crashtest {

// Gives 0xFFFFFFFF when the thread could not be created. After a timeout the thread is left
// running and only its handle is closed.
DWORD RunOnWorker(LPTHREAD_START_ROUTINE fn, DWORD timeoutMs) {
    HANDLE thread = ::CreateThread(nullptr, 0, fn, nullptr, 0, nullptr);
    if (thread == nullptr) return 0xFFFFFFFF;
    // Preset, so that a timeout reports STILL_ACTIVE without a further query.
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0) ::GetExitCodeThread(thread, &code);
    ::CloseHandle(thread);
    return code;
}

HWND WaitForCrashWindow(DWORD processId, DWORD timeoutMs) {
    if (processId == 0) processId = ::GetCurrentProcessId();
    const DWORD start = ::GetTickCount();
    // The body runs before the time is checked, so even a timeout of 0 looks once.
    do {
        // Several processes may show a window of this class at the same time, so the walk goes on
        // past windows of other owners.
        for (HWND window = ::FindWindowExW(nullptr, nullptr, crash::CrashWindowClass, nullptr); window != nullptr;
             window = ::FindWindowExW(nullptr, window, crash::CrashWindowClass, nullptr)) {
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            // Shown only once its controls are in place.
            if (owner == processId && ::IsWindowVisible(window)) return window;
        }
        ::Sleep(20);
    } while (::GetTickCount() - start < timeoutMs);
    return nullptr;
}

std::wstring ControlText(HWND window, int id) {
    HWND control = ::GetDlgItem(window, id);
    if (control == nullptr) return L"(no control)";
    // WM_GETTEXT reaches controls of other processes too.
    LRESULT length = ::SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
    // One character more than the text, because WM_GETTEXT also writes a terminating null and its
    // size counts it. For "OK" the length is 2, the buffer 3, and the answer 2, to which the text
    // is then cut.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    LRESULT got = ::SendMessageW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]));
    text.resize(static_cast<size_t>(got));
    return text;
}

void PressButton(HWND window, int id) {
    ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(window, id)));
}

HWND FocusedControl(HWND window) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    // GetFocus would see only the calling thread's own queue; this call also reads the queue of
    // another thread or process.
    if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
    return info.hwndFocus;
}

bool WaitForFocus(HWND window, int id, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    do {
        if (FocusedControl(window) == ::GetDlgItem(window, id)) return true;
        ::Sleep(20);
    } while (::GetTickCount() - start < timeoutMs);
    return false;
}

bool WaitForControlText(HWND window, int id, const std::wstring& text, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    do {
        if (ControlText(window, id) == text) return true;
        ::Sleep(20);
    } while (::GetTickCount() - start < timeoutMs);
    return false;
}

namespace {
// Polls done every 20 ms until it holds, up to timeoutMs.
template <typename Condition>
bool WaitUntil(Condition done, DWORD timeoutMs) {
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 0x20, which is 32 ms.
    const DWORD start = ::GetTickCount();
    do {
        if (done()) return true;
        ::Sleep(20);
    } while (::GetTickCount() - start < timeoutMs);
    return false;
}
}  // namespace

HWND WaitForSendAssistant(DWORD timeoutMs, DWORD processId) {
    if (processId == 0) processId = ::GetCurrentProcessId();
    HWND found = nullptr;
    WaitUntil(
        [&] {
            for (HWND window = ::FindWindowExW(nullptr, nullptr, crash::SendAssistantClass, nullptr); window != nullptr;
                 window = ::FindWindowExW(nullptr, window, crash::SendAssistantClass, nullptr)) {
                DWORD owner = 0;
                ::GetWindowThreadProcessId(window, &owner);
                // The walk does not stop at a match, so with several visible assistants the last
                // one enumerated is returned.
                if (owner == processId && ::IsWindowVisible(window)) found = window;
            }
            return found != nullptr;
        },
        timeoutMs);
    return found;
}

bool WaitForWindowGone(HWND window, DWORD timeoutMs) {
    return WaitUntil([&] { return !::IsWindow(window); }, timeoutMs);
}

void TypeInto(HWND window, int id, const std::wstring& text) {
    HWND control = ::GetDlgItem(window, id);
    // Posted messages keep their order, so the characters arrive as typed. WM_CHAR is posted
    // directly, so no key-down message goes with it.
    for (wchar_t c : text) ::PostMessageW(control, WM_CHAR, c, 1);
}

void PressKey(HWND window, int id, UINT key) {
    HWND control = ::GetDlgItem(window, id);
    // Repeat count 1 and the key's scan code, from which TranslateMessage makes
    // the character of a key that has one (Enter: a carriage return).
    const LPARAM scan = static_cast<LPARAM>(::MapVirtualKeyW(key, MAPVK_VK_TO_VSC)) << 16;
    ::PostMessageW(control, WM_KEYDOWN, key, scan | 1);
    ::PostMessageW(control, WM_KEYUP, key, scan | 0xC0000001);
}

bool WaitForEnabled(HWND window, int id, bool enabled, DWORD timeoutMs) {
    // IsWindowEnabled promises only nonzero for true, so it is reduced to a bool before the
    // comparison.
    return WaitUntil([&] { return (::IsWindowEnabled(::GetDlgItem(window, id)) != FALSE) == enabled; }, timeoutMs);
}

bool WaitForVisible(HWND window, int id, DWORD timeoutMs) {
    // IsWindowVisible also needs every parent to be visible, so a control of a hidden window does
    // not count.
    return WaitUntil([&] { return ::IsWindowVisible(::GetDlgItem(window, id)) != FALSE; }, timeoutMs);
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found = {};
    // The pattern is made by plain joining, which is why the folder has to end in a backslash. The
    // names come back without the folder.
    HANDLE search = ::FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(found.cFileName);
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return names;
}

size_t CountReports(const std::string& content) {
    size_t count = 0;
    const std::string marker = crash::ReportStartLine;
    for (size_t at = content.find(marker); at != std::string::npos; at = content.find(marker, at + 1)) {
        // The marker counts only as a whole line: at the start of the content or after a line
        // feed, and followed by CRLF. The same text inside a longer line is passed over.
        if ((at == 0 || content[at - 1] == '\n') && content.compare(at + marker.size(), 2, "\r\n") == 0) ++count;
    }
    return count;
}

std::string ReportPointer(ULONG_PTR address) {
    char text[32];
    // The width is two digits per pointer byte, so 0x401000 becomes 00401000 in a 32-bit build and
    // 0000000000401000 in a 64-bit one.
    std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                  static_cast<unsigned long long>(address));
    return text;
}

std::vector<std::string> CallStackLines(const std::string& content, const std::string& heading) {
    std::vector<std::string> lines;
    size_t at = content.find(heading);
    if (at == std::string::npos) return lines;
    // A blank line ends a thread's section. In a last section without one this is npos, which no
    // position exceeds, so the check below still lets its stack through.
    const size_t sectionEnd = content.find("\r\n\r\n", at);
    at = content.find("\r\ncall stack:\r\n", at);
    // Without the second test, a thread that has no call stack would be given the stack of a later
    // section.
    if (at == std::string::npos || at > sectionEnd) return lines;
    at += std::strlen("\r\ncall stack:\r\n");
    // Stack lines are indented by two spaces; the first line without that indent ends the stack.
    while (content.compare(at, 2, "  ") == 0) {
        const size_t end = content.find("\r\n", at);
        if (end == std::string::npos) break;
        lines.push_back(content.substr(at + 2, end - at - 2));
        at = end + 2;
    }
    return lines;
}

size_t FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
}

std::string HeadValue(const std::string& content, const std::string& name) {
    std::string padded = name;
    // Names are padded to 19 characters before the colon, so a name of 10 gets 9 spaces; a longer
    // one stays as it is. The line feed in front ties the match to a line's start.
    if (padded.size() < 19) padded.append(19 - padded.size(), ' ');
    const std::string start = "\n" + padded + ": ";
    size_t at = content.find(start);
    if (at == std::string::npos) return "(missing)";
    at += start.size();
    // When no line end follows, npos - at is still at least as long as the rest, so the value runs
    // to the end of the content.
    return content.substr(at, content.find("\r\n", at) - at);
}

namespace {
// The first match counts, and name=" is also the tail of filename=", so a part's name has to stand
// before its file name. A missing parameter gives an empty string.
std::string HeaderParameter(const std::string& head, const std::string& parameter) {
    const std::string key = parameter + "=\"";
    size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    return head.substr(at, head.find('"', at) - at);
}
}  // namespace

std::vector<ReceivedPart> ParseMultipartRequest(const std::string& request) {
    std::vector<ReceivedPart> parts;
    size_t headEnd = request.find("\r\n\r\n");
    const std::string key = "multipart/form-data; boundary=";
    size_t at = request.find(key);
    // The boundary has to be declared in the head; the same words inside the body do not make a
    // request multipart.
    if (headEnd == std::string::npos || at == std::string::npos || at > headEnd) return parts;
    at += key.size();
    const std::string boundary = "--" + request.substr(at, request.find("\r\n", at) - at);
    const std::string body = request.substr(headEnd + 4);
    size_t part = body.find(boundary);
    // The delimiter followed by two more hyphens closes the body and ends the loop.
    while (part != std::string::npos && body.compare(part + boundary.size(), 2, "--") != 0) {
        size_t partHead = part + boundary.size() + 2;
        size_t partHeadEnd = body.find("\r\n\r\n", partHead);
        // The CRLF before a delimiter belongs to the delimiter, not to the value. With boundary
        // abc and the body "--abc", CRLF, "HEAD", two CRLFs, "hi", CRLF, "--abc--", partHead is 7,
        // partHeadEnd 11 and next 17; the value is the 17 - 11 - 4 = 2 characters from 15, and the
        // next delimiter starts at 19.
        size_t next = body.find("\r\n" + boundary, partHeadEnd);
        if (partHeadEnd == std::string::npos || next == std::string::npos) break;
        const std::string head = body.substr(partHead, partHeadEnd - partHead);
        parts.push_back({HeaderParameter(head, "name"), HeaderParameter(head, "filename"),
                         body.substr(partHeadEnd + 4, next - partHeadEnd - 4)});
        part = next + 2;
    }
    return parts;
}

unsigned long long BindToFreeLoopbackPort(int* port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0, which asks the system to choose one; getsockname below reads back which.
    // The caller owns the socket and has to close it.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return s;
}

LoopbackHttpServer::LoopbackHttpServer() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = static_cast<SOCKET>(BindToFreeLoopbackPort(&port_));
    ::listen(s, 1);
    // Set before the thread starts, because Serve reads it at once. The socket already listens by
    // then, so a client can connect as soon as the constructor returns, even before accept is
    // reached.
    listener_ = s;
    thread_ = ::CreateThread(nullptr, 0, Serve, this, 0, nullptr);
}

// Closing the listener makes a pending accept fail, so a server that nobody contacted ends its
// thread too. The wait comes before the members go away, since Serve still uses them.
LoopbackHttpServer::~LoopbackHttpServer() {
    ::closesocket(static_cast<SOCKET>(listener_));
    if (thread_ != nullptr) {
        ::WaitForSingleObject(thread_, 10000);
        ::CloseHandle(thread_);
    }
    ::WSACleanup();
}

std::string ReceiveHttpRequest(unsigned long long socket) {
    std::string request;
    char buffer[65536];
    for (;;) {
        size_t headEnd = request.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            size_t at = request.find("Content-Length: ");
            // Only a Content-Length within the head counts, spelled exactly so; without one the
            // request is complete at the head's end. With headEnd at 100 and a length of 20, it is
            // complete at 124 bytes.
            size_t length = at != std::string::npos && at < headEnd ? std::stoul(request.substr(at + 16)) : 0;
            if (request.size() >= headEnd + 4 + length) return request;
        }
        int got = ::recv(static_cast<SOCKET>(socket), buffer, sizeof buffer, 0);
        // 0 means the peer has finished sending, a negative value an error; either way what has
        // arrived so far is returned.
        if (got <= 0) return request;
        request.append(buffer, static_cast<size_t>(got));
    }
}

DWORD WINAPI LoopbackHttpServer::Serve(LPVOID self) {
    auto* server = static_cast<LoopbackHttpServer*>(self);
    SOCKET client = ::accept(static_cast<SOCKET>(server->listener_), nullptr, nullptr);
    if (client == INVALID_SOCKET) return 1;
    const std::string request = ReceiveHttpRequest(client);
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
    ::send(client, answer, static_cast<int>(sizeof answer - 1), 0);
    ::shutdown(client, SD_SEND);
    ::closesocket(client);
    // Stored without a lock: WaitForRequest reads it only after this thread has ended.
    server->request_ = request;
    return 0;
}

bool LoopbackHttpServer::WaitForRequest(std::string& request, DWORD timeoutMs) {
    // The handle of an ended thread stays signalled, so later calls return the same request at
    // once.
    if (thread_ == nullptr || ::WaitForSingleObject(thread_, timeoutMs) != WAIT_OBJECT_0) return false;
    request = request_;
    return !request.empty();
}

// The port is free again when this returns, and nothing reserves it afterwards. Windows Sockets
// counts its starts, so this pair does not shut it down for a server that is still running.
int UnusedLoopbackPort() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    int port = 0;
    ::closesocket(static_cast<SOCKET>(BindToFreeLoopbackPort(&port)));
    ::WSACleanup();
    return port;
}

}  // namespace crashtest
