// What start-up hands the crash reporter.
#pragma once
#include <string>

namespace diag {

// Converts an ANSI byte string to UTF-16 (the crash reporter's settings take UTF-16).
std::wstring AnsiToWide(const std::string& text);

// Sets up the upload of crash reports for the product and version.
void ConfigureCrashReportUpload(const std::string& productName, const std::string& version);

}  // namespace diag
