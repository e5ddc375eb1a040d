#include "crash/window/send_assistant.h"

#include <vector>

#include "crash/window/popup_window.h"
#include "crash/common/text.h"
#include "crash/sending/upload.h"
#include "win/handle.h"

namespace crash {

// The default covers both Screenshot and Send, so Send is a fixed point: asking for the page after
// it gives Send again.
AssistantPage NextPage(AssistantPage page, bool haveScreenshot) {
    switch (page) {
        case AssistantPage::Contact: return AssistantPage::Situation;
        case AssistantPage::Situation: return haveScreenshot ? AssistantPage::Screenshot : AssistantPage::Send;
        default: return AssistantPage::Send;
    }
}

// Mirrors NextPage: with no screenshot, Send leads straight back to Situation. Contact falls into
// the default and stays where it is.
AssistantPage PreviousPage(AssistantPage page, bool haveScreenshot) {
    switch (page) {
        case AssistantPage::Send: return haveScreenshot ? AssistantPage::Screenshot : AssistantPage::Situation;
        case AssistantPage::Screenshot: return AssistantPage::Situation;
        default: return AssistantPage::Contact;
    }
}

// The text is not trimmed first. "a@b" passes, while "@b", "a@", "a@b@c" and "a@b " with its
// trailing blank all fail; no dot is required after the "@".
bool LooksLikeEmailAddress(const std::wstring& text) {
    const size_t at = text.find(L'@');
    if (at == std::wstring::npos || at == 0 || at + 1 == text.size() || text.find(L'@', at + 1) != std::wstring::npos) {
        return false;
    }
    // Everything up to and including the blank is refused, and DEL (0x7F) as well; characters
    // beyond ASCII pass.
    for (wchar_t c : text) {
        if (c <= L' ' || c == 0x7F) return false;
    }
    return true;
}

// An empty string has no such character either, so it counts as having no text.
bool HasText(const std::wstring& text) { return text.find_first_not_of(L" \t\r\n") != std::wstring::npos; }

namespace {

// Comes from the background send to the window procedure; a non-zero wParam means that the report
// was sent.
constexpr UINT SendDoneMessage = WM_APP + 2;

// Layout in pixels of the client area.
constexpr int Margin = 16;
constexpr int ClientWidth = 480;
constexpr int ClientHeight = 260;
// 480 - 2 * 16 = 448 pixels, the full width between the margins.
constexpr int FieldWidth = ClientWidth - 2 * Margin;
constexpr int ButtonWidth = 96;
constexpr int ButtonHeight = 28;
constexpr int ButtonGap = 6;
// 260 - 16 - 28 = 216, so the button row ends one margin above the bottom edge.
constexpr int ButtonTop = ClientHeight - Margin - ButtonHeight;
constexpr int PageTop = 64;

// Labels need identifiers of their own only to be told apart.
enum LabelId { NameLabelId = 221, EmailLabelId, SituationLabelId, ScreenshotNoteId };

// A failed send may return to Sending through Back and a new attempt; Sent is final, because Back
// is then refused.
enum class SendState { NotYet, Sending, Sent, Failed };

// The window keeps a plain pointer to this object, and input points at the caller's data, so both
// must outlive the window.
struct AssistantState {
    const SendAssistantInput* input = nullptr;
    HWND window = nullptr;
    HFONT font = nullptr;
    AssistantPage page = AssistantPage::Contact;
    // The array size must match the number of AssistantPage values: AddControl indexes by the enum
    // value and ShowPage walks all four entries.
    std::vector<HWND> pageControls[4];  // by AssistantPage
    HWND heading = nullptr;
    HWND status = nullptr;
    SendState send = SendState::NotYet;
    win::UniqueKernelHandle sender;
    bool done = false;
};

bool HaveScreenshot(const AssistantState& s) { return !s.input->screenshotPng.empty(); }

HWND Control(const AssistantState& s, int id) { return ::GetDlgItem(s.window, id); }

// The buffer has one character more than the reported length for the terminating null, and the
// second resize cuts it to what was really copied. For "abc" it holds 4 characters, then 3.
std::wstring TextOf(HWND control) {
    const int length = ::GetWindowTextLengthW(control);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(::GetWindowTextW(control, &text[0], length + 1)));
    return text;
}

std::wstring FieldText(const AssistantState& s, int id) { return TextOf(Control(s, id)); }

// Records the control under its page as well as creating it; ShowPage hides and shows only what is
// recorded here. The heading and the buttons bypass this and so stay visible on every page.
HWND AddControl(AssistantState& s, AssistantPage page, const wchar_t* className, const wchar_t* text, DWORD style,
                DWORD exStyle, int id, int y, int height) {
    HWND control = AddChild(s.window, s.font, className, text, style, exStyle, id, Margin, y, FieldWidth, height);
    s.pageControls[static_cast<int>(page)].push_back(control);
    return control;
}

HWND AddButton(AssistantState& s, const wchar_t* label, DWORD style, int id, int index) {
    // Counts from the right edge: index 0 gives 480 - 16 - 288 - 12 = 164, index 1 gives 266 and
    // index 2 gives 368, whose button ends at 464, one margin from the edge.
    const int x = ClientWidth - Margin - (3 - index) * ButtonWidth - (2 - index) * ButtonGap;
    return AddChild(s.window, s.font, L"BUTTON", label, WS_VISIBLE | WS_TABSTOP | style, 0, id, x, ButtonTop, ButtonWidth,
                    ButtonHeight);
}

// The controls in the order that Tab walks: each page's fields, then the buttons.
void CreateControls(AssistantState& s) {
    // Without SS_NOPREFIX the "&" marks an access key. The dialog manager passes that key on to
    // the next control that can take it, so each label must be created directly before its field.
    const DWORD label = WS_VISIBLE | SS_LEFT;
    const DWORD field = WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
    s.heading = AddChild(s.window, s.font, L"STATIC", L"", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, AssistantHeadingId,
                         Margin, Margin, FieldWidth, 40);

    AddControl(s, AssistantPage::Contact, L"STATIC", L"Your &name (optional):", label, 0, NameLabelId, PageTop, 18);
    AddControl(s, AssistantPage::Contact, L"EDIT", L"", field, WS_EX_CLIENTEDGE, NameEditId, PageTop + 20, 24);
    AddControl(s, AssistantPage::Contact, L"STATIC", L"Your &e-mail address:", label, 0, EmailLabelId, PageTop + 56, 18);
    AddControl(s, AssistantPage::Contact, L"EDIT", L"", field, WS_EX_CLIENTEDGE, EmailEditId, PageTop + 76, 24);

    // The edit field below is 216 - 64 - 20 - 12 = 120 pixels high, which leaves 12 pixels above
    // the buttons.
    AddControl(s, AssistantPage::Situation, L"STATIC", L"&What were you doing when the error occurred?", label, 0,
               SituationLabelId, PageTop, 18);
    // Enter starts a new line here; Tab leaves the field.
    AddControl(s, AssistantPage::Situation, L"EDIT", L"",
               WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL, WS_EX_CLIENTEDGE,
               SituationEditId, PageTop + 20, ButtonTop - PageTop - 20 - 12);

    // Created and ticked even when there is no screenshot; its page is then skipped, and StartSend
    // checks for a screenshot before it reads the box.
    HWND box = AddControl(s, AssistantPage::Screenshot, L"BUTTON", L"&Attach a screenshot of the screen",
                          WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0, ScreenshotBoxId, PageTop + 8, 24);
    ::SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
    AddControl(s, AssistantPage::Screenshot, L"STATIC",
               L"The screenshot shows the whole screen as it was when the error occurred. "
               L"Untick the box if it shows something that should not be sent.",
               label | SS_NOPREFIX, 0, ScreenshotNoteId, PageTop + 40, 48);

    s.status = AddControl(s, AssistantPage::Send, L"STATIC", L"", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0,
                          AssistantStatusId, PageTop + 8, 48);

    AddButton(s, L"< &Back", BS_PUSHBUTTON, AssistantBackId, 0);
    AddButton(s, L"&Next >", BS_DEFPUSHBUTTON, AssistantNextId, 1);
    AddButton(s, L"Cancel", BS_PUSHBUTTON, AssistantCancelId, 2);
}

// Whether the current page has what it needs to go on.
bool PageComplete(const AssistantState& s) {
    // On the last page both outcomes count as complete, so the user can finish after a failure
    // too; NotYet and Sending do not.
    switch (s.page) {
        case AssistantPage::Contact: return LooksLikeEmailAddress(FieldText(s, EmailEditId));
        case AssistantPage::Situation: return HasText(FieldText(s, SituationEditId));
        case AssistantPage::Screenshot: return true;
        case AssistantPage::Send: return s.send == SendState::Sent || s.send == SendState::Failed;
    }
    return false;
}

// Derives labels and enabled states afresh from the page, the fields and the send state, so it
// must run after a change to any of them. "Send" appears on whichever page comes last before
// sending: Screenshot if there is one, otherwise Situation.
void UpdateButtons(AssistantState& s) {
    const bool sending = s.send == SendState::Sending;
    const bool onSend = s.page == AssistantPage::Send;
    HWND next = Control(s, AssistantNextId);
    const wchar_t* label = L"&Next >";
    if (onSend) {
        label = L"&Finish";
    } else if (NextPage(s.page, HaveScreenshot(s)) == AssistantPage::Send) {
        label = L"&Send";
    }
    ::SetWindowTextW(next, label);
    ::EnableWindow(next, PageComplete(s));
    // After a failed send the user may go back and try again; a send in progress
    // runs to its end.
    ::EnableWindow(Control(s, AssistantBackId), s.page != AssistantPage::Contact && !sending && s.send != SendState::Sent);
    ::EnableWindow(Control(s, AssistantCancelId), !onSend);
}

// The last page has no field, so the forward button stands in; while a send runs it is disabled
// and ShowPage leaves the focus alone.
HWND FirstField(const AssistantState& s) {
    switch (s.page) {
        case AssistantPage::Contact: return Control(s, NameEditId);
        case AssistantPage::Situation: return Control(s, SituationEditId);
        case AssistantPage::Screenshot: return Control(s, ScreenshotBoxId);
        default: return Control(s, AssistantNextId);
    }
}

const wchar_t* Heading(AssistantPage page) {
    switch (page) {
        case AssistantPage::Contact:
            return L"Please tell us how we can reach you, in case we have questions about this error.";
        case AssistantPage::Situation: return L"In which situation did the error occur?";
        case AssistantPage::Screenshot: return L"A screenshot helps us to see what happened.";
        default: return L"Sending the bug report";
    }
}

void ShowPage(AssistantState& s, AssistantPage page) {
    s.page = page;
    for (int p = 0; p < 4; ++p) {
        for (HWND control : s.pageControls[p]) ::ShowWindow(control, p == static_cast<int>(page) ? SW_SHOW : SW_HIDE);
    }
    ::SetWindowTextW(s.heading, Heading(page));
    // Must follow the change of s.page, which it reads, and precede the focus check below, which
    // depends on the enabled state set here.
    UpdateButtons(s);
    HWND focus = FirstField(s);
    if (focus != nullptr && ::IsWindowEnabled(focus)) ::SetFocus(focus);
}

// Hidden controls keep their contents, so the fields of all earlier pages can still be read here.
// A retry after a failure reads them again and picks up any edits.
void StartSend(AssistantState& s) {
    SendDetails details;
    details.name = WideToUtf8(FieldText(s, NameEditId));
    details.email = WideToUtf8(FieldText(s, EmailEditId));
    details.situation = WideToUtf8(FieldText(s, SituationEditId));
    if (HaveScreenshot(s) && ::SendMessageW(Control(s, ScreenshotBoxId), BM_GETCHECK, 0, 0) == BST_CHECKED) {
        details.screenshotPng = s.input->screenshotPng;
    }
    s.send = SendState::Sending;
    ::SetWindowTextW(s.status, L"Sending the bug report...");
    s.sender.reset(StartBackgroundSend(s.input->settings, s.input->report, s.window, SendDoneMessage, details));
    // Without a handle the send did not start, so the failure is recorded here instead of waiting
    // for SendDoneMessage.
    if (!s.sender) {
        s.send = SendState::Failed;
        ::SetWindowTextW(s.status, s.input->settings.SendFailedText.c_str());
    }
    // Comes last so that the buttons reflect the state just set: Finish is disabled while sending,
    // but enabled at once if the start failed.
    ShowPage(s, AssistantPage::Send);
}

void FinishSend(AssistantState& s, bool sent) {
    s.send = sent ? SendState::Sent : SendState::Failed;
    s.sender.reset();
    ::SetWindowTextW(s.status, sent ? L"The bug report was sent. Thank you for your help."
                                    : s.input->settings.SendFailedText.c_str());
    UpdateButtons(s);
    if (HWND next = Control(s, AssistantNextId)) ::SetFocus(next);
}

void OnNext(AssistantState& s) {
    // A command may arrive for a disabled button (posted by another program):
    // the page's rule holds all the same.
    if (!PageComplete(s)) return;
    // PageComplete has already held, so the send has ended, well or badly, and the button now
    // means "finish".
    if (s.page == AssistantPage::Send) {
        s.done = true;
        return;
    }
    const AssistantPage next = NextPage(s.page, HaveScreenshot(s));
    if (next == AssistantPage::Send) {
        StartSend(s);
    } else {
        ShowPage(s, next);
    }
}

void OnBack(AssistantState& s) {
    // Repeats the enabling rule of the Back button for commands that arrive regardless. After a
    // failure the state stays Failed until the next StartSend.
    if (s.page == AssistantPage::Contact || s.send == SendState::Sending || s.send == SendState::Sent) return;
    ShowPage(s, PreviousPage(s.page, HaveScreenshot(s)));
}

// Cancel, Escape and the close box. On the last page the upload, once begun,
// runs to its end; after that they close the assistant as "finish" does.
void OnCancel(AssistantState& s) {
    if (s.send == SendState::Sending) return;
    s.done = true;
}

LRESULT CALLBACK AssistantProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* s = static_cast<AssistantState*>(PopupState(window, message, lParam));
    if (s == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case AssistantNextId: OnNext(*s); break;
                case AssistantBackId: OnBack(*s); break;
                case AssistantCancelId:
                case IDCANCEL: OnCancel(*s); break;
                case EmailEditId:
                case SituationEditId:
                    if (HIWORD(wParam) == EN_CHANGE) UpdateButtons(*s);
                    break;
                default: break;
            }
            return 0;
        case DM_GETDEFID:
            // Enter presses the focused button, or else "next", which is also
            // "send" and "finish".
            return DefaultButtonOf(window, AssistantNextId);
        case SendDoneMessage:
            // The loop may have learnt the result from the thread's end first.
            if (s->send == SendState::Sending) FinishSend(*s, wParam != 0);
            return 0;
        case WM_CLOSE:
            OnCancel(*s);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// The loop's next message: false at WM_QUIT (quit set) or when none can be
// read. While the upload runs, its thread's end wakes the wait too: the result
// message the thread posts can be refused (a full message queue), and a send in
// progress cannot be cancelled, so without it the assistant would never close;
// the thread's exit code carries the same result.
bool NextMessage(AssistantState& s, MSG& message, bool& quit) {
    while (s.send == SendState::Sending && s.sender) {
        const HANDLE sender = s.sender.get();
        const DWORD woke = ::MsgWaitForMultipleObjects(1, &sender, FALSE, INFINITE, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) {
            FinishSend(s, SentByThread(sender));
        } else if (woke != WAIT_OBJECT_0 + 1) {
            break;  // the wait failed: the message alone, as below
        } else if (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            quit = message.message == WM_QUIT;
            return !quit;
        }
    }
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    quit = got == 0;
    return got != 0 && got != -1;
}

}  // namespace

SendResult RunSendAssistant(HWND owner, const SendAssistantInput& input) {
    if (!RegisterPopupClass(SendAssistantClass, AssistantProc)) return SendResult::Cancelled;

    AssistantState s;
    s.input = &input;
    s.font = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    s.window = CreatePopup(SendAssistantClass, L"Send bug report", ClientWidth, ClientHeight, owner, &s);
    if (s.window == nullptr) return SendResult::Cancelled;
    CreateControls(s);
    // Modal over the owner: the owner takes no input until the assistant is done.
    const bool ownerWasEnabled = owner != nullptr && ::IsWindowEnabled(owner);
    if (ownerWasEnabled) ::EnableWindow(owner, FALSE);
    ::ShowWindow(s.window, SW_SHOWNORMAL);
    ::SetForegroundWindow(s.window);
    ShowPage(s, AssistantPage::Contact);

    MSG message;
    bool quit = false;
    while (!s.done) {
        if (!NextMessage(s, message, quit)) break;
        if (!::IsDialogMessageW(s.window, &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    // A send still running (the loop ended by WM_QUIT) goes on by itself; its
    // message then finds no window.
    const SendState finalState = s.send;
    // The owner is enabled again before the assistant goes, so that the
    // activation passes back to it.
    if (ownerWasEnabled) ::EnableWindow(owner, TRUE);
    ::DestroyWindow(s.window);
    if (owner != nullptr) ::SetForegroundWindow(owner);
    if (quit) ::PostQuitMessage(static_cast<int>(message.wParam));
    switch (finalState) {
        case SendState::Sent: return SendResult::Sent;
        case SendState::Failed: return SendResult::Failed;
        default: return SendResult::Cancelled;
    }
}

}  // namespace crash
