// The crash reporter's settings for the program's module. (Minimal for now: the
// crash-reporter layer grows the rest of its settings interface.)
#pragma once
#include <string>

namespace crash {

void SetAutoDelay(int seconds);
int AutoDelay();
void SetBugRepFile(const std::wstring& path);
std::wstring BugRepFile();

}  // namespace crash
