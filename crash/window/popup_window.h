// What the crash window and the send assistant share as windows: a top-most
// popup with a caption and a close box, placed a third of the way down the
// screen, whose procedure finds its state in GWLP_USERDATA, and child controls
// in the GUI font.
#pragma once
#include <windows.h>

#include <string>

namespace crash {

// Registers the class (arrow cursor, dialog background) unless it already is.
bool RegisterPopupClass(const wchar_t* className, WNDPROC procedure);

// Creates the popup with a client area of the given size over owner (null:
// none). state reaches the procedure through PopupState; null when the window
// cannot be made or the state did not reach it.
HWND CreatePopup(const wchar_t* className, const std::wstring& title, int clientWidth, int clientHeight, HWND owner,
                 void* state);

// The state given to CreatePopup, for every message from WM_NCCREATE on; null
// before that.
void* PopupState(HWND window, UINT message, LPARAM lParam);

// The answer to DM_GETDEFID, which the dialog manager asks for when Enter is
// pressed: the push button that has the focus, as in a dialog box, otherwise
// fallbackId (0: none).
LRESULT DefaultButtonOf(HWND window, int fallbackId);

// Resizes the popup so that its client area has the given size.
void ResizePopup(HWND window, int clientWidth, int clientHeight);

// A child control of the popup, in font (null: the system font).
HWND AddChild(HWND parent, HFONT font, const wchar_t* className, const std::wstring& text, DWORD style, DWORD exStyle,
              int id, int x, int y, int width, int height);

}  // namespace crash
