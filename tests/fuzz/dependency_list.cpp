// A service's dependency list as the service control manager hands it over, read
// within its buffer, edited and written back.
// Input: one byte giving the length of the service name to add and remove, the
// name, then the buffer the list is read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "admin/dependencies.h"
#include "app/command_line.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t nameLength = std::min<size_t>(data[0] % 64, size - 1);
    const std::string name(reinterpret_cast<const char*>(data) + 1, nameLength);
    // The buffer in memory of its own exact size: a read past it is caught.
    const size_t bytes = size - 1 - nameLength;
    std::unique_ptr<char[]> buffer(new char[bytes]);
    if (bytes > 0) std::memcpy(buffer.get(), data + 1 + nameLength, bytes);

    const admin::DependencyList entries = admin::ParseDependencyList(buffer.get(), bytes);
    // Entries are the buffer's leading zero-ended names: written back they give
    // the buffer's start, and read again the same entries.
    const std::string written = admin::SerializeDependencyList(entries);
    FUZZ_CHECK(written.size() >= 2 && written[written.size() - 1] == '\0' && written[written.size() - 2] == '\0');
    if (!entries.empty()) FUZZ_CHECK(std::memcmp(written.data(), buffer.get(), written.size() - 1) == 0);
    for (const std::string& entry : entries) FUZZ_CHECK(!entry.empty() && entry.find('\0') == std::string::npos);
    FUZZ_CHECK(admin::ParseDependencyList(written.data(), written.size()) == entries);
    // A smaller buffer gives the entries that end within it.
    const size_t cut = bytes / 2;
    const admin::DependencyList shorter = admin::ParseDependencyList(buffer.get(), cut);
    FUZZ_CHECK(shorter.size() <= entries.size() && std::equal(shorter.begin(), shorter.end(), entries.begin()));

    admin::DependencyList added = admin::WithDependencyAdded(entries, name);
    FUZZ_CHECK(added.size() == entries.size() + 1 && added.back() == name &&
               std::equal(entries.begin(), entries.end(), added.begin()));
    // Removing takes every entry equal to the name once a to z are upper-cased,
    // the one just added too, and keeps the others in their order.
    const admin::DependencyList removed = admin::WithDependencyRemoved(added, name);
    admin::DependencyList kept;
    for (const std::string& entry : entries) {
        if (app::UpperAscii(entry) != app::UpperAscii(name)) kept.push_back(entry);
    }
    FUZZ_CHECK(removed == kept);
    FUZZ_CHECK(admin::WithDependencyRemoved(removed, name) == removed);
    FUZZ_CHECK(admin::ParseDependencyList(admin::SerializeDependencyList(removed).data(),
                                          admin::SerializeDependencyList(removed).size()) == removed);
    return 0;
}
