#include "app/startup.h"

#include <mutex>
#include <set>

#include "crash/catching/catcher.h"
#include "crash/common/module_settings.h"
#include "diag/crash_config.h"
#include "diag/debug_log.h"
#include "diag/event_log.h"
#include "env/paths.h"

namespace app {

int ProcessExitCode = 0;

std::string FileNameOf(const std::string& path) {
    std::string::size_type cut = path.find_last_of("\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string ReplaceExtension(const std::string& name, const std::string& extension) {
    std::string::size_type separator = name.find_last_of("\\:");
    std::string::size_type dot = name.find_last_of('.');
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return name + extension;
    return name.substr(0, dot) + extension;
}

std::string UserModeAppFileNameFor(const std::string& exeFileName) {
    // Deletes seven characters from the 1-based position length - 6, that is the
    // last seven ("srv.exe" of a name ending so); six or fewer lose nothing.
    std::string base = exeFileName.size() >= 7 ? exeFileName.substr(0, exeFileName.size() - 7) : exeFileName;
    return base + ".exe";
}

std::string BugReportPathFor(const std::string& dataFolder, const std::string& exeFileName) {
    return dataFolder + exeFileName + ".bugreport.txt";
}

ProgramSettingsRecord ComputeSettings(const std::string& exeFullPath, const std::string& dataFolder) {
    ProgramSettingsRecord s;
    s.ServiceDependencies.clear();
    s.DataFolder = dataFolder;
    s.ExeFileName = FileNameOf(exeFullPath);
    s.DebugLogPath = dataFolder + ReplaceExtension(s.ExeFileName, ".debug");
    s.UserModeAppFileName = UserModeAppFileNameFor(s.ExeFileName);
    s.ExeFolder = env::FolderOfPath(exeFullPath);
    return s;
}

namespace {
void ReportUnsavedCrashReport(bool headSaved, const std::string& headLines) {
    const char* what = headSaved ? "The bug report could not be saved completely; only its head is in the bug report file."
                                 : "The bug report could not be saved.";
    diag::ReportToEventLog(diag::EventError, ServiceDisplayName, what + std::string("\r\n") + headLines);
}
}  // namespace

void InstallCrashReportNotice() { crash::SetUnsavedReportNotice(ReportUnsavedCrashReport); }

std::string RefusedDataFileText(const std::string& path, win::PlainFileRefusal reason) {
    const char* why = "its real path is different";
    if (reason == win::PlainFileRefusal::Link) why = "it is a link";
    if (reason == win::PlainFileRefusal::SecondName) why = "it has a second name";
    return "The file \"" + path + "\" is not used because " + why + ".";
}

namespace {
std::mutex refusedFilesLock;
std::set<std::wstring> refusedFiles;  // upper case, so that one file is one entry

std::string NarrowPath(const std::wstring& path) {
    if (path.empty()) return std::string();
    const int size = static_cast<int>(path.size());
    int length = ::WideCharToMultiByte(CP_ACP, 0, path.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) ::WideCharToMultiByte(CP_ACP, 0, path.data(), size, &narrow[0], length, nullptr, nullptr);
    return narrow;
}
}  // namespace

void ReportRefusedDataFile(const std::wstring& fullPath, win::PlainFileRefusal reason) {
    try {
        std::wstring key = fullPath;
        if (!key.empty()) ::CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
        {
            std::lock_guard<std::mutex> guard(refusedFilesLock);
            if (!refusedFiles.insert(key).second) return;
        }
        diag::ReportToEventLog(diag::EventWarning, ServiceDisplayName, RefusedDataFileText(NarrowPath(fullPath), reason));
    } catch (...) {
        // Called from within file opens that never fail loudly.
    }
}

void RunStartupSequence() {
    // Before the first data file is opened: a refused one is never silent.
    win::SetPlainFileRefusalReporter(ReportRefusedDataFile);
    // The folder is only looked up, never created: without it there is no log.
    ProgramSettings = ComputeSettings(env::GetModuleFileNameNative(nullptr),
                                      env::GetSpecialFolder(env::CSIDL_COMMON_APPDATA_VALUE, DataFolderName, true));
    ProgramSettingsRecord& s = ProgramSettings;
    // Logging is switched on by creating the log file, off by deleting it.
    s.LogEnabled = env::IsExistingFile(s.DebugLogPath);

    crash::ModuleSettings().SetAutoDelay(5);
    crash::ModuleSettings().SetBugRepFile(diag::AnsiToWide(BugReportPathFor(s.DataFolder, s.ExeFileName)));
    diag::ConfigureCrashReportUpload(ServiceDisplayName, ProductVersion);
    // A process the crash reporter ends writes its waiting log lines first, as a
    // normal end does.
    crash::SetProcessEndHook([](DWORD boundMs) { diag::FlushDebugLog(boundMs); });
    InstallCrashReportNotice();

    diag::WriteLog("User mode application: " + s.UserModeAppFileName);
    diag::WriteLog("Execute service application");
}

}  // namespace app
