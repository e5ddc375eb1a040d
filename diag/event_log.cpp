#include "diag/event_log.h"

#include <atomic>

#include "env/paths.h"
#include "win/api.h"
#include "win/handle.h"

namespace diag {

namespace {
// One flag for the process: set until a registration has gone through. Two first
// reports that overlap may both register, which stores the same values twice.
std::atomic<bool> registrationPending{true};
}  // namespace

EventTypeAndId MapEventKind(unsigned char kind) {
    switch (kind) {
        case EventWarning:
            return {EVENTLOG_WARNING_TYPE, EventIdWarning};
        case EventError:
            return {EVENTLOG_ERROR_TYPE, EventIdError};
        default:
            return {EVENTLOG_INFORMATION_TYPE, EventIdInformation};
    }
}

namespace {
enum class Registration { KeyRefused, StoreFailed, Done };

Registration RegisterSource(const std::string& source) {
    std::string keyName = std::string(EventLogSourceKeyPrefix) + source;
    win::UniqueRegKey key;
    if (win::Api.RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        return Registration::KeyRefused;
    }
    std::string messageFile = env::GetModuleFileNameNative(nullptr);
    DWORD typesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    bool stored = win::Api.RegSetValueExA(key.get(), "EventMessageFile", 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(messageFile.c_str()),
                                          static_cast<DWORD>(messageFile.size() + 1)) == ERROR_SUCCESS;
    stored = win::Api.RegSetValueExA(key.get(), "TypesSupported", 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&typesSupported),
                                     sizeof typesSupported) == ERROR_SUCCESS &&
             stored;
    return stored ? Registration::Done : Registration::StoreFailed;
}
}  // namespace

bool RegisterEventLogSource(const std::string& source) { return RegisterSource(source) == Registration::Done; }

void ReportToEventLog(unsigned char kind, const std::string& source, const std::string& text) noexcept {
    if (text.empty()) return;
    try {
        // A key that cannot be opened (no rights) will not open next time either:
        // the flag is cleared. Values that could not be stored leave it set, so the
        // next report tries again. The entry goes out in every case.
        if (registrationPending.load() && RegisterSource(source) != Registration::StoreFailed) {
            registrationPending.store(false);
        }
        HANDLE handle = win::Api.RegisterEventSourceA(nullptr, source.c_str());
        if (handle == nullptr) return;
        EventTypeAndId mapped = MapEventKind(kind);
        LPCSTR strings[1] = {text.c_str()};
        win::Api.ReportEventA(handle, mapped.type, 0, mapped.id, nullptr, 1, 0, strings, nullptr);
        win::Api.DeregisterEventSource(handle);
    } catch (...) {
        // A failed event-log call never stops the program.
    }
}

void ResetEventLogRegistration() { registrationPending.store(true); }

}  // namespace diag
