// Path text without any system call: folders end in a backslash, file-name
// characters that Windows refuses are replaced.
#include "env/paths.h"

#include <string>

namespace env {

std::string FolderOfPath(const std::string& path) {
    std::string::size_type cut = path.find_last_of("\\:");
    return WithTrailingBackslash(cut == std::string::npos ? std::string() : path.substr(0, cut + 1));
}

std::string WithTrailingBackslash(std::string path) {
    if (path.empty() || path.back() != '\\') path += '\\';
    return path;
}

std::string ReplaceInvalidChars(const std::string& text, char replacement) {
    static const std::string invalid = "\"*/:<>?\\|";
    std::string result = text;
    for (char& c : result) {
        if (invalid.find(c) != std::string::npos) c = replacement;
    }
    return result;
}

}  // namespace env
