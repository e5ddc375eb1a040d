// One-line descriptions of Windows error codes for failure messages.
#pragma once
#include <windows.h>
#include <string>

namespace diag {

// Describes the calling thread's last-error value: the bare constant name for the
// seven service-related codes, otherwise "0x%.8X", " - " and the system's message.
// Leaves the last-error value as it found it. Call it right after the failed call.
std::string LastErrorText();

// The system's message text for code, with trailing tabs, line breaks and full
// stops removed; empty when the system has none.
std::string SystemErrorMessage(DWORD code);

// LastErrorText for a given code (pure apart from the message lookup).
std::string DescribeError(DWORD code);

// Removes trailing tab, LF, CR and '.' characters.
std::string TrimMessage(std::string text);

}  // namespace diag
