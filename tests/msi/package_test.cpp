// The Windows Installer package under the prefix's own msiexec: install, start
// types, take-over of an entry made by /A, repair, upgrade from the package
// release 1.0.0 shipped and from this version to a later one, a failed upgrade,
// refused downgrade and refused contradictions, removal, and an install folder
// of the administrator's choice. What an administrator set on the entry is kept
// by all but the removal. The packages hold the shipped 32-bit program: where
// the tests run as a 64-bit process (the host's Wine) that program cannot run,
// so the service is started only in the guest (and on Windows).
//
// Wine's msi differs from Windows Installer where these tests look: its
// RemoveExistingProducts runs the earlier version's removal as a separate
// msiexec, outside the install's transaction and without UPGRADINGPRODUCTCODE,
// so under Wine every upgrade removes the entry with the earlier version and the
// package makes it again from what it read (the path the package takes after
// release 1.0.0's removal); a failed upgrade leaves no earlier version behind;
// and its service control manager keeps no delayed start, recovery, access list
// or dependency lists. Those parts are asserted where the tests run on Windows.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixture/fixture.h"
#include "fixture/standin.h"
#include "service_helpers.h"
#include "win/handle.h"

using admintest::kOwnService;

namespace {
const std::string kPackages = fixture::TreePath(ORVEN_PACKAGES_DIR_WIN);
const std::string kCurrent = kPackages + "current.msi";
const std::string kLater = kPackages + "later.msi";                 // the next version, from the same sources
const std::string kLaterFailing = kPackages + "later-failing.msi";  // the same, failing after every step
const std::string kFielded = kPackages + "fielded.msi";             // as release 1.0.0 shipped it
const std::string kLower = kPackages + "lower.msi";                 // the same at 0.0.1
const char* const kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\ORVEN Modbus Gateway service";
const char* const kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\OrvenModbusGateway";
const char* const kDowngradeMessage = "A newer version of the ORVEN Modbus Gateway service is already installed.";

constexpr DWORD kInstallFailed = 1603;  // ERROR_INSTALL_FAILURE
const char* const kUpgradeCode = "{5176C825-1913-4731-B211-CEA35FB5B797}";

// How many products of the package's upgrade code are installed.
int InstalledVersions() {
    int count = 0;
    char product[39] = {};
    while (::MsiEnumRelatedProductsA(kUpgradeCode, 0, count, product) == ERROR_SUCCESS) ++count;
    return count;
}

// Where a 32-bit package goes by default: Program Files (x86) on a 64-bit system.
std::string DefaultFolder() {
    char folder[MAX_PATH] = {};
    DWORD length = ::GetEnvironmentVariableA("ProgramFiles(x86)", folder, sizeof folder);
    if (length == 0 || length >= sizeof folder) length = ::GetEnvironmentVariableA("ProgramFiles", folder, sizeof folder);
    return std::string(folder, length) + "\\ORVEN Modbus Gateway\\";
}

struct Msiexec {
    DWORD exitCode;
    std::string log;
};

// msiexec ACTION "package" /qn /l*v LOG properties: its exit code and its log.
Msiexec RunMsiexec(const std::string& action, const std::string& package, const std::string& properties = "") {
    const std::string log = fixture::MakeTestFolder("msi-logs") + "msiexec.log";
    fixture::ProcessResult r = fixture::RunProgram(
        "msiexec.exe", action + " \"" + package + "\" /qn /l*v \"" + log + "\" " + properties, 300000);
    std::string text = fixture::ReadFileBytes(log);
    std::string narrow;  // the log may be UTF-16: its ASCII is enough here
    for (char c : text) {
        if (c != '\0') narrow += c;
    }
    return {r.timedOut ? WAIT_TIMEOUT : r.exitCode, narrow};
}

// A folder (ending in a backslash) as the value of a directory property: quoted,
// without the backslash, which msiexec's parser would take as escaping the quote.
std::string FolderProperty(const std::string& name, const std::string& folder) {
    return name + "=\"" + folder.substr(0, folder.size() - 1) + "\"";
}

// The exit code, the log before the first failed action ("Return value 3": the
// rollback that follows it fills the tail) and the log's tail.
std::string Describe(const Msiexec& run) {
    std::string text = "msiexec exit code " + std::to_string(run.exitCode);
    const size_t failed = run.log.find("Return value 3");
    if (failed != std::string::npos) {
        const size_t from = failed > 3000 ? failed - 3000 : 0;
        text += "; the log up to the first failed action:\n" + run.log.substr(from, failed + 20 - from) + "\n...";
    }
    return text + "; log tail:\n" + run.log.substr(run.log.size() > 3000 ? run.log.size() - 3000 : 0);
}

struct RegistryValue {
    LONG error = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    std::string data;
};
RegistryValue ReadValue(const char* key, const char* name) {
    RegistryValue value;
    win::UniqueRegKey opened;
    value.error = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, opened.put());
    if (value.error != ERROR_SUCCESS) return value;
    char data[1024] = {};
    DWORD size = sizeof data - 1;
    value.error = ::RegQueryValueExA(opened.get(), name, nullptr, &value.type, reinterpret_cast<BYTE*>(data), &size);
    if (value.error == ERROR_SUCCESS) {
        value.data.assign(data, size);
        if (value.type == REG_SZ && !value.data.empty() && value.data.back() == '\0') value.data.pop_back();
    }
    return value;
}
std::string AdministratorValue() { return ReadValue(kServiceKey, "OrvenAdministratorNote").data; }

bool KeyExists(const char* key) {
    win::UniqueRegKey opened;
    return ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, opened.put()) == ERROR_SUCCESS;
}

const char* const kWineOverridesKey = "Software\\Wine\\DllOverrides";

// The package's [SystemFolder], the 32-bit system folder of a 32-bit package:
// SysWOW64 on 64-bit Windows, System32 on 32-bit Windows (which has no WOW64
// folder: GetSystemWow64Directory fails there). Empty when neither is known.
std::string PackageSystemFolder() {
    char folder[MAX_PATH] = {};
    UINT length = ::GetSystemWow64DirectoryA(folder, sizeof folder);
    if (length == 0 || length >= sizeof folder) length = ::GetSystemDirectoryA(folder, sizeof folder);
    if (length == 0 || length >= sizeof folder) return std::string();
    return std::string(folder, length);
}

// The package release 1.0.0 shipped quotes the image path with the system
// folder's sc.exe. Wine's sc.exe has no "config" (the custom action would fail
// the install): under Wine the stand-in built beside the tests takes its place
// in the package's system folder.
bool PlaceScStandin() {
    if (!fixture::RunsUnderWine()) return true;
    const std::string folder = PackageSystemFolder();
    if (folder.empty()) return false;
    ::CreateDirectoryA(folder.c_str(), nullptr);
    char self[MAX_PATH] = {};
    const DWORD selfLength = ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string standin(self, selfLength);
    standin = standin.substr(0, standin.find_last_of('\\') + 1) + "sc_standin.exe";
    if (!::CopyFileA(standin.c_str(), (folder + "\\sc.exe").c_str(), FALSE)) return false;
    // Wine prefers its builtin programs to a file of the system folder (so on a
    // 32-bit system, where that folder is System32) unless told otherwise.
    win::UniqueRegKey overrides;
    if (::RegCreateKeyExA(HKEY_CURRENT_USER, kWineOverridesKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, overrides.put(),
                          nullptr) != ERROR_SUCCESS) {
        return false;
    }
    static const char native[] = "native,builtin";
    return ::RegSetValueExA(overrides.get(), "sc.exe", 0, REG_SZ, reinterpret_cast<const BYTE*>(native),
                            sizeof native) == ERROR_SUCCESS;
}

// The override goes with the suite (the stand-in itself is put back by the
// fixture's restore of the system folders).
void RemoveScStandinOverride() {
    if (fixture::RunsUnderWine()) ::RegDeleteKeyValueA(HKEY_CURRENT_USER, kWineOverridesKey, "sc.exe");
}

// What an administrator sets on the entry, none of which the package owns: the
// account, the pre-shutdown time-out, values and a subkey under the entry's
// key, and where the system has them a delayed start, recovery actions and one
// more entry in the access list. Wine's service control manager has none of the
// last three (QueryServiceConfig2 answers 124 for the first two, its access list
// is made up): they are set and checked only where the system keeps them.
struct Administered {
    bool delayed = false;
    bool recovery = false;
    bool accessList = false;
};
const wchar_t kExtraAce[] = L"(A;;RC;;;AU)";  // authenticated users may read the access list

win::UniqueServiceHandle OpenOwnService(DWORD access) {
    win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    return win::UniqueServiceHandle(manager ? ::OpenServiceW(manager.get(), L"OrvenModbusGateway", access) : nullptr);
}

std::wstring AccessList(SC_HANDLE service) {
    BYTE sd[4096] = {};
    DWORD needed = 0;
    wchar_t* text = nullptr;
    if (!::QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, sd, sizeof sd, &needed) ||
        !::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                                nullptr)) {
        return std::wstring();
    }
    win::UniqueLocalMemory owned(text);
    return text;
}

Administered Administer() {
    Administered a;
    win::UniqueServiceHandle service = OpenOwnService(SERVICE_ALL_ACCESS);
    EXPECT_TRUE(service) << "no entry to administer: " << ::GetLastError();
    if (!service) return a;
    EXPECT_TRUE(::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                       nullptr, nullptr, nullptr, L"NT AUTHORITY\\LocalService", L"", nullptr))
        << ::GetLastError();
    SERVICE_PRESHUTDOWN_INFO preshutdown = {4242};
    EXPECT_TRUE(::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown));
    win::UniqueRegKey key, parameters;
    EXPECT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_ALL_ACCESS, key.put()), ERROR_SUCCESS);
    const char note[] = "set by an administrator";
    ::RegSetValueExA(key.get(), "OrvenAdministratorNote", 0, REG_SZ, reinterpret_cast<const BYTE*>(note), sizeof note);
    EXPECT_EQ(::RegCreateKeyExA(key.get(), "Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, parameters.put(),
                                nullptr),
              ERROR_SUCCESS);
    const DWORD port = 502;
    ::RegSetValueExA(parameters.get(), "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
    SERVICE_DELAYED_AUTO_START_INFO delayed = {TRUE};
    a.delayed = ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) != FALSE;
    SC_ACTION actions[2] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 120000}};
    SERVICE_FAILURE_ACTIONSW failure = {86400, nullptr, nullptr, 2, actions};
    BYTE check[512] = {};
    DWORD needed = 0;
    a.recovery = ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure) &&
                 ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, check, sizeof check, &needed);
    if (!fixture::RunsUnderWine()) {
        const std::wstring list = AccessList(service.get());
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW((list + kExtraAce).c_str(), SDDL_REVISION_1,
                                                                           &sd, nullptr));
        win::UniqueLocalMemory owned(sd);
        a.accessList = ::SetServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, sd) != FALSE;
        EXPECT_TRUE(a.accessList) << ::GetLastError();
    }
    return a;
}

// The entry still holds what Administer set.
void ExpectAdministered(const Administered& a) {
    admintest::ServiceConfig config = admintest::QueryConfig(kOwnService);
    EXPECT_EQ(config.account, "NT AUTHORITY\\LocalService");
    EXPECT_EQ(AdministratorValue(), "set by an administrator") << "the administrator's value under the key is gone";
    EXPECT_EQ(ReadValue((std::string(kServiceKey) + "\\Parameters").c_str(), "Port").data, std::string("\xf6\x01\0\0", 4));
    win::UniqueServiceHandle service = OpenOwnService(SERVICE_QUERY_CONFIG | READ_CONTROL);
    ASSERT_TRUE(service);
    SERVICE_PRESHUTDOWN_INFO preshutdown = {};
    DWORD needed = 0;
    EXPECT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                       reinterpret_cast<BYTE*>(&preshutdown), sizeof preshutdown, &needed));
    EXPECT_EQ(preshutdown.dwPreshutdownTimeout, 4242u);
    if (a.delayed) {
        SERVICE_DELAYED_AUTO_START_INFO delayed = {};
        EXPECT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                           reinterpret_cast<BYTE*>(&delayed), sizeof delayed, &needed));
        EXPECT_TRUE(delayed.fDelayedAutostart) << "the delayed start is gone";
    }
    if (a.recovery) {
        BYTE buffer[512] = {};
        ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer, &needed));
        const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
        EXPECT_EQ(failure->dwResetPeriod, 86400u);
        ASSERT_EQ(failure->cActions, 2u) << "the recovery actions are gone";
        EXPECT_EQ(failure->lpsaActions[1].Delay, 120000u);
    }
    if (a.accessList) {
        EXPECT_NE(AccessList(service.get()).find(kExtraAce), std::wstring::npos) << "the access list is not as it was";
    }
}

// The entry's configuration and the program file (the program is the shipped
// one, byte for byte) that an install into folder made.
void ExpectEntry(const std::string& folder, DWORD startType) {
    admintest::ServiceConfig config = admintest::QueryConfig(kOwnService);
    ASSERT_TRUE(config.found) << "no service entry";
    EXPECT_EQ(config.startType, startType);
    EXPECT_EQ(config.binaryPath, "\"" + folder + "OrvenModbusGwSrv.exe\"");
    EXPECT_EQ(config.serviceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config.errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(config.displayName, "ORVEN Modbus Gateway service");
    EXPECT_EQ(config.description, "Converts MODBUS RTU to MODBUS TCP or vice versa in real-time");
}

std::string InstalledVersion() {
    char product[39] = {};
    if (::MsiEnumRelatedProductsA(kUpgradeCode, 0, 0, product) != ERROR_SUCCESS) return std::string();
    char version[32] = {};
    DWORD size = sizeof version;
    ::MsiGetProductInfoA(product, INSTALLPROPERTY_VERSIONSTRING, version, &size);
    return version;
}

std::string PackageVersion(const std::string& package) {
    MSIHANDLE handle = 0;
    char version[32] = {};
    DWORD size = sizeof version;
    if (::MsiOpenPackageExA(package.c_str(), MSIOPENPACKAGEFLAGS_IGNOREMACHINESTATE, &handle) == ERROR_SUCCESS) {
        ::MsiGetPropertyA(handle, "ProductVersion", version, &size);
        ::MsiCloseHandle(handle);
    }
    return version;
}

// Everything of the entry but its image path, as one comparable text.
std::string EntryWithoutPath(const admintest::ServiceConfig& c) {
    return "type " + std::to_string(c.serviceType) + ", start " + std::to_string(c.startType) + ", error control " +
           std::to_string(c.errorControl) + ", display name \"" + c.displayName + "\", description \"" +
           c.description + "\", account \"" + c.account + "\"";
}

// Checks the entry, the program and the event source that an install into
// folder made.
void ExpectInstalledEntry(const std::string& folder, DWORD startType) {
    const std::string program = folder + "OrvenModbusGwSrv.exe";
    ExpectEntry(folder, startType);
    // The program is the shipped one, byte for byte.
    EXPECT_TRUE(fixture::ReadFileBytes(program) == fixture::ReadFileBytes(fixture::TreePath(ORVEN_SHIPPED_PROGRAM_WIN)))
        << program << " differs from the shipped program";
    RegistryValue messageFile = ReadValue(kEventSourceKey, "EventMessageFile");
    EXPECT_EQ(messageFile.error, ERROR_SUCCESS);
    EXPECT_EQ(messageFile.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(messageFile.data, program);
    RegistryValue types = ReadValue(kEventSourceKey, "TypesSupported");
    EXPECT_EQ(types.error, ERROR_SUCCESS);
    EXPECT_EQ(types.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(types.data, std::string("\x07\0\0\0", 4));
}

void ExpectRemoved(const std::string& folder) {
    EXPECT_EQ(admintest::OpenServiceError(kOwnService), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_FALSE(fixture::FileExists(folder + "OrvenModbusGwSrv.exe")) << folder << " still holds the program";
    EXPECT_FALSE(KeyExists(kEventSourceKey)) << "the event source is still registered";
}

// Processes of the prefix whose file name is one of names.
std::vector<std::string> RunningProcesses(const std::vector<std::string>& names) {
    std::vector<std::string> found;
    win::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32First(snapshot.get(), &entry); more; more = ::Process32Next(snapshot.get(), &entry)) {
        for (const std::string& name : names) {
            if (::lstrcmpiA(entry.szExeFile, name.c_str()) == 0) found.push_back(entry.szExeFile);
        }
    }
    return found;
}


const char* const kDependant = "OrvenPackageDependant";

// Every test starts and ends without the product and without the entry.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(PlaceScStandin()) << "sc.exe stand-in not placed: " << ::GetLastError(); }
    static void TearDownTestSuite() { RemoveScStandinOverride(); }
    void SetUp() override { RemoveEverything(); }
    void TearDown() override { RemoveEverything(); }
    static void RemoveEverything() {
        for (const std::string& package : {kCurrent, kLater, kLaterFailing, kFielded, kLower}) RunMsiexec("/x", package);
        admintest::RemoveServiceEntry(kDependant);
        admintest::RemoveServiceEntry(kOwnService);
        ASSERT_EQ(InstalledVersions(), 0) << "a version of the package stays installed";
    }
};

// A refusal before anything changes: the launch condition's message in the log
// (Windows Installer logs it; Wine's msiexec logs only that the launch
// conditions failed), no file copied.
void ExpectRefused(const Msiexec& run, const std::string& message) {
    EXPECT_EQ(run.exitCode, kInstallFailed) << Describe(run);
    EXPECT_NE(run.log.find(fixture::RunsUnderWine() ? "LaunchConditions. Return value 0." : message), std::string::npos)
        << Describe(run);
    EXPECT_EQ(run.log.find("InstallFiles"), std::string::npos) << "refused after the install began";
}
}  // namespace

TEST_F(Package, DefaultInstallMakesTheEntryOfSwitchAAndRemovalKeepsTheDataFolder) {
    // The entry /A makes, from a copy of the program.
    const std::string copy = fixture::MakeTestFolder("switch a") + "OrvenModbusGwSrv.exe";
    ASSERT_TRUE(fixture::CopyTo(fixture::ProgramPath(), copy));
    fixture::ProcessResult a = fixture::RunProgram(copy, "/A");
    ASSERT_EQ(a.output, "Install Ok.\r\n");
    admintest::ServiceConfig bySwitch = admintest::QueryConfig(kOwnService);
    ASSERT_TRUE(bySwitch.found);
    EXPECT_EQ(bySwitch.binaryPath, "\"" + copy + "\"");
    ASSERT_EQ(fixture::RunProgram(copy, "/R").exitCode, 0u);
    ASSERT_TRUE(admintest::WaitUntilGone(kOwnService));

    Msiexec install = RunMsiexec("/i", kCurrent);
    ASSERT_EQ(install.exitCode, 0u) << Describe(install);
    const std::string folder = DefaultFolder();
    ExpectInstalledEntry(folder, SERVICE_AUTO_START);
    admintest::ServiceConfig byPackage = admintest::QueryConfig(kOwnService);
    EXPECT_EQ(EntryWithoutPath(byPackage), EntryWithoutPath(bySwitch));
    EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_STOPPED)) << "started without STARTSERVICE";
    EXPECT_TRUE(fixture::FileExists(folder + "README.txt"));

    // What the service wrote stays: the debug log and the bug report.
    const std::string data = fixture::DataFolder();
    const std::string log = data + "OrvenModbusGwSrv.debug";
    const std::string report = data + "OrvenModbusGwSrv.exe.bugreport.txt";
    fixture::WriteFileBytes(log, "kept\r\n");
    fixture::WriteFileBytes(report, "kept\r\n");
    Msiexec removal = RunMsiexec("/x", kCurrent);
    ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
    ExpectRemoved(folder);
    EXPECT_FALSE(fixture::FileExists(folder + "README.txt"));
    EXPECT_EQ(fixture::ReadFileBytes(log), "kept\r\n");
    EXPECT_EQ(fixture::ReadFileBytes(report), "kept\r\n");
    fixture::RemoveFile(log);
    fixture::RemoveFile(report);
}

TEST_F(Package, StartTypeProperty) {
    struct Case {
        const char* property;
        DWORD startType;
    } cases[] = {{"STARTTYPE=manual", SERVICE_DEMAND_START},
                 {"STARTTYPE=disabled", SERVICE_DISABLED},
                 {"STARTTYPE=auto", SERVICE_AUTO_START},
                 {"STARTTYPE=Manual", SERVICE_DEMAND_START}};  // the values' case does not matter
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Msiexec install = RunMsiexec("/i", kCurrent, c.property);
        ASSERT_EQ(install.exitCode, 0u) << Describe(install);
        ExpectInstalledEntry(DefaultFolder(), c.startType);
        Msiexec removal = RunMsiexec("/x", kCurrent);
        ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
        ExpectRemoved(DefaultFolder());
    }
    // Anything else, a start of a disabled service and an install without
    // rollback are refused before anything is installed, with a message that
    // says what to pass.
    struct Refusal {
        const char* properties;
        const char* message;
    } refusals[] = {{"STARTTYPE=sometimes", "STARTTYPE must be auto, manual or disabled."},
                    {"STARTSERVICE=1 STARTTYPE=Disabled",
                     "STARTSERVICE=1 cannot start a disabled service: pass STARTTYPE=auto or STARTTYPE=manual with "
                     "it, or leave STARTSERVICE out."},
                    {"DISABLEROLLBACK=1", "Rollback is disabled (the DisableRollback policy or DISABLEROLLBACK)"}};
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.properties);
        ExpectRefused(RunMsiexec("/i", kCurrent, r.properties), r.message);
        EXPECT_EQ(admintest::OpenServiceError(kOwnService), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
        EXPECT_EQ(InstalledVersions(), 0);
    }
}

// A repair, by each road an administrator or a fleet tool takes, keeps the
// entry: its start type, its quoted path, and what was set on it that the
// package does not own. A rebuild of the same version (vamus: every file again)
// too.
TEST_F(Package, RepairKeepsTheEntryAndWhatAnAdministratorSetOnIt) {
    Msiexec install = RunMsiexec("/i", kCurrent, "STARTTYPE=manual");
    ASSERT_EQ(install.exitCode, 0u) << Describe(install);
    const Administered administered = Administer();
    char product[39] = {};
    ASSERT_EQ(::MsiEnumRelatedProductsA(kUpgradeCode, 0, 0, product), static_cast<UINT>(ERROR_SUCCESS));
    const auto expectKept = [&](const char* road) {
        SCOPED_TRACE(road);
        ExpectInstalledEntry(DefaultFolder(), SERVICE_DEMAND_START);
        ExpectAdministered(administered);
    };
    for (const char* mode : {"REINSTALL=ALL REINSTALLMODE=omus", "REINSTALL=ALL REINSTALLMODE=vamus"}) {
        Msiexec reinstall = RunMsiexec("/i", kCurrent, mode);
        ASSERT_EQ(reinstall.exitCode, 0u) << Describe(reinstall);
        expectKept(mode);
    }
    // The repair of Programs and Features and of msiexec /f (Wine's msiexec /f
    // fails before it gets there).
    ::MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(::MsiReinstallProductA(product, REINSTALLMODE_FILEOLDERVERSION | REINSTALLMODE_MACHINEDATA |
                                                  REINSTALLMODE_USERDATA | REINSTALLMODE_SHORTCUT),
              static_cast<UINT>(ERROR_SUCCESS));
    expectKept("MsiReinstallProduct");
    EXPECT_EQ(InstalledVersions(), 1);
}

// An entry that /I made from another copy is taken over in place: it runs the
// package's program afterwards and keeps what was set on it; the removal for
// good deletes it, and leaves the copy.
TEST_F(Package, TakesOverAnEntryMadeBySwitchInPlace) {
    const std::string copy = fixture::MakeTestFolder("earlier copy") + "OrvenModbusGwSrv.exe";
    ASSERT_TRUE(fixture::CopyTo(fixture::ProgramPath(), copy));
    ASSERT_EQ(fixture::RunProgram(copy, "/I").output, "Install Ok.\r\n");
    const Administered administered = Administer();

    Msiexec install = RunMsiexec("/i", kCurrent);
    ASSERT_EQ(install.exitCode, 0u) << Describe(install);
    ExpectInstalledEntry(DefaultFolder(), SERVICE_AUTO_START);
    ExpectAdministered(administered);

    Msiexec removal = RunMsiexec("/x", kCurrent);
    ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
    ExpectRemoved(DefaultFolder());
    EXPECT_TRUE(fixture::FileExists(copy)) << "the removal took a file it did not install";
}

// From the package release 1.0.0 shipped (whose removal deletes the entry) and
// from this version to the next: the entry afterwards runs the new program with
// its start type and everything an administrator set. On Windows the second is
// an upgrade in place: an open handle to the entry, held throughout, sees it
// never marked for deletion.
TEST_F(Package, AnUpgradeKeepsTheEntryAndWhatAnAdministratorSet) {
    struct Case {
        const char* name;
        const std::string& from;
        const std::string& to;
    } cases[] = {{"from release 1.0.0", kFielded, kCurrent}, {"to the next version", kCurrent, kLater}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Msiexec earlier = RunMsiexec("/i", c.from, "STARTTYPE=manual");
        ASSERT_EQ(earlier.exitCode, 0u) << Describe(earlier);
        const std::string folder = DefaultFolder();
        const Administered administered = Administer();
        const bool inPlace = c.from == kCurrent && !fixture::RunsUnderWine();
        win::UniqueServiceHandle held = inPlace ? OpenOwnService(SERVICE_CHANGE_CONFIG) : win::UniqueServiceHandle();

        Msiexec upgrade = RunMsiexec("/i", c.to);
        ASSERT_EQ(upgrade.exitCode, 0u) << Describe(upgrade);
        ExpectInstalledEntry(folder, SERVICE_DEMAND_START);
        ExpectAdministered(administered);
        EXPECT_EQ(fixture::ReadFileBytes(folder + "README.txt").find("An older version."), std::string::npos)
            << "the upgrade left the earlier version's files";
        EXPECT_EQ(InstalledVersions(), 1) << "the earlier version is still registered";
        EXPECT_EQ(InstalledVersion(), PackageVersion(c.to));
        if (inPlace) {
            EXPECT_TRUE(::ChangeServiceConfigW(held.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
                << "the entry was deleted: " << ::GetLastError();
            held.reset();
        }
        Msiexec removal = RunMsiexec("/x", c.to);
        ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
        ExpectRemoved(folder);
    }
}

// Release 1.0.0's removal deletes the entry, and a program that holds it open
// (the Services console) keeps it marked for deletion: the upgrade waits for it
// to go and then makes it again with what it held.
TEST_F(Package, AnUpgradeFromRelease100WaitsForAnEntryHeldOpen) {
    Msiexec fielded = RunMsiexec("/i", kFielded, "STARTTYPE=disabled");
    ASSERT_EQ(fielded.exitCode, 0u) << Describe(fielded);
    const Administered administered = Administer();
    std::atomic<bool> sawMarked(false);
    win::UniqueServiceHandle held = OpenOwnService(SERVICE_CHANGE_CONFIG);
    ASSERT_TRUE(held);
    // The other program lets go two seconds after the entry is marked.
    std::thread holder([&] {
        fixture::PollUntil(
            [&] {
                return !::ChangeServiceConfigW(held.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
                       ::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
            },
            240000);
        sawMarked = true;
        ::Sleep(2000);
        held.reset();
    });
    Msiexec upgrade = RunMsiexec("/i", kCurrent);
    holder.join();
    EXPECT_TRUE(sawMarked) << "release 1.0.0's removal did not delete the entry";
    ASSERT_EQ(upgrade.exitCode, 0u) << Describe(upgrade);
    EXPECT_NE(upgrade.log.find("was deleted by the earlier version's removal and is made again"), std::string::npos)
        << Describe(upgrade);
    ExpectInstalledEntry(DefaultFolder(), SERVICE_DISABLED);
    ExpectAdministered(administered);
}

// An upgrade that fails after the earlier version's removal (the later
// package's last step fails on purpose, after it set another start type) leaves
// the entry as it was. On Windows the rollback also brings the earlier version
// back: Wine's msi removed it at once, outside the install's transaction.
TEST_F(Package, AFailedUpgradeLeavesTheEntryAsItWas) {
    for (const std::string* from : {&kCurrent, &kFielded}) {
        SCOPED_TRACE(*from);
        Msiexec earlier = RunMsiexec("/i", *from, "STARTTYPE=manual");
        ASSERT_EQ(earlier.exitCode, 0u) << Describe(earlier);
        const Administered administered = Administer();
        const admintest::ServiceConfig before = admintest::QueryConfig(kOwnService);

        Msiexec upgrade = RunMsiexec("/i", kLaterFailing, "STARTTYPE=auto");
        EXPECT_EQ(upgrade.exitCode, kInstallFailed) << Describe(upgrade);
        EXPECT_NE(upgrade.log.find("rollback: the entry OrvenModbusGateway "), std::string::npos) << Describe(upgrade);
        const admintest::ServiceConfig after = admintest::QueryConfig(kOwnService);
        ASSERT_TRUE(after.found) << "the failed upgrade left no entry";
        EXPECT_EQ(after.binaryPath, before.binaryPath);
        EXPECT_EQ(EntryWithoutPath(after), EntryWithoutPath(before));
        ExpectAdministered(administered);
        if (!fixture::RunsUnderWine()) {
            EXPECT_EQ(InstalledVersion(), PackageVersion(*from)) << "the earlier version is not installed again";
            ExpectInstalledEntry(DefaultFolder(), SERVICE_DEMAND_START);
        }
        RemoveEverything();
    }
}

// The password of a user's account cannot be read back, and release 1.0.0's
// removal deletes the entry that keeps it: such an upgrade is refused before
// anything changes, with the commands that keep the account.
TEST_F(Package, RefusesAnUpgradeFromRelease100OfAServiceThatRunsAsAUser) {
    Msiexec fielded = RunMsiexec("/i", kFielded);
    ASSERT_EQ(fielded.exitCode, 0u) << Describe(fielded);
    {
        win::UniqueServiceHandle service = OpenOwnService(SERVICE_CHANGE_CONFIG);
        if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, L".\\OrvenGatewayUser", L"secret", nullptr)) {
            GTEST_SKIP() << "no such local account here (" << ::GetLastError() << "): the launch condition is "
                         << "checked by the release check";
        }
    }
    ExpectRefused(RunMsiexec("/i", kCurrent),
                  "The service runs as .\\OrvenGatewayUser, whose password cannot be kept: the removal of version "
                  "1.0.0 deletes the service entry");
    EXPECT_EQ(InstalledVersion(), PackageVersion(kFielded));
    EXPECT_EQ(admintest::QueryConfig(kOwnService).account, ".\\OrvenGatewayUser");
}

TEST_F(Package, RefusesToInstallAnOlderVersionOverANewerOne) {
    Msiexec later = RunMsiexec("/i", kLater, "STARTTYPE=disabled");
    ASSERT_EQ(later.exitCode, 0u) << Describe(later);
    ExpectRefused(RunMsiexec("/i", kCurrent), kDowngradeMessage);
    EXPECT_EQ(InstalledVersions(), 1);
    // The newer version stays as it was.
    ExpectInstalledEntry(DefaultFolder(), SERVICE_DISABLED);
}

TEST_F(Package, InstallFolderPropertyAndRemovalWithoutIt) {
    const std::string folder = fixture::MakeTestFolder("chosen folder") + "gateway\\";
    Msiexec install = RunMsiexec("/i", kCurrent, FolderProperty("INSTALLFOLDER", folder));
    ASSERT_EQ(install.exitCode, 0u) << Describe(install);
    ExpectInstalledEntry(folder, SERVICE_AUTO_START);
    EXPECT_FALSE(fixture::FileExists(DefaultFolder() + "OrvenModbusGwSrv.exe"));

    Msiexec removal = RunMsiexec("/x", kCurrent);
    ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
    ExpectRemoved(folder);
}

// The service started by the package runs the gateway beside it, and a service
// that depends on it runs too. A repair and an upgrade stop both through the
// service control manager (the gateway is asked to close) before the program is
// replaced, and start both again; so does a failed upgrade's rollback (on
// Windows: under Wine the earlier version is gone by then). The removal stops
// the service the same way and leaves nothing running. Wine's manager lists no
// dependants, so there the dependant is never stopped: that it runs again is
// what Windows shows.
TEST_F(Package, StartServiceRepairUpgradeAndRemovalOfARunningService) {
    if (sizeof(void*) == 8) GTEST_SKIP() << "the packaged 32-bit program runs only in the emulated guest";
    const std::string folder = fixture::MakeTestFolder("started by package");
    const std::string gateway = fixture::PlaceStandin(folder, "OrvenModbusGw.exe");

    Msiexec install = RunMsiexec("/i", kCurrent, "STARTSERVICE=1 " + FolderProperty("INSTALLFOLDER", folder));
    ASSERT_EQ(install.exitCode, 0u) << Describe(install);
    ASSERT_TRUE(admintest::WaitForServiceState(kOwnService, SERVICE_RUNNING))
        << "state " << admintest::ServiceState(kOwnService);
    ASSERT_TRUE(fixture::WaitForStandinRecord(gateway, "start")) << "the gateway never started";
    admintest::CreateTestService(kDependant, "");
    {
        win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        win::UniqueServiceHandle dependant(::OpenServiceA(manager.get(), kDependant, SERVICE_CHANGE_CONFIG));
        ASSERT_TRUE(::ChangeServiceConfigA(dependant.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                           nullptr, nullptr, nullptr, "OrvenModbusGateway\0", nullptr, nullptr, nullptr));
    }
    ASSERT_TRUE(admintest::StartAndWaitRunning(kDependant));
    const Administered administered = Administer();
    size_t starts = 1;
    const auto expectRunningAgain = [&](const char* step) {
        SCOPED_TRACE(step);
        ++starts;
        EXPECT_TRUE(fixture::WaitForStandinRecord(gateway, "msg 1793", starts - 1)) << "the gateway was not asked to close";
        EXPECT_TRUE(admintest::WaitForServiceState(kOwnService, SERVICE_RUNNING))
            << "not running again: state " << admintest::ServiceState(kOwnService);
        EXPECT_TRUE(fixture::WaitForStandinRecord(gateway, "start", starts)) << "the gateway was not started again";
        EXPECT_TRUE(admintest::WaitForServiceState(kDependant, SERVICE_RUNNING)) << "the dependant does not run again";
        ExpectAdministered(administered);
    };

    Msiexec repair = RunMsiexec("/i", kCurrent, "REINSTALL=ALL REINSTALLMODE=vamus");
    ASSERT_EQ(repair.exitCode, 0u) << Describe(repair);
    expectRunningAgain("repair");

    Msiexec upgrade = RunMsiexec("/i", kLater);
    ASSERT_EQ(upgrade.exitCode, 0u) << Describe(upgrade);
    ExpectInstalledEntry(folder, SERVICE_AUTO_START);
    expectRunningAgain("upgrade");

    if (!fixture::RunsUnderWine()) {
        Msiexec failed = RunMsiexec("/i", kLaterFailing);
        EXPECT_EQ(failed.exitCode, kInstallFailed) << Describe(failed);
        expectRunningAgain("failed upgrade");
    }

    admintest::RemoveServiceEntry(kDependant);
    Msiexec removal = RunMsiexec("/x", kLater);
    ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
    EXPECT_TRUE(fixture::WaitForStandinRecord(gateway, "msg 1793", starts)) << "the removal did not ask the gateway to close";
    ExpectRemoved(folder);
    EXPECT_EQ(fixture::CountStandinRecord(gateway, "start"), starts);
    std::vector<std::string> left = RunningProcesses({"OrvenModbusGwSrv.exe", "OrvenModbusGw.exe"});
    EXPECT_TRUE(left.empty()) << left.size() << " processes left, first " << (left.empty() ? "" : left[0]);
}
