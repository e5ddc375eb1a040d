// Entries in the Windows Application event log, shown through the program's own
// message table (each identifier stands for "%1" and a line break).
#pragma once
#include <windows.h>
#include <string>

namespace diag {

enum EventKind : unsigned char { EventInformation = 0, EventWarning = 1, EventError = 2 };

constexpr DWORD EventIdInformation = 0x40000001;
constexpr DWORD EventIdWarning = 0x80000002;
constexpr DWORD EventIdError = 0xC0000003;

constexpr const char* EventLogSourceKeyPrefix = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\";

struct EventTypeAndId {
    WORD type;
    DWORD id;
};
// The event type and identifier for a kind; any unknown kind is information.
EventTypeAndId MapEventKind(unsigned char kind);

// Registers the program file as the source's message file. True when the key was
// opened or created and both values were stored.
bool RegisterEventLogSource(const std::string& source);

// One entry with text as its only insertion string. An empty text does nothing.
// The first report of the process registers the source first; never fails.
void ReportToEventLog(unsigned char kind, const std::string& source, const std::string& text) noexcept;

// Test support: makes the next report register the source again.
void ResetEventLogRegistration();

}  // namespace diag
