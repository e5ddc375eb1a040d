// What start-up hands the crash reporter: the upload of reports, the additional
// fields sent with them, and the build-age rule.
#pragma once
#include <windows.h>

#include <string>

namespace diag {

// The day this build was made, in days since 30 December 1899; 0 switches the
// build-age rule off.
constexpr int BuildDay = 44420;  // 12 August 2021
// A build older than this many days no longer shows or sends reports by itself.
constexpr int BuildAgeLimitDays = 210;

// Converts an ANSI byte string to UTF-16 (the crash reporter's settings take UTF-16).
std::wstring AnsiToWide(const std::string& text);

// A local date and time as a day serial: whole days since 30 December 1899, the
// time of day as the fraction.
double DaySerial(const SYSTEMTIME& localTime);
double CurrentDaySerial();

// Whether a build of buildDay counts as too old at the moment now: later than
// midnight at the start of day buildDay + 210. Exactly that midnight is not
// older; buildDay 0 never is.
bool IsBuildTooOld(double now, int buildDay);

// Sets up the upload of crash reports for the product and version, with the
// current date and BuildDay, for the program's module.
void ConfigureCrashReportUpload(const std::string& productName, const std::string& version);

// The same for the settings of module (null: the program) at the moment now
// with the build day buildDay.
void ConfigureCrashReportUploadAt(HMODULE module, const std::string& productName, const std::string& version,
                                  double now, int buildDay);

}  // namespace diag
