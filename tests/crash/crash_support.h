// Helpers of the crash tests: threads that fail, the crash window seen from
// outside, the bug report file's reports, and a one-request HTTP server on the
// loopback address.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace crashtest {

// Runs fn on a new thread and waits up to timeoutMs for its end; returns the
// thread's exit code, or STILL_ACTIVE (259) when it did not end in time.
DWORD RunOnWorker(LPTHREAD_START_ROUTINE fn, DWORD timeoutMs = 60000);

// The crash window of the process (this one when 0), waited for up to timeoutMs;
// null when none appeared.
HWND WaitForCrashWindow(DWORD processId, DWORD timeoutMs = 30000);
std::wstring ControlText(HWND window, int id);
// Presses a button of the window the way a click does: its command reaches the window.
void PressButton(HWND window, int id);
// The control that has the keyboard focus on the window's thread.
HWND FocusedControl(HWND window);
// Waits until the control with that id has the focus, up to timeoutMs.
bool WaitForFocus(HWND window, int id, DWORD timeoutMs = 10000);
// Waits until the control shows text, up to timeoutMs.
bool WaitForControlText(HWND window, int id, const std::wstring& text, DWORD timeoutMs = 60000);

// The send assistant of the process (this one when 0), waited for up to timeoutMs;
// null when none appeared.
HWND WaitForSendAssistant(DWORD timeoutMs = 30000, DWORD processId = 0);
// Waits until the window is gone, up to timeoutMs.
bool WaitForWindowGone(HWND window, DWORD timeoutMs = 30000);
// Types text into a control as the keyboard does: one WM_CHAR per character.
void TypeInto(HWND window, int id, const std::wstring& text);
// A key pressed and released on a control of the window, through the window's
// message loop (where Tab, Enter and Escape are handled).
void PressKey(HWND window, int id, UINT key);
// Waits until the control's enabled state is the one given, up to timeoutMs.
bool WaitForEnabled(HWND window, int id, bool enabled, DWORD timeoutMs = 10000);
// Waits until the control is visible, up to timeoutMs.
bool WaitForVisible(HWND window, int id, DWORD timeoutMs = 10000);
// An address as the report writes it: as many hexadecimal digits as a pointer of
// this build has (8 in the 32-bit program, 16 in the 64-bit one).
std::string ReportPointer(ULONG_PTR address);
// The first register line of a thread: the 32-bit program names eax..eip, the
// 64-bit one rax..rip.
// Why the walk of crash_probe's garbled stack stops: the 32-bit walk follows the
// saved frame pointers, which lead out of the stack; the 64-bit one follows the
// unwind data to a return address that points into no code.
#ifdef _WIN64
constexpr char InstructionPointer[] = "rip";
constexpr char FirstRegister[] = "  rax ";
constexpr char GarbledStackStop[] = "(stack walk stopped: the return address points into no loaded code)";
#else
constexpr char InstructionPointer[] = "eip";
constexpr char FirstRegister[] = "  eax ";
constexpr char GarbledStackStop[] = "(stack walk stopped: the next frame lies outside the thread's stack)";
#endif

// The names of the files in a folder (ends in a backslash).
std::vector<std::string> FilesIn(const std::string& folder);

// The number of reports in a bug report file's content.
size_t CountReports(const std::string& content);
// The value of a "name : value" line of the first report that has one.
std::string HeadValue(const std::string& content, const std::string& name);
// The call stack of the first thread section whose heading holds heading (for
// example "(exception thread"): its lines without their indent, innermost frame
// first; the walk's last line when it stopped early. Empty without a call stack.
std::vector<std::string> CallStackLines(const std::string& content, const std::string& heading);
// The index of the first line at or after from that contains text, or lines.size().
size_t FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from = 0);

// A part of a multipart/form-data body as a server sees it.
struct ReceivedPart {
    std::string name;
    std::string fileName;  // empty for a plain field
    std::string value;
};
// Splits a whole HTTP request (head and body) with a multipart body into its
// parts; empty when the request is not one.
std::vector<ReceivedPart> ParseMultipartRequest(const std::string& request);

// Reads one request from a connected socket: its head and as much body as its
// Content-Length says (less when the peer stops sending).
std::string ReceiveHttpRequest(unsigned long long socket);

// Accepts one connection on 127.0.0.1 and answers it with status 200 once the
// request's whole body has arrived.
class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    // The request as received; false when none arrived within timeoutMs.
    bool WaitForRequest(std::string& request, DWORD timeoutMs = 60000);

private:
    static DWORD WINAPI Serve(LPVOID self);
    unsigned long long listener_;
    int port_ = 0;
    HANDLE thread_ = nullptr;
    std::string request_;
};

// A TCP socket bound to 127.0.0.1 on a port the system chose; the port goes to
// *port. Windows Sockets must have been started.
unsigned long long BindToFreeLoopbackPort(int* port);

// A loopback port on which nothing listens.
int UnusedLoopbackPort();

}  // namespace crashtest
