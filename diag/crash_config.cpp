#include "diag/crash_config.h"

#include <vector>

#include "crash/common/module_settings.h"

namespace diag {

std::wstring AnsiToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int chars = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (chars <= 0) return std::wstring();
    std::vector<wchar_t> buffer(static_cast<size_t>(chars));
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), buffer.data(), chars);
    return std::wstring(buffer.data(), buffer.size());
}

double DaySerial(const SYSTEMTIME& localTime) {
    // FILETIME counts 100 ns ticks from 1 January 1601, 109205 days before the
    // serial's day 0. Whole days and the rest are split in integers first, so that
    // midnight comes out as an exact whole number.
    const unsigned long long ticksPerDay = 864000000000ull;
    const long long daysFrom1601To1899 = 109205;
    FILETIME fileTime = {};
    if (!::SystemTimeToFileTime(&localTime, &fileTime)) return 0;
    unsigned long long ticks = (static_cast<unsigned long long>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
    long long days = static_cast<long long>(ticks / ticksPerDay) - daysFrom1601To1899;
    return static_cast<double>(days) + static_cast<double>(ticks % ticksPerDay) / static_cast<double>(ticksPerDay);
}

double CurrentDaySerial() {
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    return DaySerial(now);
}

bool IsBuildTooOld(double now, int buildDay) {
    return buildDay != 0 && now > static_cast<double>(buildDay) + BuildAgeLimitDays;
}

void ConfigureCrashReportUpload(const std::string& productName, const std::string& version) {
    ConfigureCrashReportUploadAt(nullptr, productName, version, CurrentDaySerial(), BuildDay);
}

void ConfigureCrashReportUploadAt(HMODULE module, const std::string& productName, const std::string& version,
                                  double now, int buildDay) {
    // An old build no longer shows or sends reports by itself: its reports would
    // describe code long since mended.
    if (IsBuildTooOld(now, buildDay)) {
        crash::StopLeakChecking();
        crash::StopFreezeWatching();
        crash::ModuleSettings(module).SetAutoShowBugRep(false);
        crash::ModuleSettings(module).SetAutoSend(false);
        crash::ModuleSettings(module).SetAutoSendBox(false);
    }
    if (!crash::ModuleSettings(module).IsValid()) return;
    crash::ModuleSettings(module).SetUploadViaHttp(true);
    crash::ModuleSettings(module).SetHttpServer(crash::UploadEndpoint());
    crash::ModuleSettings(module).AdditionalFields().Set(L"tpl", L"eureka");
    crash::ModuleSettings(module).AdditionalFields().Set(L"product", AnsiToWide(productName + " " + version));
}

}  // namespace diag
