// The installer package's work on a service entry through the service control
// manager: read everything an entry holds into a record, put a record back,
// create an entry from one, make the package's own settings, start, stop and
// delete. Each operation returns true or fills problem with one line that names
// the failed call and its error.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "setup/entry_record.h"

namespace setup {

// The settings the package owns: what its ServiceInstall row says. Everything
// else on an entry belongs to its administrators.
struct OwnedSettings {
    std::wstring name;
    std::wstring displayName;
    std::wstring description;
    DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    std::wstring imagePath;  // quoted
    DWORD startType = SERVICE_AUTO_START;
};

// Reads the entry named record.name. An entry that is not there is no failure
// (record.exists stays false). A setting this system does not have (an info
// level QueryServiceConfig2 does not know) is left unset.
bool ReadEntry(EntryRecord& record, std::wstring& problem);

// Puts the record back on the entry that is there: every setting it holds, the
// package's own and the start type included (a rollback puts the entry back as
// it was). The account only where it needs no password (that of a user cannot
// be read back, so it is never written either: the entry keeps the one it has).
// The registry values, and last the access list.
bool ApplyRecord(const EntryRecord& record, std::wstring& problem);

// Creates the entry as the record says (a rollback whose entry is gone), then
// applies the rest of it.
bool CreateFromRecord(const EntryRecord& record, std::wstring& problem);

// Sets what the package owns on an existing entry and leaves everything else as
// it is (ChangeServiceConfig with SERVICE_NO_CHANGE and null for the rest).
bool ConfigureOwned(const OwnedSettings& owned, std::wstring& problem);

// Polls once a second, for up to timeoutMs, until the entry is gone; false when
// it is still there then (marked for deletion: a handle to it is still open).
bool AwaitEntryGone(const std::wstring& name, DWORD timeoutMs, std::wstring& problem);

// Whether the entry is there, and whether DeleteService has marked it (it stays
// until its last handle is closed, and nothing can change it meanwhile:
// ChangeServiceConfig answers ERROR_SERVICE_MARKED_FOR_DELETE).
enum class Presence { Missing, Marked, Present };
bool EntryPresence(const std::wstring& name, Presence& presence, std::wstring& problem);

// Makes sure the entry is there: one that is marked for deletion is waited for
// (up to goneWaitMs) until it is gone, and a missing one is made from the record.
// made says whether it was made.
bool EnsureEntry(const EntryRecord& record, DWORD goneWaitMs, bool& made, std::wstring& problem);

// Starts the service unless it runs, and waits for it to run: while it reports
// start pending with a checkpoint that moves within its wait hint, and for at
// most maxWaitMs in all.
bool StartAndWait(const std::wstring& name, DWORD maxWaitMs, std::wstring& problem);

// Stops the service's running dependants and then the service, and waits for
// them to stop as StartAndWait waits. A service that is not there, or stopped,
// is no failure.
bool StopAndWait(const std::wstring& name, DWORD maxWaitMs, std::wstring& problem);

// Deletes the entry (stopping it first when it runs). An entry that is not
// there is no failure.
bool DeleteEntry(const std::wstring& name, std::wstring& problem);

// The one call that tests replace: Wine's service control manager keeps no
// dependency lists in memory, so its EnumDependentServicesW never lists a
// dependant (measured with Wine 8). The default is the real function.
extern BOOL(WINAPI* EnumDependentServicesCall)(SC_HANDLE, DWORD, LPENUM_SERVICE_STATUSW, DWORD, LPDWORD, LPDWORD);

// The error text of a failed call: "Call failed: 1072 ERROR_..." style, with the
// system's message.
std::wstring CallProblem(const wchar_t* call, DWORD error);

}  // namespace setup
