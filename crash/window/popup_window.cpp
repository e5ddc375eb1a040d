#include "crash/window/popup_window.h"

namespace crash {

namespace {
constexpr DWORD PopupStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU;
constexpr DWORD PopupExStyle = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;

SIZE FrameSize(DWORD style, DWORD exStyle, int clientWidth, int clientHeight) {
    RECT frame = {0, 0, clientWidth, clientHeight};
    ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    // Left and top become negative to make room for border and caption, so the full size is the
    // difference of the edges.
    return {frame.right - frame.left, frame.bottom - frame.top};
}
}  // namespace

bool RegisterPopupClass(const wchar_t* className, WNDPROC procedure) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    windowClass.lpszClassName = className;
    // A class still registered from an earlier window counts as success, so a window can be opened
    // repeatedly in one process.
    return ::RegisterClassExW(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND CreatePopup(const wchar_t* className, const std::wstring& title, int clientWidth, int clientHeight, HWND owner,
                 void* state) {
    const SIZE size = FrameSize(PopupStyle, PopupExStyle, clientWidth, clientHeight);
    const int x = (::GetSystemMetrics(SM_CXSCREEN) - size.cx) / 2;
    const int y = (::GetSystemMetrics(SM_CYSCREEN) - size.cy) / 3;
    HWND window = ::CreateWindowExW(PopupExStyle, className, title.c_str(), PopupStyle, x > 0 ? x : 0, y > 0 ? y : 0,
                                    size.cx, size.cy, owner, nullptr, ::GetModuleHandleW(nullptr), state);
    // A window whose procedure cannot find its state would answer no button, and
    // nothing would close it: none at all is the sounder failure.
    if (window != nullptr && reinterpret_cast<void*>(::GetWindowLongPtrW(window, GWLP_USERDATA)) != state) {
        ::DestroyWindow(window);
        return nullptr;
    }
    return window;
}

void* PopupState(HWND window, UINT message, LPARAM lParam) {
    // Messages sent before WM_NCCREATE get null, which the window procedure must be ready for.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    return reinterpret_cast<void*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT DefaultButtonOf(HWND window, int fallbackId) {
    HWND focus = ::GetFocus();
    if (focus != nullptr && ::GetParent(focus) == window) {
        const LRESULT code = ::SendMessageW(focus, WM_GETDLGCODE, 0, 0);
        // Only a focused push button is reported as the default; with an edit control focused, the
        // fallback applies.
        if ((code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0) {
            return MAKELRESULT(::GetDlgCtrlID(focus), DC_HASDEFID);
        }
    }
    return fallbackId != 0 ? MAKELRESULT(fallbackId, DC_HASDEFID) : 0;
}

void ResizePopup(HWND window, int clientWidth, int clientHeight) {
    // The styles are read from the window itself, so the frame is calculated for what it has now.
    const SIZE size = FrameSize(static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)),
                                static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE)), clientWidth, clientHeight);
    ::SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND AddChild(HWND parent, HFONT font, const wchar_t* className, const std::wstring& text, DWORD style, DWORD exStyle,
              int id, int x, int y, int width, int height) {
    // For a child window the menu parameter carries the control identifier.
    HWND control = ::CreateWindowExW(exStyle, className, text.c_str(), WS_CHILD | style, x, y, width, height, parent,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
    if (control != nullptr && font != nullptr) ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
}

}  // namespace crash
