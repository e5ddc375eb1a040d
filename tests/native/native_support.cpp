/*
 * Gives the native build its own win::PrintLine and win::PrintText, which append to one shared
 * list without telling the two apart, and defines app::ProcessExitCode as 0.
 */
#include "native_support.h"

#include "app/settings.h"
#include "win/console.h"

namespace nativetest {
std::vector<std::string>& PrintedLines() {
    static std::vector<std::string> lines;
    return lines;
}
}  // namespace nativetest

namespace win {
void PrintLine(const std::string& text) { nativetest::PrintedLines().push_back(text); }
void PrintText(const std::string& text) { nativetest::PrintedLines().push_back(text); }
}  // namespace win

namespace app {
int ProcessExitCode = 0;
}  // namespace app
