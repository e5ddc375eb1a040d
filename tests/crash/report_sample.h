// Sample reports for the bug report file tests.
#pragma once
#include <cstddef>
#include <string>

#include "crash/common/report_file.h"

namespace crashtest {

// A report of exactly size bytes, tagged so that a test can tell which survived.
inline std::string Report(const std::string& tag, std::size_t size) {
    std::string text = std::string(crash::ReportStartLine) + "\r\n" + tag + "\r\n";
    while (text.size() + 9 <= size) text += "line.\r\n";
    text.append(size - text.size() - 2, 'x');
    return text + "\r\n";
}

}  // namespace crashtest
