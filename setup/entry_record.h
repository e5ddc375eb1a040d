// What the installer package keeps of a service entry across an upgrade: every
// setting the service control manager holds for it, the values under its
// registry key that the manager does not own, and whether it and the services
// that depend on it were running. The package's custom actions read it before
// the earlier version's removal and put it back afterwards (or on a rollback).
// Pure logic: the record, its text form (the custom actions' CustomActionData)
// and the rules about accounts and registry values.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace setup {

// One value under the entry's key or under one of its subkeys (key is the path
// below the entry's key, empty for the key itself). A subkey without values is
// kept as an item with keyOnly set.
struct RegistryItem {
    std::wstring key;
    bool keyOnly = false;
    std::wstring name;
    uint32_t type = 0;
    std::vector<unsigned char> data;
};

struct FailureAction {
    uint32_t type = 0;   // SC_ACTION_NONE, _RESTART, _REBOOT, _RUN_COMMAND
    uint32_t delay = 0;  // milliseconds
};

// The recovery settings (SERVICE_FAILURE_ACTIONS).
struct FailureActions {
    uint32_t resetPeriod = 0;  // seconds
    std::wstring rebootMessage;
    std::wstring command;
    std::vector<FailureAction> actions;
};

struct EntryRecord {
    std::wstring name;
    bool exists = false;
    // QueryServiceConfig.
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::wstring imagePath;
    std::wstring loadOrderGroup;
    std::vector<std::wstring> dependencies;  // services, and load order groups with a leading '+'
    std::wstring account;
    std::wstring displayName;
    // QueryServiceConfig2: empty where this system's service control manager has
    // no such setting (the record then neither reads nor restores it).
    std::optional<std::wstring> description;
    std::optional<bool> delayedAutoStart;
    std::optional<FailureActions> failureActions;
    std::optional<bool> failureActionsOnNonCrashFailures;
    std::optional<uint32_t> sidType;
    std::optional<std::vector<std::wstring>> requiredPrivileges;
    std::optional<uint32_t> preshutdownTimeout;
    // The discretionary access list (QueryServiceObjectSecurity with
    // DACL_SECURITY_INFORMATION), self-relative; empty when not read.
    std::vector<unsigned char> securityDescriptor;
    std::vector<RegistryItem> registry;
    uint32_t currentState = 0;  // SERVICE_STOPPED (1) ... SERVICE_PAUSED (7); 0 without an entry
    std::vector<std::wstring> runningDependants;
};

// The text form: one "key=value" line per field, repeated keys for lists, every
// value escaped so that a line break, a backslash or a vertical bar in a name or
// a registry string cannot end a field. Binary data is hexadecimal.
std::wstring EncodeRecord(const EntryRecord& record);
// False (and the record left in an unspecified state) for a text that
// EncodeRecord cannot have made: an unknown key, a bad number or escape.
bool DecodeRecord(const std::wstring& text, EntryRecord& record);

// Whether a service running as this account needs a password that the service
// control manager keeps to itself (an account of a user). LocalSystem, the local
// and network service accounts, virtual accounts (NT SERVICE\...) and managed
// service accounts (a name ending in '$') need none.
bool AccountNeedsPassword(const std::wstring& account);

// Whether a value directly under the entry's key belongs to the service control
// manager (it is read and restored through the manager's own functions, never
// copied as a registry value), and whether a subkey does.
bool IsManagerValue(const std::wstring& name);
bool IsManagerSubkey(const std::wstring& name);

// Whether the record says that the service ran (or was starting, stopping,
// pausing or paused): the package then starts it again afterwards.
bool WasRunning(const EntryRecord& record);

// A one-line summary for the installer's log, without the values of registry
// items and without the security descriptor (they may hold what an
// administrator keeps private), and without brackets (Wine's msi formats
// them as properties even inside a record's field).
std::wstring Summary(const EntryRecord& record);

}  // namespace setup
