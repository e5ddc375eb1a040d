// The installer package's custom actions (OrvenEntryActions.dll in its Binary
// table): they keep the service entry, and everything its administrators set on
// it, across an upgrade, a repair and a failed install. Two run in the install
// session (immediate) and read; the others run in the install script as
// LocalSystem and receive what they need as CustomActionData, which the
// immediate ScheduleEntry sets (a deferred action cannot read the session's
// properties: "Obtaining Context Information for Deferred Execution Custom
// Actions", Windows Installer documentation). Every line they write goes into
// the installer's log.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

#include "setup/entry_record.h"
#include "setup/entry_scm.h"
#include "win/handle.h"

namespace {
using setup::EntryRecord;

constexpr DWORD kGoneWaitMs = 30000;    // a deleted entry's last handles, once a second
constexpr DWORD kStartWaitMs = 120000;  // at most, while the checkpoint moves
constexpr DWORD kStopWaitMs = 60000;

// Windows Installer's handles, closed with MsiCloseHandle.
struct MsiHandleTraits {
    using Type = MSIHANDLE;
    static Type Invalid() noexcept { return 0; }
    static bool IsValid(Type h) noexcept { return h != 0; }
    static void Close(Type h) noexcept { ::MsiCloseHandle(h); }
};
using Handle = win::UniqueHandle<MsiHandleTraits>;

// A line in the log (and, for errors, the message an interactive install
// shows). The text goes into field 1 so that brackets in it are not formatted.
void Message(MSIHANDLE session, INSTALLMESSAGE kind, const std::wstring& text) {
    Handle record(::MsiCreateRecord(1));
    ::MsiRecordSetStringW(record.get(), 0, L"OrvenEntryActions: [1]");
    ::MsiRecordSetStringW(record.get(), 1, text.c_str());
    ::MsiProcessMessage(session, kind, record.get());
}
void Log(MSIHANDLE session, const std::wstring& text) { Message(session, INSTALLMESSAGE_INFO, text); }
UINT Fail(MSIHANDLE session, const std::wstring& text) {
    Message(session, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
    return ERROR_INSTALL_FAILURE;
}

// A string from one of msi's functions that answer ERROR_MORE_DATA with the
// length they need.
template <typename Call>
std::wstring MsiString(Call call) {
    std::vector<wchar_t> value(256);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD length = static_cast<DWORD>(value.size());
        const UINT r = call(value.data(), &length);
        if (r == ERROR_SUCCESS) return std::wstring(value.data(), length);
        if (r != ERROR_MORE_DATA) break;
        value.assign(length + 1, L'\0');
    }
    return std::wstring();
}

std::wstring Property(MSIHANDLE session, const wchar_t* name) {
    return MsiString([&](wchar_t* value, DWORD* length) { return ::MsiGetPropertyW(session, name, value, length); });
}

bool SetProperty(MSIHANDLE session, const wchar_t* name, const std::wstring& value) {
    return ::MsiSetPropertyW(session, name, value.c_str()) == ERROR_SUCCESS;
}

std::wstring RecordString(MSIHANDLE record, UINT field) {
    return MsiString(
        [&](wchar_t* value, DWORD* length) { return ::MsiRecordGetStringW(record, field, value, length); });
}

// A text of the package's tables formatted as the installer formats it:
// properties, [#file] paths and [~] resolved.
std::wstring Format(MSIHANDLE session, const std::wstring& text) {
    Handle record(::MsiCreateRecord(0));
    ::MsiRecordSetStringW(record.get(), 0, text.c_str());
    return MsiString(
        [&](wchar_t* value, DWORD* length) { return ::MsiFormatRecordW(session, record.get(), value, length); });
}

// The one row of the package's ServiceInstall table: the entry the package
// makes, its name and what the package owns of it, and the component whose key
// file is the program.
bool PackageService(MSIHANDLE session, setup::OwnedSettings& owned, std::wstring& component, std::wstring& problem) {
    Handle database(::MsiGetActiveDatabase(session));
    Handle view;
    if (database.get() == 0 ||
        ::MsiDatabaseOpenViewW(database.get(),
                               L"SELECT `Name`, `DisplayName`, `ServiceType`, `ErrorControl`, `Description`, "
                               L"`Component_` FROM `ServiceInstall`",
                               view.put()) != ERROR_SUCCESS ||
        ::MsiViewExecute(view.get(), 0) != ERROR_SUCCESS) {
        problem = L"the ServiceInstall table cannot be read";
        return false;
    }
    Handle row;
    if (::MsiViewFetch(view.get(), row.put()) != ERROR_SUCCESS) {
        problem = L"the ServiceInstall table has no row";
        return false;
    }
    Handle extra;
    if (::MsiViewFetch(view.get(), extra.put()) == ERROR_SUCCESS) {
        problem = L"the ServiceInstall table has more than one row";
        return false;
    }
    owned.name = Format(session, RecordString(row.get(), 1));
    owned.displayName = Format(session, RecordString(row.get(), 2));
    owned.serviceType = static_cast<DWORD>(::MsiRecordGetInteger(row.get(), 3));
    // msidbServiceInstallErrorControlVital (0x8000) is the installer's, not the
    // service control manager's.
    owned.errorControl = static_cast<DWORD>(::MsiRecordGetInteger(row.get(), 4)) & 0x7FFF;
    owned.description = Format(session, RecordString(row.get(), 5));
    component = RecordString(row.get(), 6);
    if (owned.name.empty()) {
        problem = L"the ServiceInstall row names no service";
        return false;
    }
    return true;
}

// The program's path, quoted, as InstallServices takes it: the component's key
// file, where costing put it. Empty where the file is not being installed.
std::wstring ImagePath(MSIHANDLE session, const std::wstring& component) {
    Handle database(::MsiGetActiveDatabase(session));
    Handle view;
    Handle query(::MsiCreateRecord(1));
    ::MsiRecordSetStringW(query.get(), 1, component.c_str());
    Handle row;
    if (database.get() == 0 ||
        ::MsiDatabaseOpenViewW(database.get(), L"SELECT `KeyPath` FROM `Component` WHERE `Component` = ?",
                               view.put()) != ERROR_SUCCESS ||
        ::MsiViewExecute(view.get(), query.get()) != ERROR_SUCCESS ||
        ::MsiViewFetch(view.get(), row.put()) != ERROR_SUCCESS) {
        return std::wstring();
    }
    const std::wstring program = Format(session, L"[#" + RecordString(row.get(), 1) + L"]");
    // Quoted: a path with blanks must not read as a shorter program and arguments.
    return program.empty() ? program : L"\"" + program + L"\"";
}

DWORD StartTypeOf(const std::wstring& name) {
    std::wstring lower;
    for (wchar_t c : name) lower += (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    if (lower == L"manual") return SERVICE_DEMAND_START;
    if (lower == L"disabled") return SERVICE_DISABLED;
    return SERVICE_AUTO_START;
}

bool Data(MSIHANDLE session, EntryRecord& record) {
    return setup::DecodeRecord(Property(session, L"CustomActionData"), record);
}

// Each exported action catches everything: nothing may leave a custom action.
template <typename Body>
UINT Guarded(MSIHANDLE session, UINT onException, Body body) {
    try {
        return body();
    } catch (...) {
        Log(session, L"unexpected failure");
        return onException;
    }
}
}  // namespace

// Immediate, before the launch conditions: reads the entry as it is before
// anything changes. Sets ORVENENTRY (the entry exists), ORVENRUNNING (the
// service runs), ORVENACCOUNT and ORVENPASSWORDACCOUNT (an account with a
// password, which only the entry itself keeps), ORVENENTRYSTATE (all of it,
// for the deferred actions), or ORVENREADERROR when the entry cannot be read
// (a launch condition then refuses the install).
extern "C" __declspec(dllexport) UINT __stdcall ReadEntry(MSIHANDLE session) {
    return Guarded(session, ERROR_INSTALL_FAILURE, [&]() -> UINT {
        setup::OwnedSettings owned;
        std::wstring component, problem;
        if (!PackageService(session, owned, component, problem)) return Fail(session, problem);
        EntryRecord record;
        record.name = owned.name;
        if (!setup::ReadEntry(record, problem)) {
            Log(session, L"the entry " + owned.name + L" cannot be read: " + problem);
            SetProperty(session, L"ORVENREADERROR", problem);
            return ERROR_SUCCESS;
        }
        Log(session, setup::Summary(record));
        const bool ok = SetProperty(session, L"ORVENENTRY", record.exists ? L"1" : L"") &&
                        SetProperty(session, L"ORVENRUNNING", setup::WasRunning(record) ? L"1" : L"") &&
                        SetProperty(session, L"ORVENACCOUNT", record.account) &&
                        SetProperty(session, L"ORVENPASSWORDACCOUNT",
                                    record.exists && setup::AccountNeedsPassword(record.account) ? L"1" : L"") &&
                        SetProperty(session, L"ORVENENTRYSTATE", setup::EncodeRecord(record));
        return ok ? ERROR_SUCCESS : Fail(session, L"the properties of the entry cannot be set");
    });
}

// Immediate, after costing (the install folder is final): hands each deferred
// action its CustomActionData. The package's own settings for ConfigureEntry,
// the entry as it was for the others.
extern "C" __declspec(dllexport) UINT __stdcall ScheduleEntry(MSIHANDLE session) {
    return Guarded(session, ERROR_INSTALL_FAILURE, [&]() -> UINT {
        setup::OwnedSettings owned;
        std::wstring component, problem;
        EntryRecord saved;
        if (!setup::DecodeRecord(Property(session, L"ORVENENTRYSTATE"), saved)) {
            return Fail(session, L"the entry as read before the install is missing");
        }
        if (!PackageService(session, owned, component, problem)) return Fail(session, problem);
        owned.imagePath = ImagePath(session, component);
        EntryRecord configure;
        // Without the program being installed (a removal) there is no path:
        // ConfigureEntry does not run then.
        if (!owned.imagePath.empty()) {
            configure.name = owned.name;
            configure.exists = true;
            configure.serviceType = owned.serviceType;
            configure.startType = StartTypeOf(Property(session, L"STARTTYPE"));
            configure.errorControl = owned.errorControl;
            configure.imagePath = owned.imagePath;
            configure.displayName = owned.displayName;
            configure.description = owned.description;
        }
        const std::wstring state = setup::EncodeRecord(saved), own = setup::EncodeRecord(configure);
        bool ok = SetProperty(session, L"ConfigureEntry", own);
        for (const wchar_t* action :
             {L"PutBackEntry", L"PrepareEntry", L"StartEntry", L"StopStartedEntry", L"DeleteEntry", L"DeleteEntryNow"}) {
            ok = SetProperty(session, action, state) && ok;
        }
        return ok ? ERROR_SUCCESS : Fail(session, L"the custom action data cannot be set");
    });
}

// Rollback (scheduled first in the script, so that it runs last, after the
// earlier version's removal is rolled back): the entry as it was before the
// install, made again if it is gone, and started with the services that depend
// on it if they ran. A rollback goes on whatever fails: each failure is logged.
extern "C" __declspec(dllexport) UINT __stdcall PutBackEntry(MSIHANDLE session) {
    return Guarded(session, ERROR_SUCCESS, [&]() -> UINT {
        EntryRecord saved;
        if (!Data(session, saved)) {
            Log(session, L"rollback: no entry data");
            return ERROR_SUCCESS;
        }
        if (!saved.exists) return ERROR_SUCCESS;
        std::wstring problem;
        bool made = false;
        if (!setup::EnsureEntry(saved, kGoneWaitMs, made, problem)) {
            Log(session, L"rollback: the entry " + saved.name + L" cannot be put back: " + problem);
            return ERROR_SUCCESS;
        }
        // A setting that cannot be put back does not keep a service that ran from
        // running again.
        if (!made && !setup::ApplyRecord(saved, problem)) {
            Log(session, L"rollback: the entry " + saved.name + L" is not all as it was: " + problem);
        } else {
            Log(session, L"rollback: the entry " + saved.name + (made ? L" is made again as it was" : L" is as it was"));
        }
        if (!setup::WasRunning(saved)) return ERROR_SUCCESS;
        if (!setup::StartAndWait(saved.name, kStartWaitMs, problem)) {
            Log(session, L"rollback: " + problem);
            return ERROR_SUCCESS;
        }
        // The dependants come in the reverse of their start order.
        for (auto d = saved.runningDependants.rbegin(); d != saved.runningDependants.rend(); ++d) {
            if (!setup::StartAndWait(*d, kStartWaitMs, problem)) Log(session, L"rollback: " + problem);
        }
        return ERROR_SUCCESS;
    });
}

// Deferred, after InstallServices and before ConfigureEntry, where an entry was
// there before the install: the earlier version's removal must have left it in
// place. Where it did not (release 1.0.0's removal deletes it), the entry is
// made again with everything it held, once the deleted one is gone: an entry
// marked for deletion while a program holds it open is waited for, and fails
// the install if it stays.
extern "C" __declspec(dllexport) UINT __stdcall PrepareEntry(MSIHANDLE session) {
    return Guarded(session, ERROR_INSTALL_FAILURE, [&]() -> UINT {
        EntryRecord saved;
        std::wstring problem;
        if (!Data(session, saved) || !saved.exists) return Fail(session, L"no entry data");
        bool made = false;
        if (!setup::EnsureEntry(saved, kGoneWaitMs, made, problem)) {
            return Fail(session, L"the entry " + saved.name + L" cannot be made again: " + problem +
                                     L". Close it and install again.");
        }
        Log(session, L"the entry " + saved.name +
                         (made ? L" was deleted by the earlier version's removal and is made again with its settings"
                               : L" is there"));
        return ERROR_SUCCESS;
    });
}

// Deferred, after InstallServices and PrepareEntry: what the package owns (image
// path, display name, description, type, error control, start type), on the
// entry that is there or that InstallServices made; everything else stays as it
// is.
extern "C" __declspec(dllexport) UINT __stdcall ConfigureEntry(MSIHANDLE session) {
    return Guarded(session, ERROR_INSTALL_FAILURE, [&]() -> UINT {
        EntryRecord data;
        std::wstring problem;
        if (!Data(session, data) || !data.exists) return Fail(session, L"no settings for the entry");
        setup::OwnedSettings owned;
        owned.name = data.name;
        owned.displayName = data.displayName;
        owned.description = data.description ? *data.description : std::wstring();
        owned.serviceType = data.serviceType;
        owned.errorControl = data.errorControl;
        owned.imagePath = data.imagePath;
        owned.startType = data.startType;
        if (!setup::ConfigureOwned(owned, problem)) return Fail(session, L"the entry " + data.name + L": " + problem);
        Log(session, L"the entry " + data.name + L" runs " + data.imagePath + L", start type " +
                         std::to_wstring(data.startType));
        return ERROR_SUCCESS;
    });
}

// Deferred, last: starts the service (it ran, or STARTSERVICE=1), waits until
// it runs, then starts the services that depend on it and ran. A dependant
// that does not start is logged: it is another product's service.
extern "C" __declspec(dllexport) UINT __stdcall StartEntry(MSIHANDLE session) {
    return Guarded(session, ERROR_INSTALL_FAILURE, [&]() -> UINT {
        EntryRecord saved;
        std::wstring problem;
        if (!Data(session, saved)) return Fail(session, L"no entry data");
        if (!setup::StartAndWait(saved.name, kStartWaitMs, problem)) return Fail(session, problem);
        Log(session, saved.name + L" runs");
        for (auto d = saved.runningDependants.rbegin(); d != saved.runningDependants.rend(); ++d) {
            if (setup::StartAndWait(*d, kStartWaitMs, problem)) {
                Log(session, *d + L" runs again");
            } else {
                Log(session, L"a service that depends on " + saved.name + L" did not start again: " + problem);
            }
        }
        return ERROR_SUCCESS;
    });
}

// Rollback of StartEntry: the service the install started is stopped (with its
// dependants) before the rest of the install is undone.
extern "C" __declspec(dllexport) UINT __stdcall StopStartedEntry(MSIHANDLE session) {
    return Guarded(session, ERROR_SUCCESS, [&]() -> UINT {
        EntryRecord saved;
        std::wstring problem;
        if (Data(session, saved) && !setup::StopAndWait(saved.name, kStopWaitMs, problem)) {
            Log(session, L"rollback: " + problem);
        }
        return ERROR_SUCCESS;
    });
}

// Commit (or, with rollback disabled, deferred and last): the removal for good
// deletes the entry, once nothing of the removal can be rolled back any more.
extern "C" __declspec(dllexport) UINT __stdcall DeleteEntry(MSIHANDLE session) {
    return Guarded(session, ERROR_INSTALL_FAILURE, [&]() -> UINT {
        EntryRecord saved;
        std::wstring problem;
        if (!Data(session, saved)) return Fail(session, L"no entry data");
        if (!setup::DeleteEntry(saved.name, problem)) return Fail(session, problem);
        Log(session, L"the entry " + saved.name + L" is deleted");
        return ERROR_SUCCESS;
    });
}
