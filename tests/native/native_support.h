// What the native build puts in place of the program's console and start-up:
// printed lines are kept for the test to read.
#pragma once
#include <string>
#include <vector>

namespace nativetest {

// Every text win::PrintLine or win::PrintText printed, one element each; the
// test clears it.
std::vector<std::string>& PrintedLines();

}  // namespace nativetest
