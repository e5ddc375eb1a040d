// What the native build puts in place of the program's console and start-up:
// printed lines are kept for the test to read.
#pragma once
#include <string>
#include <vector>

namespace nativetest {

// Every line win::PrintLine printed since the last Clear.
std::vector<std::string>& PrintedLines();

}  // namespace nativetest
