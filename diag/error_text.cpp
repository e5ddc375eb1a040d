#include "diag/error_text.h"

#include <cstdio>

namespace diag {

namespace {
struct NamedCode {
    DWORD code;
    const char* name;
};
// The codes that ChangeServiceConfig documents: shown by name alone.
const NamedCode kNamedCodes[] = {
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {52, "ERROR_DUP_NAME"},
    {87, "ERROR_INVALID_PARAMETER"},
    {1057, "ERROR_INVALID_SERVICE_ACCOUNT"},
    {1059, "ERROR_CIRCULAR_DEPENDENCY"},
    {1072, "ERROR_SERVICE_MARKED_FOR_DELETE"},
};
constexpr DWORD kMessageBufferChars = 1025;
}  // namespace

std::string TrimMessage(std::string text) {
    while (!text.empty()) {
        char last = text.back();
        if (last != '\t' && last != '\n' && last != '\r' && last != '.') break;
        text.pop_back();
    }
    return text;
}

std::string SystemErrorMessage(DWORD code) {
    char buffer[kMessageBufferChars] = {};
    // No FORMAT_MESSAGE_IGNORE_INSERTS: a message that needs inserts is not
    // obtained at all, and then there is no text.
    DWORD stored = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buffer,
                                    kMessageBufferChars, nullptr);
    if (stored == 0) return std::string();
    buffer[kMessageBufferChars - 1] = '\0';
    return TrimMessage(std::string(buffer));
}

std::string DescribeError(DWORD code) {
    for (const NamedCode& named : kNamedCodes) {
        if (named.code == code) return named.name;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%.8lX", static_cast<unsigned long>(code));
    std::string text = hex;
    std::string message = SystemErrorMessage(code);
    if (!message.empty()) text += " - " + message;
    return text;
}

std::string LastErrorText() {
    DWORD code = ::GetLastError();
    std::string text = DescribeError(code);
    // The lookup may have changed it; callers may still want the original.
    ::SetLastError(code);
    return text;
}

}  // namespace diag
