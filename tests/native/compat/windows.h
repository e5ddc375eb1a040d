// The little of <windows.h> that the pure sources' headers name, for the native
// Linux build of the sanitizer tests and fuzzers. Nothing here talks to a system:
// the last-error value is a per-thread variable, and no code has a system message.
#pragma once
#include <cstdarg>

using DWORD = unsigned int;  // 32 bits, as on Windows
using HMODULE = struct NativeModule*;

constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

namespace nativecompat {
inline DWORD& LastError() {
    static thread_local DWORD value = 0;
    return value;
}
}  // namespace nativecompat

inline DWORD GetLastError() { return nativecompat::LastError(); }
inline void SetLastError(DWORD code) { nativecompat::LastError() = code; }
inline DWORD FormatMessageA(DWORD, const void*, DWORD, DWORD, char*, DWORD, va_list*) { return 0; }
