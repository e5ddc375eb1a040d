#include "crash/window/crash_window.h"

#include <commctrl.h>

#include <vector>

#include "crash/window/popup_window.h"
#include "crash/common/text.h"
#include "crash/window/screenshot.h"
#include "crash/window/send_assistant.h"
#include "crash/sending/upload.h"
#include "win/handle.h"

namespace crash {

namespace {

constexpr UINT SendDoneMessage = WM_APP + 1;
constexpr UINT_PTR CountdownTimer = 1;
constexpr int DetailTextId = 113;

// Layout in pixels of the client area: these sizes, or larger where the labels
// of the buttons need more in the window's font.
constexpr int Margin = 16;
constexpr int ClientWidth = 640;
constexpr int ButtonWidth = 116;
constexpr int ButtonHeight = 28;
constexpr int ButtonGap = 6;
constexpr int ButtonTop = 84;
constexpr int ReportHeight = 320;

struct WindowState {
    const CrashWindowInput* input = nullptr;
    HWND window = nullptr;
    HWND buttons[5] = {};  // in FocusedButton order
    HWND status = nullptr;
    HWND report = nullptr;
    HFONT font = nullptr;
    int clientWidth = ClientWidth;
    int buttonHeight = ButtonHeight;
    int secondsLeft = 0;
    bool counting = false;
    // True only while a background upload runs. It blocks a second send and tells RunCrashWindow
    // whether there is a thread to wait for; the assistant does not set it.
    bool sending = false;
    bool reportShown = false;
    bool decided = false;
    CrashOutcome outcome = CrashOutcome::CloseProcess;
    win::UniqueKernelHandle sender;
    std::string screenshot;  // PNG, empty when none could be taken
};

HWND Button(const WindowState& s, int index) { return s.buttons[index]; }

int StatusTop(const WindowState& s) { return ButtonTop + s.buttonHeight + 8; }
int ReportTop(const WindowState& s) { return StatusTop(s) + 26; }
int CollapsedHeight(const WindowState& s) { return ReportTop(s); }
int ExpandedHeight(const WindowState& s) { return ReportTop(s) + ReportHeight + Margin; }

void SetText(HWND control, const std::wstring& text) {
    if (control != nullptr) ::SetWindowTextW(control, text.c_str());
}

HWND FocusTarget(const WindowState& s);

// Only records the choice. The loop in RunCrashWindow tests decided after each dispatched message
// and takes the window down itself.
void Decide(WindowState& s, CrashOutcome outcome) {
    s.decided = true;
    s.outcome = outcome;
}

// KillTimer does not remove a WM_TIMER that is already queued; clearing counting is what makes the
// window procedure ignore such a late tick.
void StopCountdown(WindowState& s) {
    if (!s.counting) return;
    ::KillTimer(s.window, CountdownTimer);
    s.counting = false;
    SetText(Button(s, FocusContinue), ContinueLabel(-1));
}

// Sending with the user: the assistant asks for the details and sends.
void SendWithAssistant(WindowState& s) {
    if (s.sending) return;
    const SendResult result = RunSendAssistant(s.window, {s.input->settings, s.input->report, s.screenshot});
    // A result other than Sent or Failed leaves the status line and the button untouched, so the
    // user can start again.
    if (result == SendResult::Sent) {
        SetText(s.status, L"The bug report was sent.");
        ::EnableWindow(Button(s, FocusSend), FALSE);
    } else if (result == SendResult::Failed) {
        SetText(s.status, s.input->settings.SendFailedText);
    }
    // The Send button may just have been disabled, and a disabled control gets no keyboard input,
    // so the focus is chosen anew.
    if (HWND target = FocusTarget(s)) ::SetFocus(target);
}

// Sending without the user (AutoSend): no assistant, no details.
void StartSend(WindowState& s) {
    if (s.sending) return;
    // The thread reports by a posted message, which is handled only when the message loop runs
    // again, so sending cannot be cleared before this function ends.
    s.sending = true;
    ::EnableWindow(Button(s, FocusSend), FALSE);
    SetText(s.status, L"Sending the bug report...");
    s.sender.reset(StartBackgroundSend(s.input->settings, s.input->report, s.window, SendDoneMessage));
    // Without a thread no SendDoneMessage will arrive, so the sending state has to be undone here.
    if (!s.sender) {
        s.sending = false;
        ::EnableWindow(Button(s, FocusSend), TRUE);
        SetText(s.status, s.input->settings.SendFailedText);
    }
}

void ShowReport(WindowState& s, bool show) {
    s.reportShown = show;
    ResizePopup(s.window, s.clientWidth, show ? ExpandedHeight(s) : CollapsedHeight(s));
    ::ShowWindow(s.report, show ? SW_SHOW : SW_HIDE);
    SetText(Button(s, FocusShow), show ? L"&Hide bug report" : L"&Show bug report");
}

HWND AddControl(WindowState& s, const wchar_t* className, const std::wstring& text, DWORD style, int id, int x, int y,
                int width, int height) {
    return AddChild(s.window, s.font, className, text, style, 0, id, x, y, width, height);
}

// What a button shows of its label: "&&" is one ampersand, a single "&" only
// underlines the letter after it.
std::wstring ShownText(const std::wstring& label) {
    std::wstring shown;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == L'&' && ++i == label.size()) break;
        shown += label[i];
    }
    return shown;
}

// The labels the continue button carries during a countdown from secondsLeft, as
// wide as any: no number is wider than one of as many digits, all of them its
// widest digit, whatever the font.
std::vector<std::wstring> CountdownLabels(int secondsLeft) {
    const std::wstring first = ContinueLabel(secondsLeft);
    std::vector<std::wstring> labels;
    for (wchar_t digit = L'0'; digit <= L'9'; ++digit) {
        std::wstring label = first;
        for (wchar_t& c : label) c = c >= L'0' && c <= L'9' ? digit : c;
        labels.push_back(label);
    }
    return labels;
}

// Each button as wide and as high as the widest label it can carry needs in the
// window's font (never smaller than the standard size): the text, the margins a
// themed button keeps beside it (BCM_GETTEXTMARGIN; a classic button answers
// nothing), and on each side the button's edge and as much again for the focus
// rectangle and the pressed label's shift. The window grows to hold the row.
void LayOutButtons(WindowState& s, const std::vector<std::wstring> labels[5]) {
    win::WindowDc dc(s.window);
    HGDIOBJ previous = dc.get() != nullptr ? ::SelectObject(dc.get(), s.font) : nullptr;
    const int insetX = 2 * ::GetSystemMetrics(SM_CXEDGE), insetY = 2 * ::GetSystemMetrics(SM_CYEDGE);
    int widths[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (s.buttons[i] == nullptr) continue;
        RECT margin = {};
        if (!::SendMessageW(s.buttons[i], BCM_GETTEXTMARGIN, 0, reinterpret_cast<LPARAM>(&margin))) margin = RECT{};
        SIZE text = {};  // the widest label, in the font's height
        for (const std::wstring& label : labels[i]) {
            const std::wstring shown = ShownText(label);
            SIZE extent = {};
            if (dc.get() != nullptr &&
                ::GetTextExtentPoint32W(dc.get(), shown.c_str(), static_cast<int>(shown.size()), &extent)) {
                if (extent.cx > text.cx) text.cx = extent.cx;
                if (extent.cy > text.cy) text.cy = extent.cy;
            }
        }
        const int width = static_cast<int>(text.cx) + 2 * insetX + margin.left + margin.right;
        const int height = static_cast<int>(text.cy) + 2 * insetY + margin.top + margin.bottom;
        widths[i] = width > ButtonWidth ? width : ButtonWidth;
        if (height > s.buttonHeight) s.buttonHeight = height;
    }
    if (previous != nullptr) ::SelectObject(dc.get(), previous);
    int x = Margin;
    for (int i = 0; i < 5; ++i) {
        if (s.buttons[i] == nullptr) continue;
        ::SetWindowPos(s.buttons[i], nullptr, x, ButtonTop, widths[i], s.buttonHeight, SWP_NOZORDER | SWP_NOACTIVATE);
        x += widths[i] + ButtonGap;
    }
    const int rowWidth = x - ButtonGap + Margin;
    if (rowWidth > s.clientWidth) s.clientWidth = rowWidth;
}

void CreateControls(WindowState& s) {
    const ModuleSettingsRecord& settings = s.input->settings;
    struct ButtonPlan {
        bool visible;
        int id;
        std::vector<std::wstring> labels;  // the first is shown at once
    } plans[5] = {
        {settings.SendBtnVis, SendButtonId, {L"&Send bug report"}},
        {settings.ShowBtnVis, ShowButtonId, {L"&Show bug report", L"&Hide bug report"}},
        {settings.ContinueBtnVis, ContinueButtonId, {ContinueLabel(s.counting ? s.secondsLeft : -1), ContinueLabel(-1)}},
        {settings.RestartBtnVis, RestartButtonId, {L"&Restart application"}},
        {settings.CloseBtnVis, CloseButtonId, {L"C&lose application"}},
    };
    if (s.counting) {
        for (std::wstring& label : CountdownLabels(s.secondsLeft)) plans[FocusContinue].labels.push_back(label);
    }
    std::vector<std::wstring> labels[5];
    for (int i = 0; i < 5; ++i) {
        if (!plans[i].visible) continue;
        s.buttons[i] = AddControl(s, L"BUTTON", plans[i].labels[0], WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, plans[i].id,
                                  Margin, ButtonTop, ButtonWidth, ButtonHeight);
        labels[i] = plans[i].labels;
    }
    LayOutButtons(s, labels);
    // Continuing is offered only where the program can go on.
    if (!s.input->facts.continuable) ::EnableWindow(Button(s, FocusContinue), FALSE);

    AddControl(s, L"STATIC", settings.CrashMessage, WS_VISIBLE | SS_LEFT | SS_NOPREFIX, MessageTextId, Margin, Margin,
               s.clientWidth - 2 * Margin, 20);
    AddControl(s, L"STATIC", Utf8ToWide(s.input->facts.message), WS_VISIBLE | SS_LEFT | SS_NOPREFIX, DetailTextId,
               Margin, Margin + 24, s.clientWidth - 2 * Margin, 40);
    s.status = AddControl(s, L"STATIC", L"", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, StatusTextId, Margin, StatusTop(s),
                          s.clientWidth - 2 * Margin, 20);
    s.report = AddControl(s, L"EDIT", Utf8ToWide(s.input->report),
                          WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL |
                              ES_AUTOHSCROLL,
                          ReportTextId, Margin, ReportTop(s), s.clientWidth - 2 * Margin, ReportHeight);
    ResizePopup(s.window, s.clientWidth, CollapsedHeight(s));
}

// The button that gets the focus: the one whose automatic action counts down,
// otherwise the configured one, otherwise the first that can be pressed.
HWND FocusTarget(const WindowState& s) {
    auto usable = [](HWND button) { return button != nullptr && ::IsWindowEnabled(button); };
    if (s.counting && usable(Button(s, FocusContinue))) return Button(s, FocusContinue);
    int configured = s.input->settings.FocusedBtn;
    // The setting serves as an array index, so a value outside 0 to 4 has to be ruled out first.
    if (configured >= 0 && configured < 5 && usable(Button(s, configured))) return Button(s, configured);
    for (HWND button : s.buttons) {
        if (usable(button)) return button;
    }
    return nullptr;
}

void OnCommand(WindowState& s, int id) {
    // Pressing any of the buttons ends the countdown, even one that only shows the report;
    // otherwise the window could decide by itself while the user reads or works in the assistant.
    StopCountdown(s);
    switch (id) {
        case SendButtonId: SendWithAssistant(s); break;
        case ShowButtonId: ShowReport(s, !s.reportShown); break;
        case ContinueButtonId:
            if (s.input->facts.continuable) Decide(s, CrashOutcome::ContinueThread);
            break;
        case RestartButtonId: Decide(s, CrashOutcome::RestartProcess); break;
        case CloseButtonId: Decide(s, CrashOutcome::CloseProcess); break;
        default: break;
    }
}

LRESULT CALLBACK CrashWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* s = static_cast<WindowState*>(PopupState(window, message, lParam));
    if (s == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
        case WM_COMMAND:
            // The test relies on the five button identifiers being consecutive. Escape arrives
            // through IsDialogMessageW as IDCANCEL, which is 2 and therefore ignored.
            if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) >= SendButtonId && LOWORD(wParam) <= CloseButtonId) {
                OnCommand(*s, LOWORD(wParam));
            }
            return 0;
        case DM_GETDEFID:
            // Enter presses the focused button.
            return DefaultButtonOf(window, 0);
        case WM_TIMER:
            if (wParam == CountdownTimer && s->counting) {
                // With AutoDelay 3 the label starts at (3), the first two ticks show (2) and (1),
                // and the third decides.
                if (--s->secondsLeft <= 0) {
                    StopCountdown(*s);
                    Decide(*s, CrashOutcome::ContinueThread);
                } else {
                    SetText(Button(*s, FocusContinue), ContinueLabel(s->secondsLeft));
                }
            }
            return 0;
        case SendDoneMessage:
            s->sending = false;
            SetText(s->status, wParam != 0 ? L"The bug report was sent." : s->input->settings.SendFailedText);
            // After a failure the user may try again.
            if (wParam == 0) ::EnableWindow(Button(*s, FocusSend), TRUE);
            return 0;
        case WM_CLOSE:
            // Closing the window is the mildest choice it offers.
            StopCountdown(*s);
            Decide(*s, s->input->facts.continuable ? CrashOutcome::ContinueThread : CrashOutcome::CloseProcess);
            // DefWindowProcW would destroy the window at once; it has to live until the loop has
            // ended.
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

std::wstring WindowTitle() {
    const std::wstring text = ModulePath(nullptr);
    size_t cut = text.find_last_of(L"\\/:");
    return cut == std::wstring::npos ? text : text.substr(cut + 1);
}

}  // namespace

// A negative value gives the label without a number; 0 would still be shown as (0).
std::wstring ContinueLabel(int secondsLeft) {
    std::wstring label = L"&Continue application";
    if (secondsLeft >= 0) label += L" (" + std::to_wstring(secondsLeft) + L")";
    return label;
}

CrashOutcome RunCrashWindow(const CrashWindowInput& input) {
    const CrashOutcome fallback = input.facts.continuable ? CrashOutcome::ContinueThread : CrashOutcome::CloseProcess;
    if (!RegisterPopupClass(CrashWindowClass, CrashWindowProc)) return fallback;

    WindowState s;
    s.input = &input;
    s.font = input.font != nullptr ? input.font : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    s.counting = input.countdown;
    s.secondsLeft = input.settings.AutoDelay;
    if (s.counting && s.secondsLeft <= 0) return CrashOutcome::ContinueThread;
    // The screenshot shows the screen at the fault, before this window is drawn.
    if (input.settings.SendBtnVis && input.settings.ScrShotDepth > 0 &&
        !(input.settings.F1NoScrShot && IsClassInList(input.facts.className, input.settings.F1Classes))) {
        s.screenshot = CaptureScreenPng();
    }

    s.window = CreatePopup(CrashWindowClass, WindowTitle(), s.clientWidth, CollapsedHeight(s), nullptr, &s);
    if (s.window == nullptr) return fallback;
    CreateControls(s);
    if (input.settings.AutoShowBugRep) ShowReport(s, true);
    if (s.counting) ::SetTimer(s.window, CountdownTimer, 1000, nullptr);
    ::ShowWindow(s.window, SW_SHOWNORMAL);
    ::SetForegroundWindow(s.window);
    if (HWND target = FocusTarget(s)) ::SetFocus(target);
    if (input.settings.AutoSend) StartSend(s);

    MSG message;
    while (!s.decided) {
        BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        if (!::IsDialogMessageW(s.window, &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    if (s.counting) ::KillTimer(s.window, CountdownTimer);
    ::DestroyWindow(s.window);
    const CrashOutcome outcome = s.decided ? s.outcome : fallback;
    // An upload in progress finishes by itself when the program goes on; a
    // process about to end gives it its time first.
    if (s.sending && s.sender && outcome != CrashOutcome::ContinueThread) ::WaitForSingleObject(s.sender.get(), SendWaitMs);
    return outcome;
}

}  // namespace crash
