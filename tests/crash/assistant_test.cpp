// The send assistant on its own, with a screenshot to offer (which Wine's
// display-less driver cannot give the crash window): the tick box decides
// whether the PNG goes with the upload.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "crash/common/module_settings.h"
#include "crash/window/png.h"
#include "crash/window/popup_window.h"
#include "crash/window/send_assistant.h"
#include "crash_support.h"
#include "fixture/fixture.h"
#include "win/api.h"

namespace {

using crashtest::ControlText;
using crashtest::PressButton;
using crashtest::WaitForEnabled;
using crashtest::WaitForVisible;

// Builds the screenshot in memory, so no screen has to be copied. The pixels are palette indexes,
// one for each pixel: width 3 times height 2 needs exactly the six listed, so a new size needs a
// new list.
std::string SmallPng() {
    crash::PaletteImage image;
    image.width = 3;
    image.height = 2;
    image.palette = crash::ScreenPalette();
    image.pixels = {0, 5, 215, 216, 255, 17};
    return crash::EncodePalettePng(image);
}

// Shared by the test thread and the assistant's thread without a lock: input is filled before the
// thread starts, and result is read only after it has ended. Starting at Cancelled means a result
// that was never stored cannot pass for Sent.
struct AssistantRun {
    crash::SendAssistantInput input;
    crash::SendResult result = crash::SendResult::Cancelled;
};

// Thread entry that hands the outcome back through the struct; the exit code is 0 whatever
// happened.
DWORD WINAPI RunAssistant(LPVOID parameter) {
    auto* run = static_cast<AssistantRun*>(parameter);
    run->result = crash::RunSendAssistant(nullptr, run->input);
    return 0;
}

}  // namespace

TEST(CrashAssistant, TheTickBoxDecidesWhetherTheScreenshotIsUploaded) {
    const std::string png = SmallPng();
    ASSERT_FALSE(png.empty());
    const std::string folder = fixture::MakeTestFolder("crash-assistant-screenshot");
    for (bool ticked : {true, false}) {
        SCOPED_TRACE(ticked ? "ticked" : "unticked");
        const std::string file = folder + "program.exe.bugreport.txt";
        // Written anew in each round, so the second does not depend on what the first send did to
        // the file.
        fixture::WriteFileBytes(file, "===== bug report =====\r\nsaved\r\n\r\n");
        crashtest::LoopbackHttpServer server;
        AssistantRun run;
        run.input.settings = crash::CompiledSettings();
        run.input.settings.AddFields = {{L"tpl", L"eureka"}, {L"product", L"ORVEN Modbus Gateway service 1.0.0"}};
        // The server picks its port, so it has to exist before the address can be put together.
        run.input.settings.HttpServer = L"http://127.0.0.1:" + std::to_wstring(server.port()) + L"/upload";
        run.input.settings.BugRepFile = std::wstring(file.begin(), file.end());
        run.input.report = "===== bug report =====\r\nexception code     : 0xC0000005\r\n\r\n";
        run.input.screenshotPng = png;
        // The assistant runs on a thread of its own, leaving this one free to press its buttons.
        // It gets the address of run, which must therefore outlive the thread.
        HANDLE thread = ::CreateThread(nullptr, 0, RunAssistant, &run, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        HWND assistant = crashtest::WaitForSendAssistant();
        ASSERT_NE(assistant, nullptr);

        // The name stays empty: the address alone enables "Next", and the upload still has a
        // "name" part.
        crashtest::TypeInto(assistant, crash::EmailEditId, L"ops@plant.example");
        ASSERT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));
        EXPECT_EQ(ControlText(assistant, crash::AssistantNextId), L"&Next >");
        PressButton(assistant, crash::AssistantNextId);
        ASSERT_TRUE(WaitForVisible(assistant, crash::SituationEditId));
        // With a screenshot to offer, the situation page is not the last one, so its button does
        // not say "Send" yet.
        EXPECT_EQ(ControlText(assistant, crash::AssistantNextId), L"&Next >");
        crashtest::TypeInto(assistant, crash::SituationEditId, L"Start-up");
        ASSERT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));
        PressButton(assistant, crash::AssistantNextId);
        // The screenshot page: ticked by default, and it is the one that sends.
        ASSERT_TRUE(WaitForVisible(assistant, crash::ScreenshotBoxId));
        // The handle is fetched once and used again after going back and forth, so the box must
        // survive the page changes.
        HWND box = ::GetDlgItem(assistant, crash::ScreenshotBoxId);
        EXPECT_EQ(::SendMessageW(box, BM_GETCHECK, 0, 0), BST_CHECKED);
        EXPECT_EQ(ControlText(assistant, crash::AssistantNextId), L"&Send");
        EXPECT_TRUE(crashtest::WaitForFocus(assistant, crash::ScreenshotBoxId));
        // Enter presses the focused button: Tab to "Back", and Enter goes back.
        crashtest::PressKey(assistant, crash::ScreenshotBoxId, VK_TAB);
        // Wait for the focus to arrive first, as Enter acts on whichever button has it.
        EXPECT_TRUE(crashtest::WaitForFocus(assistant, crash::AssistantBackId));
        crashtest::PressKey(assistant, crash::AssistantBackId, VK_RETURN);
        ASSERT_TRUE(WaitForVisible(assistant, crash::SituationEditId));
        EXPECT_EQ(ControlText(assistant, crash::SituationEditId), L"Start-up");
        PressButton(assistant, crash::AssistantNextId);
        ASSERT_TRUE(WaitForVisible(assistant, crash::ScreenshotBoxId));
        EXPECT_TRUE(crashtest::WaitForFocus(assistant, crash::ScreenshotBoxId));
        if (!ticked) {
            // The space bar toggles the focused box.
            crashtest::PressKey(assistant, crash::ScreenshotBoxId, VK_SPACE);
            // Unsigned subtraction keeps the ten-second limit right when the tick count wraps:
            // from 0xFFFFFFF0 to 0x10 gives 32 ms.
            const DWORD start = ::GetTickCount();
            while (::SendMessageW(box, BM_GETCHECK, 0, 0) != BST_UNCHECKED && ::GetTickCount() - start < 10000) ::Sleep(20);
            // The loop also ends on its time limit, so the state is checked once more.
            ASSERT_EQ(::SendMessageW(box, BM_GETCHECK, 0, 0), BST_UNCHECKED);
        }
        PressButton(assistant, crash::AssistantNextId);

        std::string request;
        ASSERT_TRUE(server.WaitForRequest(request));
        std::vector<crashtest::ReceivedPart> parts = crashtest::ParseMultipartRequest(request);
        std::vector<std::string> names;
        // File parts are listed by file name and plain fields by field name, so one list covers
        // both kinds.
        for (const auto& part : parts) names.push_back(part.fileName.empty() ? part.name : part.fileName);
        std::vector<std::string> expected = {"tpl",           "product",
                                             "name",          "email",
                                             "situation",     "bugreport.txt",
                                             "program.exe.bugreport.txt"};
        // Order counts in the comparison: eight parts when ticked, with the screenshot last, and
        // seven when not.
        if (ticked) expected.push_back("screenshot.png");
        EXPECT_EQ(names, expected);
        // A failed EXPECT does not stop the test, so the size is checked again before back() is
        // taken as the screenshot.
        if (ticked && parts.size() == expected.size()) {
            EXPECT_EQ(parts.back().name, "screenshot");
            EXPECT_EQ(parts.back().value, png);
            EXPECT_NE(request.find("filename=\"screenshot.png\"\r\nContent-Type: image/png\r\n"), std::string::npos);
        }
        EXPECT_TRUE(crashtest::WaitForControlText(assistant, crash::AssistantStatusId,
                                                  L"The bug report was sent. Thank you for your help."));
        // Once sent, there is no going back; Enter finishes.
        EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));
        // Read once without waiting, so "Back" must already be disabled by the time "Next" is
        // enabled.
        EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(assistant, crash::AssistantBackId)));
        crashtest::PressKey(assistant, crash::AssistantNextId, VK_RETURN);
        // The result may be read only once the thread has ended.
        ASSERT_EQ(::WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
        ::CloseHandle(thread);
        EXPECT_EQ(run.result, crash::SendResult::Sent);
    }
}

namespace {
volatile LONG refusedPosts = 0;
BOOL WINAPI RefusePost(HWND, UINT, WPARAM, LPARAM) {
    ::InterlockedIncrement(&refusedPosts);
    ::SetLastError(ERROR_NOT_ENOUGH_QUOTA);  // what a full message queue answers
    return FALSE;
}
}  // namespace

// The upload's result message can be refused; a send in progress cannot be
// cancelled, so the assistant learns the result from the upload thread's end and
// can still be finished, after a send that worked and after one that failed.
TEST(CrashAssistant, ARefusedResultMessageStillEndsTheSend) {
    const std::string folder = fixture::MakeTestFolder("crash-assistant-refused-post");
    for (bool serverThere : {true, false}) {
        SCOPED_TRACE(serverThere ? "sent" : "failed");
        std::unique_ptr<crashtest::LoopbackHttpServer> server;
        if (serverThere) server.reset(new crashtest::LoopbackHttpServer);
        const int port = serverThere ? server->port() : crashtest::UnusedLoopbackPort();
        AssistantRun run;
        run.input.settings = crash::CompiledSettings();
        run.input.settings.HttpServer = L"http://127.0.0.1:" + std::to_wstring(port) + L"/upload";
        const std::string file = folder + "program.exe.bugreport.txt";
        run.input.settings.BugRepFile = std::wstring(file.begin(), file.end());
        run.input.report = "===== bug report =====\r\nexception code     : 0xC0000005\r\n\r\n";
        refusedPosts = 0;
        win::Api.PostMessageW = RefusePost;
        HANDLE thread = ::CreateThread(nullptr, 0, RunAssistant, &run, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        HWND assistant = crashtest::WaitForSendAssistant();
        ASSERT_NE(assistant, nullptr);
        crashtest::TypeInto(assistant, crash::EmailEditId, L"ops@plant.example");
        ASSERT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));
        PressButton(assistant, crash::AssistantNextId);
        ASSERT_TRUE(WaitForVisible(assistant, crash::SituationEditId));
        crashtest::TypeInto(assistant, crash::SituationEditId, L"Start-up");
        ASSERT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));
        PressButton(assistant, crash::AssistantNextId);  // no screenshot: this page sends
        EXPECT_TRUE(crashtest::WaitForControlText(assistant, crash::AssistantStatusId,
                                                  serverThere ? L"The bug report was sent. Thank you for your help."
                                                              : L"Sorry, sending the bug report didn't work."));
        EXPECT_EQ(refusedPosts, 1);
        EXPECT_TRUE(WaitForEnabled(assistant, crash::AssistantNextId, true));
        PressButton(assistant, crash::AssistantNextId);  // Finish
        EXPECT_EQ(::WaitForSingleObject(thread, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        win::Api.PostMessageW = ::PostMessageW;
        if (::WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
            // The failure is reported: end the assistant's loop, which no button can.
            ::PostThreadMessageW(::GetThreadId(thread), WM_QUIT, 0, 0);
            ::WaitForSingleObject(thread, 30000);
        }
        ::CloseHandle(thread);
        EXPECT_EQ(run.result, serverThere ? crash::SendResult::Sent : crash::SendResult::Failed);
    }
}

// Without a screenshot there is no screenshot page; with one, Back walks the
// pages in reverse.
TEST(CrashAssistant, PagesAndTheEmailRule) {
    using crash::AssistantPage;
    EXPECT_EQ(crash::NextPage(AssistantPage::Contact, true), AssistantPage::Situation);
    EXPECT_EQ(crash::NextPage(AssistantPage::Situation, true), AssistantPage::Screenshot);
    EXPECT_EQ(crash::NextPage(AssistantPage::Screenshot, true), AssistantPage::Send);
    EXPECT_EQ(crash::NextPage(AssistantPage::Situation, false), AssistantPage::Send);
    // The flag matters on the way back too: it decides which page came before Send.
    EXPECT_EQ(crash::PreviousPage(AssistantPage::Send, true), AssistantPage::Screenshot);
    EXPECT_EQ(crash::PreviousPage(AssistantPage::Send, false), AssistantPage::Situation);
    EXPECT_EQ(crash::PreviousPage(AssistantPage::Screenshot, true), AssistantPage::Situation);
    EXPECT_EQ(crash::PreviousPage(AssistantPage::Situation, true), AssistantPage::Contact);

    // An accepted address has exactly one @, text on both sides and no white space; a dot is not
    // required, as a@b shows.
    struct Case {
        const wchar_t* text;
        bool ok;
    } cases[] = {
        {L"a@b", true},        {L"ada@plant.example", true}, {L"", false},    {L"@", false},
        {L"ada@", false},      {L"@plant.example", false},   {L"ada", false}, {L"a@b@c", false},
        {L"ada @plant", false}, {L"ada@plant\t", false},
    };
    // PrintToString quotes and escapes the text, so the empty case and the trailing tab can be
    // seen in a failure message.
    for (const Case& c : cases) EXPECT_EQ(crash::LooksLikeEmailAddress(c.text), c.ok) << ::testing::PrintToString(std::wstring(c.text));
    // Blanks and line breaks alone do not count as text; one other character is enough.
    EXPECT_FALSE(crash::HasText(L" \r\n\t"));
    EXPECT_TRUE(crash::HasText(L"\r\nx"));
}

namespace {
LRESULT CALLBACK KeepingState(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    crash::PopupState(window, message, lParam);
    return ::DefWindowProcW(window, message, wParam, lParam);
}
}  // namespace

// A popup whose procedure could not find its state would answer no button and
// nothing would close it: CreatePopup destroys it and gives none. Here the
// procedure never stores the state; beside it, one that does.
TEST(CrashAssistant, APopupWithoutItsStateIsDestroyed) {
    int state = 0;
    ASSERT_TRUE(crash::RegisterPopupClass(L"OrvenTestPopupWithoutState", ::DefWindowProcW));
    EXPECT_EQ(crash::CreatePopup(L"OrvenTestPopupWithoutState", L"no state", 200, 100, nullptr, &state), nullptr);
    EXPECT_EQ(::FindWindowW(L"OrvenTestPopupWithoutState", nullptr), nullptr);

    ASSERT_TRUE(crash::RegisterPopupClass(L"OrvenTestPopupWithState", KeepingState));
    HWND window = crash::CreatePopup(L"OrvenTestPopupWithState", L"state", 200, 100, nullptr, &state);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(crash::PopupState(window, WM_NULL, 0), &state);
    EXPECT_EQ(::FindWindowW(L"OrvenTestPopupWithState", nullptr), window);
    ::DestroyWindow(window);
}
