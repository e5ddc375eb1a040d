/*
 * Holds two process-wide settings behind set and get functions; until they are set, the defaults
 * below apply.
 */
#include "crash/module_settings.h"

namespace crash {

namespace {
int autoDelay = 60;
std::wstring bugRepFile = L"bugreport.txt";
}  // namespace

void SetAutoDelay(int seconds) { autoDelay = seconds; }
int AutoDelay() { return autoDelay; }
void SetBugRepFile(const std::wstring& path) { bugRepFile = path; }
std::wstring BugRepFile() { return bugRepFile; }

}  // namespace crash
