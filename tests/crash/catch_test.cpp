// Exceptions nothing caught on worker threads of this test program: the report in
// the bug report file, repeats, the file's limit, the window and sending.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "crash/catching/catcher.h"
#include "crash/window/crash_window.h"
#include "crash/common/module_settings.h"
#include "crash/common/report_file.h"
#include "crash/window/send_assistant.h"
#include "crash_support.h"
#include "diag/crash_config.h"
#include "fixture/fixture.h"
#include "win/api.h"
#include "win/handle.h"

// An exception class whose reports the settings switch off; it lives in the
// global namespace so that its name is exactly the one listed.
struct EDBEditError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace {

using crashtest::ControlText;
using crashtest::CountReports;
using crashtest::HeadValue;
using crashtest::PressButton;
using crashtest::RunOnWorker;
using crashtest::WaitForCrashWindow;

// Each instance faults at its own instruction, so each counts as a different
// exception; running one instance twice repeats an exception.
template <int N>
DWORD WINAPI AccessViolationAt(LPVOID) {
    volatile std::uintptr_t address = 0x10 * N;
    *reinterpret_cast<volatile int*>(address) = N;
    return 0;
}

template <int N>
DWORD WINAPI ThrowUncaught(LPVOID) {
    throw std::runtime_error("sensor table corrupt " + std::to_string(N));
}

DWORD WINAPI ThrowEDBEditError(LPVOID) { throw EDBEditError("field validation"); }

const DWORD AccessViolationCode = EXCEPTION_ACCESS_VIOLATION;

class CrashCatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The reporter shows its window only where it can be seen; elsewhere it
        // would end this program.
        ORVEN_SKIP_UNLESS_DESKTOP_VISIBLE();
        crash::RestoreCompiledSettings();
        folder_ = fixture::MakeTestFolder(std::string("crash-") +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        path_ = folder_ + "program.exe.bugreport.txt";
        crash::ModuleSettings().SetBugRepFile(std::wstring(path_.begin(), path_.end()));
        crash::ModuleSettings().SetAutoDelay(1);
    }
    void TearDown() override { crash::RestoreCompiledSettings(); }

    std::string Content() const { return fixture::ReadFileBytes(path_); }
    void SendAndCheckTheUpload(LPTHREAD_START_ROUTINE fault, bool screenshot);

    std::string folder_;
    std::string path_;
};

}  // namespace

TEST_F(CrashCatch, AccessViolationOnAWorkerIsReportedAndContinuedAfterTheCountdown) {
    crash::ModuleSettings().SetAutoDelay(5);
    DWORD threadId = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, AccessViolationAt<1>, nullptr, 0, &threadId);
    ASSERT_NE(thread, nullptr);
    HWND window = WaitForCrashWindow(0);
    ASSERT_NE(window, nullptr);
    const DWORD shown = ::GetTickCount();
    EXPECT_EQ(ControlText(window, crash::MessageTextId), L"An error occurred in the application.");
    for (int id : {crash::SendButtonId, crash::ShowButtonId, crash::ContinueButtonId, crash::RestartButtonId,
                   crash::CloseButtonId}) {
        EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(window, id))) << id;
    }
    EXPECT_EQ(ControlText(window, crash::ContinueButtonId).substr(0, 23), L"&Continue application (");
    // The automatic action's button has the focus while it counts down.
    EXPECT_TRUE(crashtest::WaitForFocus(window, crash::ContinueButtonId));

    // Left alone, the window continues the program after its five seconds: the
    // failed thread ends.
    ASSERT_EQ(::WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    const DWORD counted = ::GetTickCount() - shown;
    EXPECT_GE(counted, 4500u);
    EXPECT_LE(counted, 9000u);
    DWORD exitCode = 0;
    ::GetExitCodeThread(thread, &exitCode);
    ::CloseHandle(thread);
    EXPECT_EQ(exitCode, AccessViolationCode);
    EXPECT_FALSE(::IsWindow(window));

    const std::string report = Content();
    EXPECT_EQ(CountReports(report), 1u);
    EXPECT_EQ(report.compare(0, std::strlen(crash::ReportStartLine), crash::ReportStartLine), 0);
    EXPECT_EQ(HeadValue(report, "exception class"), "access violation");
    EXPECT_EQ(HeadValue(report, "exception code"), "0xC0000005");
    EXPECT_NE(HeadValue(report, "exception message").find("in module 'crash_tests.exe'. Write of address " + crashtest::ReportPointer(0x10) + "."),
              std::string::npos)
        << HeadValue(report, "exception message");
    EXPECT_NE(HeadValue(report, "exception address").find("(crash_tests.exe + 0x"), std::string::npos);
    EXPECT_EQ(HeadValue(report, "exception thread"), std::to_string(threadId) + " (worker thread)");
    EXPECT_EQ(HeadValue(report, "continuable"), "yes, by ending the thread");
    EXPECT_NE(HeadValue(report, "program").find("crash_tests.exe"), std::string::npos);
    // Every thread with its call stack, registers and a stack dump; the modules; no code listing.
    EXPECT_NE(report.find("thread " + std::to_string(threadId) + " (exception thread):\r\ncall stack:\r\n"), std::string::npos);
    EXPECT_NE(report.find("thread " + std::to_string(crash::MainThreadId()) + " (main thread):\r\ncall stack:\r\n"),
              std::string::npos);
    EXPECT_NE(report.find(std::string("  ") + crashtest::InstructionPointer + " "), std::string::npos);
    EXPECT_NE(report.find(std::string("registers:\r\n") + crashtest::FirstRegister), std::string::npos);
    EXPECT_NE(report.find("stack (from "), std::string::npos);
    EXPECT_NE(report.find("code addresses on the stack:"), std::string::npos);
    EXPECT_NE(report.find("modules:\r\n"), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 4), "\r\n\r\n");
}

TEST_F(CrashCatch, ARepeatedExceptionIsNotReportedAgain) {
    EXPECT_EQ(RunOnWorker(AccessViolationAt<2>), AccessViolationCode);
    EXPECT_EQ(CountReports(Content()), 1u);
    // The same fault again: the thread still ends and the program goes on, silently.
    EXPECT_EQ(RunOnWorker(AccessViolationAt<2>), AccessViolationCode);
    EXPECT_EQ(CountReports(Content()), 1u);
    // A fault elsewhere is another exception.
    EXPECT_EQ(RunOnWorker(AccessViolationAt<3>), AccessViolationCode);
    EXPECT_EQ(CountReports(Content()), 2u);
}

TEST_F(CrashCatch, UncaughtCppExceptionOnAWorkerIsReportedAndContinued) {
    EXPECT_EQ(RunOnWorker(ThrowUncaught<1>), crash::CppExceptionExitCode);
    std::string report = Content();
    EXPECT_EQ(CountReports(report), 1u);
    EXPECT_EQ(HeadValue(report, "exception class"), "std::runtime_error");
    EXPECT_EQ(HeadValue(report, "exception message"), "Uncaught C++ exception std::runtime_error: sensor table corrupt 1");
    EXPECT_EQ(HeadValue(report, "continuable"), "yes, by ending the thread");
    EXPECT_NE(report.find("registers:"), std::string::npos);
    EXPECT_EQ(RunOnWorker(ThrowUncaught<1>), crash::CppExceptionExitCode);
    EXPECT_EQ(RunOnWorker(ThrowUncaught<2>), crash::CppExceptionExitCode);
    EXPECT_EQ(CountReports(Content()), 2u);
}

TEST_F(CrashCatch, ExceptionClassWithoutReportIsNotReported) {
    EXPECT_EQ(RunOnWorker(ThrowEDBEditError), crash::CppExceptionExitCode);
    EXPECT_FALSE(fixture::FileExists(path_));
}

TEST_F(CrashCatch, FileStaysWithinItsLimitByDroppingTheOldestReports) {
    // Nearly 100000 bytes of earlier reports, each tagged with its number.
    std::string earlier;
    for (int i = 0; i < 45; ++i) {
        std::string one = std::string(crash::ReportStartLine) + "\r\nold report " + std::to_string(100 + i) + "\r\n";
        while (one.size() < 2200) one += "earlier line\r\n";
        earlier += one + "\r\n";
    }
    ASSERT_LT(earlier.size(), 100000u);
    fixture::WriteFileBytes(path_, earlier);

    EXPECT_EQ(RunOnWorker(AccessViolationAt<4>), AccessViolationCode);
    const std::string content = Content();
    EXPECT_LE(content.size(), 100000u);
    EXPECT_GT(content.size(), earlier.size() / 2);
    // What stays of the earlier reports is their newest whole reports, unchanged.
    const size_t newest = content.rfind(std::string("\n") + crash::ReportStartLine) + 1;
    const std::string kept = content.substr(0, newest);
    EXPECT_EQ(kept, earlier.substr(earlier.size() - kept.size()));
    EXPECT_EQ(kept.compare(0, std::strlen(crash::ReportStartLine), crash::ReportStartLine), 0);
    EXPECT_EQ(kept.find("old report 100"), std::string::npos);
    EXPECT_NE(kept.find("old report 144"), std::string::npos);
    EXPECT_EQ(HeadValue(content.substr(newest - 1), "exception code"), "0xC0000005");
}

TEST_F(CrashCatch, APressedButtonStopsTheCountdown) {
    crash::ModuleSettings().SetAutoDelay(3);
    HANDLE thread = ::CreateThread(nullptr, 0, AccessViolationAt<5>, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    HWND window = WaitForCrashWindow(0);
    ASSERT_NE(window, nullptr);
    PressButton(window, crash::ShowButtonId);
    EXPECT_TRUE(crashtest::WaitForControlText(window, crash::ContinueButtonId, L"&Continue application"));
    EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(window, crash::ReportTextId)));
    EXPECT_NE(ControlText(window, crash::ReportTextId).find(L"exception code     : 0xC0000005"), std::wstring::npos);
    // Well past the countdown, the window still waits.
    EXPECT_EQ(::WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(::IsWindow(window));
    PressButton(window, crash::ContinueButtonId);
    ASSERT_EQ(::WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ::GetExitCodeThread(thread, &exitCode);
    ::CloseHandle(thread);
    EXPECT_EQ(exitCode, AccessViolationCode);
}

namespace {

using crashtest::WaitForEnabled;
using crashtest::WaitForVisible;

// The crash window's send button opens the assistant, modal over the window.
HWND OpenAssistant(HWND crashWindow) {
    PressButton(crashWindow, crash::SendButtonId);
    HWND assistant = crashtest::WaitForSendAssistant();
    if (assistant != nullptr) EXPECT_FALSE(::IsWindowEnabled(crashWindow));
    return assistant;
}

// Whether the screen can be copied here, as the crash window copies it: Wine's
// display-less driver refuses, a desktop lets it.
bool ScreenCanBeCopied() {
    win::WindowDc screen(nullptr);
    win::UniqueMemoryDc memory(::CreateCompatibleDC(screen.get()));
    win::UniqueGdiObject bitmap(::CreateCompatibleBitmap(screen.get(), 1, 1));
    if (!memory || !bitmap) return false;
    HGDIOBJ previous = ::SelectObject(memory.get(), bitmap.get());
    const bool copied = win::Api.BitBlt(memory.get(), 0, 0, 1, 1, screen.get(), 0, 0, SRCCOPY) != FALSE;
    ::SelectObject(memory.get(), previous);
    return copied;
}

BOOL WINAPI ScreenCopied(HDC, int, int, int, int, HDC, int, int, DWORD) { return TRUE; }

// Fills the contact and situation pages the way a user does and presses Send on
// the last page the window offers: the situation page, or, with a screenshot
// (where the screen could be copied), the screenshot page after it, ticked.
void FillAndSend(HWND assistant, bool screenshot) {
    EXPECT_TRUE(crashtest::WaitForFocus(assistant, crash::NameEditId));
    crashtest::TypeInto(assistant, crash::NameEditId, L"Ada Operator");
    EXPECT_TRUE(crashtest::WaitForControlText(assistant, crash::NameEditId, L"Ada Operator"));
    crashtest::PressKey(assistant, crash::NameEditId, VK_TAB);
    EXPECT_TRUE(crashtest::WaitForFocus(assistant, crash::EmailEditId));
    crashtest::TypeInto(assistant, crash::EmailEditId, L"ada@plant.example");
    EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));
    // Enter presses the default button, "Next".
    crashtest::PressKey(assistant, crash::EmailEditId, VK_RETURN);
    ASSERT_TRUE(WaitForVisible(assistant, crash::SituationEditId));
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(assistant, crash::EmailEditId)));
    EXPECT_EQ(ControlText(assistant, crash::AssistantNextId), screenshot ? L"&Next >" : L"&Send");
    EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, false));
    // Enter starts a new line in the situation: it does not press the button.
    crashtest::TypeInto(assistant, crash::SituationEditId, L"Polling 40 slaves");
    EXPECT_TRUE(crashtest::WaitForControlText(assistant, crash::SituationEditId, L"Polling 40 slaves"));
    crashtest::PressKey(assistant, crash::SituationEditId, VK_RETURN);
    EXPECT_TRUE(crashtest::WaitForControlText(assistant, crash::SituationEditId, L"Polling 40 slaves\r\n"));
    crashtest::TypeInto(assistant, crash::SituationEditId, L"then unplugged COM3");
    EXPECT_TRUE(crashtest::WaitForControlText(assistant, crash::SituationEditId, L"Polling 40 slaves\r\nthen unplugged COM3"));
    EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));
    EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(assistant, crash::SituationEditId)));
    // Back keeps what was typed.
    PressButton(assistant, crash::AssistantBackId);
    ASSERT_TRUE(WaitForVisible(assistant, crash::EmailEditId));
    EXPECT_EQ(ControlText(assistant, crash::EmailEditId), L"ada@plant.example");
    PressButton(assistant, crash::AssistantNextId);
    ASSERT_TRUE(WaitForVisible(assistant, crash::SituationEditId));
    PressButton(assistant, crash::AssistantNextId);
    if (screenshot) {
        ASSERT_TRUE(WaitForVisible(assistant, crash::ScreenshotBoxId));
        EXPECT_EQ(::SendMessageW(::GetDlgItem(assistant, crash::ScreenshotBoxId), BM_GETCHECK, 0, 0), BST_CHECKED);
        EXPECT_EQ(ControlText(assistant, crash::AssistantNextId), L"&Send");
        PressButton(assistant, crash::AssistantNextId);
    }
    ASSERT_TRUE(WaitForVisible(assistant, crash::AssistantStatusId));
}

}  // namespace

// Send in the crash window: the assistant asks for the details, the upload carries
// the fields, the report with the user's lines, the bug report file and, where the
// screen could be copied, the screenshot; the file is deleted once sent.
void CrashCatch::SendAndCheckTheUpload(LPTHREAD_START_ROUTINE fault, bool screenshot) {
    crashtest::LoopbackHttpServer server;
    diag::ConfigureCrashReportUploadAt(nullptr, "ORVEN Modbus Gateway service", "1.0.0", diag::CurrentDaySerial(),
                                       diag::BuildDay);
    crash::ModuleSettings().SetHttpServer(L"http://127.0.0.1:" + std::to_wstring(server.port()) + L"/upload");
    crash::ModuleSettings().SetAutoDelay(30);
    HANDLE thread = ::CreateThread(nullptr, 0, fault, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    HWND window = WaitForCrashWindow(0);
    ASSERT_NE(window, nullptr);
    const std::string saved = Content();
    ASSERT_EQ(CountReports(saved), 1u);
    HWND assistant = OpenAssistant(window);
    ASSERT_NE(assistant, nullptr);
    // Pressing send stopped the countdown.
    EXPECT_TRUE(crashtest::WaitForControlText(window, crash::ContinueButtonId, L"&Continue application"));
    FillAndSend(assistant, screenshot);

    std::string request;
    ASSERT_TRUE(server.WaitForRequest(request));
    EXPECT_EQ(request.compare(0, 23, "POST /upload HTTP/1.1\r\n"), 0) << request.substr(0, 200);
    std::vector<crashtest::ReceivedPart> parts = crashtest::ParseMultipartRequest(request);
    ASSERT_EQ(parts.size(), screenshot ? 8u : 7u) << request.substr(0, 2000);
    const std::pair<const char*, const char*> fields[] = {{"tpl", "eureka"},
                                                          {"product", "ORVEN Modbus Gateway service 1.0.0"},
                                                          {"name", "Ada Operator"},
                                                          {"email", "ada@plant.example"},
                                                          {"situation", "Polling 40 slaves\r\nthen unplugged COM3"}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(parts[i].name, fields[i].first);
        EXPECT_EQ(parts[i].fileName, "");
        EXPECT_EQ(parts[i].value, fields[i].second);
    }
    // The report sent carries the user's lines at its head; the bug report file
    // goes as it was saved.
    EXPECT_EQ(parts[5].fileName, "bugreport.txt");
    EXPECT_EQ(HeadValue(parts[5].value, "user name"), "Ada Operator");
    EXPECT_EQ(HeadValue(parts[5].value, "user e-mail"), "ada@plant.example");
    EXPECT_EQ(HeadValue(parts[5].value, "situation"), "Polling 40 slaves");
    EXPECT_NE(parts[5].value.find("\r\n                     then unplugged COM3\r\n"), std::string::npos);
    EXPECT_EQ(HeadValue(parts[5].value, "exception code"), "0xC0000005");
    EXPECT_EQ(parts[6].fileName, "program.exe.bugreport.txt");
    EXPECT_EQ(parts[6].value, saved);
    if (screenshot) {
        // The whole virtual screen as a PNG.
        EXPECT_EQ(parts[7].name, "screenshot");
        EXPECT_EQ(parts[7].fileName, "screenshot.png");
        EXPECT_EQ(parts[7].value.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
        EXPECT_NE(request.find("filename=\"screenshot.png\"\r\nContent-Type: image/png\r\n"), std::string::npos);
    }

    EXPECT_TRUE(crashtest::WaitForControlText(assistant, crash::AssistantStatusId,
                                              L"The bug report was sent. Thank you for your help."));
    EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));
    EXPECT_EQ(ControlText(assistant, crash::AssistantNextId), L"&Finish");
    EXPECT_FALSE(fixture::FileExists(path_));
    PressButton(assistant, crash::AssistantNextId);
    EXPECT_TRUE(crashtest::WaitForWindowGone(assistant));
    EXPECT_TRUE(crashtest::WaitForControlText(window, crash::StatusTextId, L"The bug report was sent."));
    EXPECT_TRUE(::IsWindowEnabled(window));
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window, crash::SendButtonId)));
    PressButton(window, crash::ContinueButtonId);
    EXPECT_EQ(::WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    ::CloseHandle(thread);
}

// As this machine's screen offers it: here (Wine's display-less driver) without a
// screenshot, on a desktop with one.
TEST_F(CrashCatch, SendGoesThroughTheAssistantAndUploadsItsFieldsThenDeletesTheFile) {
    SendAndCheckTheUpload(AccessViolationAt<6>, ScreenCanBeCopied());
}

// Where the screen can be copied (made so here through the function table).
TEST_F(CrashCatch, ASendWhereTheScreenCanBeCopiedOffersAndUploadsTheScreenshot) {
    fixture::ApiOverride restore;
    win::Api.BitBlt = ScreenCopied;
    SendAndCheckTheUpload(AccessViolationAt<9>, true);
}

TEST_F(CrashCatch, AFailedSendSaysSoAndKeepsTheFile) {
    crash::ModuleSettings().SetHttpServer(L"http://127.0.0.1:" + std::to_wstring(crashtest::UnusedLoopbackPort()) +
                                          L"/upload");
    crash::ModuleSettings().SetAutoDelay(30);
    HANDLE thread = ::CreateThread(nullptr, 0, AccessViolationAt<7>, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    HWND window = WaitForCrashWindow(0);
    ASSERT_NE(window, nullptr);
    HWND assistant = OpenAssistant(window);
    ASSERT_NE(assistant, nullptr);
    FillAndSend(assistant, ScreenCanBeCopied());
    const std::wstring failed = L"Sorry, sending the bug report didn't work.";
    EXPECT_TRUE(crashtest::WaitForControlText(assistant, crash::AssistantStatusId, failed));
    // The user may go back and try again, or finish.
    EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantBackId, true));
    EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));
    EXPECT_TRUE(fixture::FileExists(path_));
    PressButton(assistant, crash::AssistantNextId);
    EXPECT_TRUE(crashtest::WaitForWindowGone(assistant));
    EXPECT_TRUE(crashtest::WaitForControlText(window, crash::StatusTextId, failed));
    EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(window, crash::SendButtonId)));
    PressButton(window, crash::ContinueButtonId);
    EXPECT_EQ(::WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    ::CloseHandle(thread);
}

// Cancel (here Escape) returns to the crash window, whose countdown stays
// stopped; an e-mail address that is missing or malformed keeps "Next" disabled.
TEST_F(CrashCatch, CancelReturnsToTheWindowWithItsCountdownStopped) {
    crash::ModuleSettings().SetAutoDelay(3);
    HANDLE thread = ::CreateThread(nullptr, 0, AccessViolationAt<8>, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    HWND window = WaitForCrashWindow(0);
    ASSERT_NE(window, nullptr);
    HWND assistant = OpenAssistant(window);
    ASSERT_NE(assistant, nullptr);
    EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, false));
    // The first page has no Back (set up on the assistant's own thread).
    EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantBackId, false));
    crashtest::TypeInto(assistant, crash::NameEditId, L"only a name");
    crashtest::TypeInto(assistant, crash::EmailEditId, L"ada@");
    EXPECT_TRUE(crashtest::WaitForControlText(assistant, crash::EmailEditId, L"ada@"));
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(assistant, crash::AssistantNextId)));
    // Neither Enter nor a command for the disabled button gets past the page.
    crashtest::PressKey(assistant, crash::EmailEditId, VK_RETURN);
    PressButton(assistant, crash::AssistantNextId);
    crashtest::TypeInto(assistant, crash::EmailEditId, L"x");  // a marker after both
    EXPECT_TRUE(crashtest::WaitForControlText(assistant, crash::EmailEditId, L"ada@x"));
    EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(assistant, crash::EmailEditId)));
    EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));

    crashtest::PressKey(assistant, crash::EmailEditId, VK_ESCAPE);
    EXPECT_TRUE(crashtest::WaitForWindowGone(assistant));
    EXPECT_TRUE(WaitForEnabled(window, crash::SendButtonId, true));
    EXPECT_TRUE(::IsWindowEnabled(window));
    EXPECT_EQ(ControlText(window, crash::ContinueButtonId), L"&Continue application");
    // Well past the countdown, the window still waits.
    EXPECT_EQ(::WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(::IsWindow(window));
    // The keyboard is back with the window, its focus on "send": Enter presses
    // the focused button (the assistant again), Tab moves on to "continue".
    EXPECT_TRUE(crashtest::WaitForFocus(window, crash::SendButtonId));
    crashtest::PressKey(window, crash::SendButtonId, VK_RETURN);
    assistant = crashtest::WaitForSendAssistant();
    ASSERT_NE(assistant, nullptr);
    crashtest::PressKey(assistant, crash::NameEditId, VK_ESCAPE);
    EXPECT_TRUE(crashtest::WaitForWindowGone(assistant));
    EXPECT_TRUE(crashtest::WaitForFocus(window, crash::SendButtonId));
    crashtest::PressKey(window, crash::SendButtonId, VK_TAB);
    EXPECT_TRUE(crashtest::WaitForFocus(window, crash::ShowButtonId));
    crashtest::PressKey(window, crash::ShowButtonId, VK_TAB);
    EXPECT_TRUE(crashtest::WaitForFocus(window, crash::ContinueButtonId));
    crashtest::PressKey(window, crash::ContinueButtonId, VK_RETURN);
    EXPECT_EQ(::WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    ::CloseHandle(thread);
}

namespace {

struct WindowRun {
    crash::CrashWindowInput input;
    crash::CrashOutcome outcome = crash::CrashOutcome::ContinueThread;
};

DWORD WINAPI RunWindow(LPVOID parameter) {
    auto* run = static_cast<WindowRun*>(parameter);
    run->outcome = crash::RunCrashWindow(run->input);
    return 0;
}

// Whether the button's label, as it is drawn in the button's own font, fits inside
// the room a push button keeps for it: within its edge, and the focus rectangle
// and the pressed label's shift inside that.
::testing::AssertionResult LabelFits(HWND window, int id) {
    HWND button = ::GetDlgItem(window, id);
    const std::wstring label = ControlText(window, id);
    RECT client = {};
    ::GetClientRect(button, &client);
    win::WindowDc dc(button);
    HGDIOBJ previous = ::SelectObject(dc.get(), reinterpret_cast<HGDIOBJ>(::SendMessageW(button, WM_GETFONT, 0, 0)));
    RECT text = {};
    ::DrawTextW(dc.get(), label.c_str(), -1, &text, DT_CALCRECT | DT_SINGLELINE);
    ::SelectObject(dc.get(), previous);
    const int roomX = client.right - 4 * ::GetSystemMetrics(SM_CXEDGE);
    const int roomY = client.bottom - 4 * ::GetSystemMetrics(SM_CYEDGE);
    if (text.right <= roomX && text.bottom <= roomY) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(label) << " needs " << text.right << " x "
                                         << text.bottom << ", its button has room for " << roomX << " x " << roomY;
}

}  // namespace

// Every label fits its button, in whatever font the window has: each button is as
// wide and as high as its longest label needs (the countdown's, "Hide bug report"),
// and the window as wide as the row of buttons.
TEST_F(CrashCatch, EveryButtonLabelFitsItsButtonWhateverTheFont) {
    win::UniqueGdiObject large(::CreateFontW(-30, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                             DEFAULT_PITCH | FF_SWISS, L"Tahoma"));
    ASSERT_TRUE(large.valid());
    const struct {
        const char* what;
        HFONT font;
    } cases[] = {{"the window's own font", nullptr}, {"a large font", static_cast<HFONT>(large.get())}};
    const int buttons[] = {crash::SendButtonId, crash::ShowButtonId, crash::ContinueButtonId, crash::RestartButtonId,
                           crash::CloseButtonId};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowRun run;
        run.input.settings = crash::CompiledSettings();
        run.input.settings.AutoDelay = 30;
        run.input.report = "===== bug report =====\r\nexception code     : 0xC0000005\r\n\r\n";
        run.input.facts.className = "access violation";
        run.input.facts.message = "Access violation at address 00000010.";
        run.input.facts.continuable = true;
        run.input.countdown = true;
        run.input.font = c.font;
        win::UniqueKernelHandle thread(::CreateThread(nullptr, 0, RunWindow, &run, 0, nullptr));
        ASSERT_TRUE(thread.valid());
        HWND window = WaitForCrashWindow(0);
        ASSERT_NE(window, nullptr);
        for (bool shown : {false, true}) {
            EXPECT_EQ(ControlText(window, crash::ShowButtonId), shown ? L"&Hide bug report" : L"&Show bug report");
            RECT client = {};
            ::GetClientRect(window, &client);
            LONG right = 0;
            for (int id : buttons) {
                SCOPED_TRACE(id);
                EXPECT_TRUE(LabelFits(window, id));
                RECT place = {};
                ::GetWindowRect(::GetDlgItem(window, id), &place);
                ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
                EXPECT_GT(place.left, right) << "it overlaps the button before it";
                EXPECT_LE(place.right, client.right) << "it is cut off by the window's edge";
                right = place.right;
            }
            // The countdown's label first, then, once a button was pressed, the plain one.
            if (!shown) {
                EXPECT_EQ(ControlText(window, crash::ContinueButtonId).substr(0, 23), L"&Continue application (");
                PressButton(window, crash::ShowButtonId);
                EXPECT_TRUE(crashtest::WaitForControlText(window, crash::ShowButtonId, L"&Hide bug report"));
            }
        }
        EXPECT_EQ(ControlText(window, crash::ContinueButtonId), L"&Continue application");
        PressButton(window, crash::CloseButtonId);
        ASSERT_EQ(::WaitForSingleObject(thread.get(), 30000), WAIT_OBJECT_0);
        EXPECT_EQ(run.outcome, crash::CrashOutcome::CloseProcess);
    }
}

// What follows the saved report, by whether the exception can be continued and
// whether anybody can see the window: where nobody sees it, nothing waits and
// nothing is continued.
TEST(CrashPlan, NothingWaitsForAWindowThatCannotBeSeen) {
    using crash::CrashPlan;
    struct Case {
        bool continuable;
        bool autoContinue;
        bool seen;
        CrashPlan plan;
    } cases[] = {
        {true, true, true, CrashPlan::WindowWithCountdown},
        {true, false, true, CrashPlan::WindowWithoutCountdown},
        {false, true, true, CrashPlan::WindowWithoutCountdown},
        {true, true, false, CrashPlan::EndProcess},
        {false, true, false, CrashPlan::EndProcess},
        {true, false, false, CrashPlan::EndProcess},
        {false, false, false, CrashPlan::EndProcess},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crash::PlanFor(c.continuable, c.autoContinue, c.seen), c.plan)
            << c.continuable << c.autoContinue << c.seen;
    }

    // Session 0 shows nobody's desktop, even where its station is flagged visible
    // (a service installed as interactive).
    struct Seen {
        bool stationVisible;
        DWORD session;
        bool seen;
    } seen[] = {{true, 1, true}, {true, 2, true}, {true, 0, false}, {false, 1, false}, {false, 0, false}};
    for (const Seen& s : seen) {
        EXPECT_EQ(crash::WindowsCanBeSeen(s.stationVisible, s.session), s.seen) << s.stationVisible << s.session;
    }
    // Where this test program runs, as the test bed sees it.
    EXPECT_EQ(crash::WindowStationIsVisible(), fixture::WhyNoVisibleDesktop().empty()) << fixture::WhyNoVisibleDesktop();
}
