// The crash reporter's settings for the program's module: the record compiled
// into the program, the live copy that start-up adjusts, and the interfaces the
// program changes them through.
#pragma once
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace crash {

// One additional field of a report: sent as a form field with every upload.
struct AdditionalField {
    std::wstring name;
    std::wstring value;
};

// Everything the crash reporter knows about a module. Booleans and numbers keep
// the crash reporter's own setting names so that the record reads like the list
// of settings it stands for; several are kept only as the values they are
// (freeze detection, leak reporting, mail and screenshots are not built in).
struct ModuleSettingsRecord {
    // Catching and the crash window.
    bool Enabled;
    bool CheckFreeze;
    int FreezeTimeout;  // milliseconds
    bool ReportLeaks;
    bool AutoSave;
    bool AutoSaveIfNotSent;
    bool AutoSend;
    bool AutoSendBox;
    bool AutoShowBugRep;
    bool AutoContinue;
    int AutoRestart;  // 0: off
    int AutoClose;    // 0: off
    int AutoDelay;    // seconds before the window's automatic action
    bool SendBtnVis;
    bool ShowBtnVis;
    bool ContinueBtnVis;
    bool RestartBtnVis;
    bool CloseBtnVis;
    bool SaveBtnVis;
    bool PrintBtnVis;
    int FocusedBtn;  // a FocusedButton value

    // The bug report file.
    std::wstring BugRepFile;
    bool AppendBugReps;
    unsigned BugRepFileSize;  // bytes; 0: no limit
    bool NoDupExcepts;
    bool NoDupFreezes;
    int DupExceptDef;  // 1: same exception code (or C++ type and text) at the same address
    int DupFreezeDef;

    // Sending.
    bool UploadViaHttp;
    std::wstring HttpServer;  // http://host[:port]/path
    bool HttpSsl;
    int HttpPort;  // used when HttpServer names no port
    std::wstring HttpAccount;
    std::wstring HttpPassword;
    bool SendInBackgr;
    bool MailAsSmtpServer;
    bool MailAsSmtpClient;
    bool MailViaMapi;
    bool MailViaMailto;
    std::wstring MailAddr;
    bool AttachBugRep;
    bool AttachBugRepFile;
    bool DelBugRepFile;
    std::wstring BugRepSendAs;
    int ScrShotDepth;
    bool ScrShotAppOnly;
    std::wstring ScrShotSendAs;

    // What a report holds.
    bool ListThreads;
    bool CpuRegs;
    bool StackDump;
    bool ShowDisAsm;
    std::wstring F1Classes;  // exception classes handled specially, separated by commas
    bool F1NoBugRep;
    bool F1NoScrShot;

    // Texts of the crash window.
    std::wstring CrashMessage;
    std::wstring SendFailedText;

    std::vector<AdditionalField> AddFields;
};

// The buttons of the crash window, as FocusedBtn counts them.
enum FocusedButton { FocusSend = 0, FocusShow = 1, FocusContinue = 2, FocusRestart = 3, FocusClose = 4 };

// The settings compiled into the program for its own module. Every process starts
// from them; nothing is stored.
const ModuleSettingsRecord& CompiledSettings();

// The upload endpoint of this build (a build setting).
const wchar_t* UploadEndpoint();

// A copy of the program module's live settings, for the catcher and for tests.
ModuleSettingsRecord SettingsSnapshot();

// Puts the compiled-in settings back in place of the live ones.
void RestoreCompiledSettings();

// List editing of the additional fields: an existing name gets the new value, a
// new name is added at the end, an empty value removes the field.
void SetAdditionalField(std::vector<AdditionalField>& fields, const std::wstring& name, const std::wstring& value);

// The additional-fields list of a module's settings.
class IMEFields {
public:
    explicit IMEFields(bool valid) : valid_(valid) {}
    size_t Count() const;
    AdditionalField Item(size_t index) const;
    // The value of the named field; empty when it is not in the list.
    std::wstring Get(const std::wstring& name) const;
    void Set(const std::wstring& name, const std::wstring& value);

private:
    bool valid_;
};

// The settings of one module, obtained anew for each use. Only the program's own
// module has settings; for any other module every change is ignored.
class IMEModuleSettings {
public:
    explicit IMEModuleSettings(bool valid) : valid_(valid) {}
    // Whether the compiled-in settings were found for the module.
    bool IsValid() const { return valid_; }

    void SetAutoDelay(int seconds);
    void SetBugRepFile(const std::wstring& path);
    void SetAutoShowBugRep(bool value);
    void SetAutoSend(bool value);
    void SetAutoSendBox(bool value);
    void SetUploadViaHttp(bool value);
    void SetHttpServer(const std::wstring& address);
    IMEFields AdditionalFields() const { return IMEFields(valid_); }

private:
    bool valid_;
};

// The settings of module (null: the program itself).
IMEModuleSettings ModuleSettings(HMODULE module = nullptr);

// Leak checking needs a separate library that the program does not carry, and
// freeze watching is switched off in the settings: both stop calls are then
// no-ops that only note they were made.
void StopLeakChecking();
void StopFreezeWatching();
bool LeakCheckingStopped();
bool FreezeWatchingStopped();

}  // namespace crash
