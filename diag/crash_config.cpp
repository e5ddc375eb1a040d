#include "diag/crash_config.h"

#include <windows.h>

#include <vector>

namespace diag {

std::wstring AnsiToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int chars = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (chars <= 0) return std::wstring();
    std::vector<wchar_t> buffer(static_cast<size_t>(chars));
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), buffer.data(), chars);
    return std::wstring(buffer.data(), buffer.size());
}

void ConfigureCrashReportUpload(const std::string& productName, const std::string& version) {
    (void)productName;
    (void)version;
}

}  // namespace diag
