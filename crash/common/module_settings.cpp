/*
 * Serves the settings from two records: a constant one built on first use and a live copy seeded
 * from it. Setter calls come through small handle objects that carry only a validity flag, pass
 * through one locked helper and land in the live copy. Readers get values copied out, so nothing
 * they hold refers into it. The last object in the unit starts the catching during static
 * initialisation and consults the constant record alone.
 */
#include "crash/common/module_settings.h"

#include <atomic>

#include "crash/common/catching_start.h"

#ifndef ORVEN_CRASH_UPLOAD_URL
#error "ORVEN_CRASH_UPLOAD_URL must name the crash-report upload endpoint (a build setting)"
#endif

namespace crash {

namespace {

// The record's numbers and flags have no default initialisers, so one left out here would be
// indeterminate. Strings and lists start empty by themselves: HttpAccount, HttpPassword, MailAddr
// and AddFields stay so.
ModuleSettingsRecord MakeCompiledSettings() {
    ModuleSettingsRecord s;
    s.Enabled = true;
    s.CheckFreeze = false;
    s.FreezeTimeout = 60000;
    s.ReportLeaks = true;
    s.AutoSave = true;
    s.AutoSaveIfNotSent = false;
    s.AutoSend = false;
    s.AutoSendBox = false;
    s.AutoShowBugRep = false;
    s.AutoContinue = true;
    s.AutoRestart = 0;
    s.AutoClose = 0;
    s.AutoDelay = 60;
    s.SendBtnVis = true;
    s.ShowBtnVis = true;
    s.ContinueBtnVis = true;
    s.RestartBtnVis = true;
    s.CloseBtnVis = true;
    s.SaveBtnVis = false;
    s.PrintBtnVis = false;
    s.FocusedBtn = FocusSend;

    s.BugRepFile = L"bugreport.txt";
    s.AppendBugReps = true;
    s.BugRepFileSize = 100000;
    s.NoDupExcepts = true;
    s.NoDupFreezes = true;
    s.DupExceptDef = 1;
    s.DupFreezeDef = 2;

    s.UploadViaHttp = true;
    s.HttpServer = UploadEndpoint();
    s.HttpSsl = false;
    s.HttpPort = 80;
    s.SendInBackgr = true;
    s.MailAsSmtpServer = false;
    s.MailAsSmtpClient = false;
    s.MailViaMapi = true;
    s.MailViaMailto = true;
    s.AttachBugRep = true;
    s.AttachBugRepFile = true;
    s.DelBugRepFile = true;
    s.BugRepSendAs = L"bugreport.txt";
    s.ScrShotDepth = 8;
    s.ScrShotAppOnly = false;
    s.ScrShotSendAs = L"screenshot.png";

    s.ListThreads = true;
    s.CpuRegs = true;
    s.StackDump = true;
    s.ShowDisAsm = false;
    s.F1Classes = L"EDBEditError";
    s.F1NoBugRep = true;
    s.F1NoScrShot = true;

    s.CrashMessage = L"An error occurred in the application.";
    s.SendFailedText = L"Sorry, sending the bug report didn't work.";
    return s;
}

// The live settings: changed by start-up on the main thread, read by whichever
// thread crashes, so every access takes the one lock.
SRWLOCK settingsLock = SRWLOCK_INIT;

// The caller must hold settingsLock. The copy is made on first use, so a unit that initialises
// earlier than this one can still reach it.
ModuleSettingsRecord& LiveSettings() {
    static ModuleSettingsRecord live = CompiledSettings();
    return live;
}

// Readers take the lock exclusively too. An SRW lock is not recursive: code that holds this guard
// would block for ever if it called a function that takes it again.
struct ExclusiveSettings {
    ExclusiveSettings() { ::AcquireSRWLockExclusive(&settingsLock); }
    ~ExclusiveSettings() { ::ReleaseSRWLockExclusive(&settingsLock); }
    ExclusiveSettings(const ExclusiveSettings&) = delete;
    ExclusiveSettings& operator=(const ExclusiveSettings&) = delete;
};

// The change runs with the lock held, so it must call nothing that locks the settings. An invalid
// handle returns before locking.
template <typename Change>
void Update(bool valid, Change change) {
    if (!valid) return;
    ExclusiveSettings guard;
    change(LiveSettings());
}

std::atomic<bool> leakCheckingStopped{false};
std::atomic<bool> freezeWatchingStopped{false};

}  // namespace

const ModuleSettingsRecord& CompiledSettings() {
    static const ModuleSettingsRecord compiled = MakeCompiledSettings();
    return compiled;
}

// The empty wide literal joins the narrow one from the build setting, which makes the pair one
// wide string.
const wchar_t* UploadEndpoint() { return L"" ORVEN_CRASH_UPLOAD_URL; }

ModuleSettingsRecord SettingsSnapshot() {
    ExclusiveSettings guard;
    // The result is copied before the guard's destructor runs, so the caller gets one consistent
    // record to read without the lock.
    return LiveSettings();
}

void RestoreCompiledSettings() {
    ExclusiveSettings guard;
    LiveSettings() = CompiledSettings();
}

// Takes no lock itself; IMEFields::Set calls it with the lock held. Names compare exactly, case
// included. From {a=1, b=2}, setting a to empty leaves {b=2}, and then setting c to empty changes
// nothing.
void SetAdditionalField(std::vector<AdditionalField>& fields, const std::wstring& name, const std::wstring& value) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it->name != name) continue;
        if (value.empty()) {
            fields.erase(it);
        } else {
            it->value = value;
        }
        return;
    }
    if (!value.empty()) fields.push_back({name, value});
}

size_t IMEFields::Count() const {
    if (!valid_) return 0;
    ExclusiveSettings guard;
    return LiveSettings().AddFields.size();
}

// The list may shrink between Count and this call, so the index is checked under the lock; one
// past the end gives an empty field.
AdditionalField IMEFields::Item(size_t index) const {
    if (!valid_) return AdditionalField();
    ExclusiveSettings guard;
    const auto& fields = LiveSettings().AddFields;
    return index < fields.size() ? fields[index] : AdditionalField();
}

std::wstring IMEFields::Get(const std::wstring& name) const {
    if (!valid_) return std::wstring();
    ExclusiveSettings guard;
    for (const auto& field : LiveSettings().AddFields) {
        if (field.name == name) return field.value;
    }
    return std::wstring();
}

void IMEFields::Set(const std::wstring& name, const std::wstring& value) {
    Update(valid_, [&](ModuleSettingsRecord& s) { SetAdditionalField(s.AddFields, name, value); });
}

void IMEModuleSettings::SetAutoDelay(int seconds) {
    Update(valid_, [&](ModuleSettingsRecord& s) { s.AutoDelay = seconds; });
}
void IMEModuleSettings::SetBugRepFile(const std::wstring& path) {
    Update(valid_, [&](ModuleSettingsRecord& s) { s.BugRepFile = path; });
}
void IMEModuleSettings::SetAutoShowBugRep(bool value) {
    Update(valid_, [&](ModuleSettingsRecord& s) { s.AutoShowBugRep = value; });
}
void IMEModuleSettings::SetAutoSend(bool value) {
    Update(valid_, [&](ModuleSettingsRecord& s) { s.AutoSend = value; });
}
void IMEModuleSettings::SetAutoSendBox(bool value) {
    Update(valid_, [&](ModuleSettingsRecord& s) { s.AutoSendBox = value; });
}
void IMEModuleSettings::SetUploadViaHttp(bool value) {
    Update(valid_, [&](ModuleSettingsRecord& s) { s.UploadViaHttp = value; });
}
void IMEModuleSettings::SetHttpServer(const std::wstring& address) {
    Update(valid_, [&](ModuleSettingsRecord& s) { s.HttpServer = address; });
}

IMEModuleSettings ModuleSettings(HMODULE module) {
    // The settings are compiled into the program file itself: a library module of
    // the process has none.
    HMODULE program = ::GetModuleHandleW(nullptr);
    // A library's handle still gives a usable object: its reads are empty and its setters do
    // nothing.
    return IMEModuleSettings(module == nullptr || module == program);
}

void StopLeakChecking() { leakCheckingStopped = true; }
void StopFreezeWatching() { freezeWatchingStopped = true; }
bool LeakCheckingStopped() { return leakCheckingStopped; }
bool FreezeWatchingStopped() { return freezeWatchingStopped; }

namespace {
// The crash reporter is active from the moment the program starts: this runs
// before main, on the main thread, while the program's units initialise.
struct CatchingInstaller {
    CatchingInstaller() {
        if (CompiledSettings().Enabled) InstallCrashCatching();
    }
} catchingInstaller;
}  // namespace

}  // namespace crash
