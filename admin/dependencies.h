// Another service's dependency on this one, and another service's start type.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace admin {

// Makes the named service depend on this program's service.
void AddServiceDependency(const std::string& serviceName);
// Takes every dependency on this program's service from the named service.
void RemoveServiceDependency(const std::string& serviceName);
// Sets the named service's start type: A automatic, M manual, any other disabled.
void ChangeServiceStartType(const std::string& serviceName, char startTypeLetter);

// The room for one read of a service's configuration, its strings included.
constexpr std::size_t kConfigBufferBytes = 4096;

// A dependency list as its entries, in their order and letter case; entries that
// begin with "+" (load-order groups) are entries like any other.
using DependencyList = std::vector<std::string>;

// Reads a list of zero-ended names closed by an empty name, entry by entry up to
// the first empty entry, never reading more than maxBytes bytes. A null list is
// empty; a name that is not ended within maxBytes is not taken.
DependencyList ParseDependencyList(const char* list, std::size_t maxBytes);
// The entries with name appended, even when it is there already.
DependencyList WithDependencyAdded(DependencyList entries, const std::string& name);
// The entries without every one that equals name once the letters a to z of
// both are upper-cased.
DependencyList WithDependencyRemoved(const DependencyList& entries, const std::string& name);
// Each entry followed by a zero character, then one more zero character; an
// empty list is two zero characters (which clears a service's dependencies,
// where a null pointer would leave them unchanged).
std::string SerializeDependencyList(const DependencyList& entries);

}  // namespace admin
