// Console output of the administrative switches: one message per line on
// standard output, CR LF line ends, shown at once.
#pragma once
#include <string>

namespace win {

// Writes text and a line end.
void PrintLine(const std::string& text);
// Writes text without a line end and flushes it, for progress output.
void PrintText(const std::string& text);

}  // namespace win
