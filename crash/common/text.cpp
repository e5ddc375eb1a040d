#include "crash/common/text.h"

namespace crash {

std::wstring ModulePath(HMODULE module) {
    // A path that does not fit comes back cut to the buffer, with the count equal
    // to its size: try again with a larger one, up to the longest path Windows has.
    for (DWORD size = MAX_PATH;; size *= 2) {
        std::wstring buffer(size, L'\0');
        const DWORD length = ::GetModuleFileNameW(module, &buffer[0], size);
        if (length == 0) return std::wstring();
        // The count leaves out the closing null, so a path that fits is shorter than its buffer:
        // 259 characters fit in 260, while 260 take the next round with 520.
        if (length < size) return buffer.substr(0, length);
        // Doubling from 260 reaches 33280 as the first size past this bound, so there are eight
        // tries at most.
        if (size >= 32768) return std::wstring();
    }
}

std::string WideToUtf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string result(static_cast<size_t>(bytes), '\0');
    // A conversion that fails after the size was known leaves nothing of the text.
    if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], bytes, nullptr,
                              nullptr) != bytes) {
        return std::string();
    }
    return result;
}

std::wstring Utf8ToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int chars = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (chars <= 0) return std::wstring();
    std::wstring result(static_cast<size_t>(chars), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], chars);
    return result;
}

std::string OneLine(const std::string& value) {
    std::string line;
    line.reserve(value.size());
    for (char c : value) {
        if (c == '\r') {
            line += "\\r";
        } else if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    return line;
}

std::string HeadLine(const std::string& name, const std::string& value) {
    std::string line = OneLine(name);
    // Lines up the colons: "program" gets 12 blanks, while a longer name stays whole.
    if (line.size() < 19) line.append(19 - line.size(), ' ');
    return line + ": " + OneLine(value) + "\r\n";
}

bool IsClassInList(const std::string& className, const std::wstring& list) {
    const std::string names = WideToUtf8(list);
    size_t start = 0;
    while (start <= names.size()) {
        size_t end = names.find(',', start);
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(start, end - start);
        name.erase(0, name.find_first_not_of(' '));
        // A name of blanks only is empty by now; npos + 1 is then 0, which is a valid position in
        // an empty string.
        name.erase(name.find_last_not_of(' ') + 1);
        if (!name.empty() && name == className) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace crash
