// Dependency lists written readably in the tests.
#pragma once
#include <string>

namespace admintest {

// A list written with "|" for each zero character.
inline std::string Zeros(std::string text) {
    for (char& c : text) {
        if (c == '|') c = '\0';
    }
    return text;
}

}  // namespace admintest
