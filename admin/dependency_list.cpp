// The pure editing of a service's dependency list; admin/dependencies.cpp reads
// and writes the list through the service control manager.
#include "admin/dependencies.h"

#include <string>

namespace admin {

namespace {
// Works on its own copy, so the caller's text keeps its letter case. Bytes outside a to z,
// accented letters included, pass through and must match exactly.
std::string UpperAsciiLetters(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}
}  // namespace

DependencyList ParseDependencyList(const char* list, std::size_t maxBytes) {
    DependencyList entries;
    if (list == nullptr) return entries;
    std::size_t pos = 0;
    // The bound is tested before the byte is read, so a maxBytes of 0 reads nothing even from a
    // non-null list.
    while (pos < maxBytes && list[pos] != '\0') {
        std::size_t end = pos;
        while (end < maxBytes && list[end] != '\0') ++end;
        if (end == maxBytes) break;  // not ended inside the buffer
        entries.emplace_back(list + pos, end - pos);
        // Steps over the closing zero: for "A\0BC\0\0" pos goes 0, 2, 5, and the zero at 5 ends
        // the loop.
        pos = end + 1;
    }
    return entries;
}

DependencyList WithDependencyAdded(DependencyList entries, const std::string& name) {
    entries.push_back(name);
    return entries;
}

DependencyList WithDependencyRemoved(const DependencyList& entries, const std::string& name) {
    const std::string key = UpperAsciiLetters(name);
    DependencyList kept;
    for (const std::string& entry : entries) {
        if (UpperAsciiLetters(entry) != key) kept.push_back(entry);
    }
    return kept;
}

std::string SerializeDependencyList(const DependencyList& entries) {
    // The code below would write just one zero here.
    if (entries.empty()) return std::string(2, '\0');
    std::string list;
    for (const std::string& entry : entries) {
        list += entry;
        list += '\0';
    }
    // Entries A and BC give six bytes: A, 0, B, C, 0, 0.
    list += '\0';
    return list;
}

}  // namespace admin
