// The Windows Installer package under the prefix's own msiexec: install, start
// types, take-over of an entry made by /A, upgrade, a failed upgrade's rollback,
// repair, refused downgrade and refused contradictions, removal, and an install
// folder of the administrator's choice. The packages hold the
// shipped 32-bit program: where the tests run as a 64-bit process (the host's
// Wine) that program cannot run, so the service is started only in the guest.
#include <windows.h>
#include <msi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture/fixture.h"
#include "fixture/standin.h"
#include "service_helpers.h"
#include "win/handle.h"

using admintest::kOwnService;

namespace {
const std::string kPackages = fixture::TreePath(ORVEN_PACKAGES_DIR_WIN);
const std::string kCurrent = kPackages + "current.msi";
const std::string kLower = kPackages + "lower.msi";
const std::string kHigher = kPackages + "higher.msi";
const std::string kFielded = kPackages + "fielded.msi";  // as release 1.0.0 shipped it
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
// What an administrator adds under the service's key (a value the package does
// not own): a repair must keep it.
bool SetAdministratorValue(const char* key) {
    win::UniqueRegKey opened;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, opened.put()) != ERROR_SUCCESS) return false;
    const char data[] = "set by an administrator";
    return ::RegSetValueExA(opened.get(), "OrvenAdministratorNote", 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                            sizeof data) == ERROR_SUCCESS;
}
std::string AdministratorValue() { return ReadValue(kServiceKey, "OrvenAdministratorNote").data; }

bool KeyExists(const char* key) {
    win::UniqueRegKey opened;
    return ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, opened.put()) == ERROR_SUCCESS;
}

bool RunsUnderWine() { return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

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

// The package quotes the image path with the system folder's sc.exe (a folder
// with blanks must not read as a shorter path with arguments). Wine's sc.exe has
// no "config": under Wine the stand-in built beside the tests takes its place in
// the package's system folder.
bool PlaceScStandin() {
    if (!RunsUnderWine()) return true;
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
    if (RunsUnderWine()) ::RegDeleteKeyValueA(HKEY_CURRENT_USER, kWineOverridesKey, "sc.exe");
}

// The marker that makes the sc.exe stand-in fail (a later step of an install
// failing on purpose): beside the stand-in under Wine. On Windows there is no
// stand-in and the tests that need the marker are skipped.
std::string ScFailureMarker() { return PackageSystemFolder() + "\\sc.fail"; }

// Everything of the entry but its image path, as one comparable text.
std::string EntryWithoutPath(const admintest::ServiceConfig& c) {
    return "type " + std::to_string(c.serviceType) + ", start " + std::to_string(c.startType) + ", error control " +
           std::to_string(c.errorControl) + ", display name \"" + c.displayName + "\", description \"" +
           c.description + "\", account \"" + c.account + "\"";
}

// Checks the entry and the event source that an install into folder made.
void ExpectInstalledEntry(const std::string& folder, DWORD startType) {
    const std::string program = folder + "OrvenModbusGwSrv.exe";
    admintest::ServiceConfig config = admintest::QueryConfig(kOwnService);
    ASSERT_TRUE(config.found) << "no service entry after the install";
    EXPECT_EQ(config.startType, startType);
    EXPECT_EQ(config.binaryPath, "\"" + program + "\"");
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

// Every test starts and ends without the product and without the entry.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(PlaceScStandin()) << "sc.exe stand-in not placed: " << ::GetLastError(); }
    static void TearDownTestSuite() { RemoveScStandinOverride(); }
    void SetUp() override { RemoveEverything(); }
    void TearDown() override { RemoveEverything(); }
    static void RemoveEverything() {
        for (const std::string& package : {kCurrent, kLower, kHigher, kFielded}) RunMsiexec("/x", package);
        admintest::RemoveServiceEntry(kOwnService);
        ASSERT_EQ(InstalledVersions(), 0) << "a version of the package stays installed";
    }
};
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
    } cases[] = {{"STARTTYPE=manual", SERVICE_DEMAND_START}, {"STARTTYPE=disabled", SERVICE_DISABLED},
                 {"STARTTYPE=auto", SERVICE_AUTO_START}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Msiexec install = RunMsiexec("/i", kCurrent, c.property);
        ASSERT_EQ(install.exitCode, 0u) << Describe(install);
        ExpectInstalledEntry(DefaultFolder(), c.startType);
        Msiexec removal = RunMsiexec("/x", kCurrent);
        ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
        ExpectRemoved(DefaultFolder());
    }
    // Anything else, and a start of a disabled service, is refused before
    // anything is installed, with a message that says what to pass.
    struct Refusal {
        const char* properties;
        const char* message;
    } refusals[] = {{"STARTTYPE=sometimes", "STARTTYPE must be auto, manual or disabled."},
                    {"STARTSERVICE=1 STARTTYPE=disabled",
                     "STARTSERVICE=1 cannot start a disabled service: pass STARTTYPE=auto or STARTTYPE=manual with "
                     "it, or leave STARTSERVICE out."}};
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.properties);
        Msiexec wrong = RunMsiexec("/i", kCurrent, r.properties);
        EXPECT_EQ(wrong.exitCode, kInstallFailed) << Describe(wrong);
        // Windows Installer logs the launch condition's message; Wine's msiexec
        // logs only that the launch conditions failed.
        EXPECT_NE(wrong.log.find(RunsUnderWine() ? "LaunchConditions. Return value 0." : r.message), std::string::npos)
            << Describe(wrong);
        EXPECT_EQ(wrong.log.find("InstallFiles"), std::string::npos) << "refused after the install began";
        EXPECT_EQ(admintest::OpenServiceError(kOwnService), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
        EXPECT_EQ(InstalledVersions(), 0);
    }
}

// A repair, by either road an administrator or a fleet tool takes, keeps the
// entry: its start type, its quoted path, and what was set on it that the
// package does not own.
TEST_F(Package, RepairKeepsTheEntryAndWhatAnAdministratorSetOnIt) {
    Msiexec install = RunMsiexec("/i", kCurrent, "STARTTYPE=manual");
    ASSERT_EQ(install.exitCode, 0u) << Describe(install);
    ASSERT_TRUE(SetAdministratorValue(kServiceKey));
    char product[39] = {};
    ASSERT_EQ(::MsiEnumRelatedProductsA(kUpgradeCode, 0, 0, product), static_cast<UINT>(ERROR_SUCCESS));
    const auto expectKept = [](const char* road) {
        SCOPED_TRACE(road);
        ExpectInstalledEntry(DefaultFolder(), SERVICE_DEMAND_START);
        EXPECT_EQ(AdministratorValue(), "set by an administrator") << "the repair made the entry anew";
    };
    // A reinstall as a fleet tool runs it.
    Msiexec reinstall = RunMsiexec("/i", kCurrent, "REINSTALL=ALL REINSTALLMODE=omus");
    ASSERT_EQ(reinstall.exitCode, 0u) << Describe(reinstall);
    expectKept("msiexec /i REINSTALL=ALL");
    // The repair of Programs and Features and of msiexec /f (Wine's msiexec /f
    // fails before it gets there).
    ::MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(::MsiReinstallProductA(product, REINSTALLMODE_FILEOLDERVERSION | REINSTALLMODE_MACHINEDATA |
                                                  REINSTALLMODE_USERDATA | REINSTALLMODE_SHORTCUT),
              static_cast<UINT>(ERROR_SUCCESS));
    expectKept("MsiReinstallProduct");
    EXPECT_EQ(InstalledVersions(), 1);
}

TEST_F(Package, TakesOverAnEntryMadeBySwitch) {
    const std::string copy = fixture::MakeTestFolder("earlier copy") + "OrvenModbusGwSrv.exe";
    ASSERT_TRUE(fixture::CopyTo(fixture::ProgramPath(), copy));
    ASSERT_EQ(fixture::RunProgram(copy, "/I").output, "Install Ok.\r\n");

    Msiexec install = RunMsiexec("/i", kCurrent);
    ASSERT_EQ(install.exitCode, 0u) << Describe(install);
    ExpectInstalledEntry(DefaultFolder(), SERVICE_AUTO_START);

    Msiexec removal = RunMsiexec("/x", kCurrent);
    ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
    ExpectRemoved(DefaultFolder());
    EXPECT_TRUE(fixture::FileExists(copy)) << "the removal took a file it did not install";
}

TEST_F(Package, UpgradeReplacesTheProgramAndKeepsTheStartType) {
    Msiexec lower = RunMsiexec("/i", kLower, "STARTTYPE=manual");
    ASSERT_EQ(lower.exitCode, 0u) << Describe(lower);
    const std::string folder = DefaultFolder();
    ASSERT_NE(fixture::ReadFileBytes(folder + "README.txt").find("An older version."), std::string::npos);

    Msiexec upgrade = RunMsiexec("/i", kCurrent);
    ASSERT_EQ(upgrade.exitCode, 0u) << Describe(upgrade);
    ExpectInstalledEntry(folder, SERVICE_DEMAND_START);
    EXPECT_EQ(fixture::ReadFileBytes(folder + "README.txt").find("An older version."), std::string::npos)
        << "the upgrade left the older version's files";

    EXPECT_EQ(InstalledVersions(), 1) << "the older version is still registered";

    Msiexec removal = RunMsiexec("/x", kCurrent);
    ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
    ExpectRemoved(folder);
    EXPECT_EQ(InstalledVersions(), 0);
}

// Machines in the field have the package release 1.0.0 shipped: the upgrade from
// it keeps the program (which that package had in one component per start type)
// and the service with its start type.
TEST_F(Package, UpgradeFromTheFieldedPackageKeepsTheProgramAndTheService) {
    Msiexec fielded = RunMsiexec("/i", kFielded, "STARTTYPE=disabled");
    ASSERT_EQ(fielded.exitCode, 0u) << Describe(fielded);
    const std::string folder = DefaultFolder();

    Msiexec upgrade = RunMsiexec("/i", kCurrent);
    ASSERT_EQ(upgrade.exitCode, 0u) << Describe(upgrade);
    ExpectInstalledEntry(folder, SERVICE_DISABLED);
    EXPECT_EQ(fixture::ReadFileBytes(folder + "README.txt").find("An older version."), std::string::npos);
    EXPECT_EQ(InstalledVersions(), 1) << "the fielded version is still registered";
}

// An upgrade whose later step fails (here the custom action that quotes the
// image path, after the earlier version's removal and the new files) fails as a
// whole and does not leave the new version installed. That Windows' rollback then
// brings the earlier version back (its removal runs inside the install's
// transaction) Wine cannot show: its msi removes the earlier version at once,
// outside the transaction. The release check holds that placement.
TEST_F(Package, AFailedUpgradeFailsAsAWhole) {
    if (!RunsUnderWine()) GTEST_SKIP() << "the failure is made with the sc.exe stand-in";
    Msiexec lower = RunMsiexec("/i", kLower, "STARTTYPE=manual");
    ASSERT_EQ(lower.exitCode, 0u) << Describe(lower);

    fixture::WriteFileBytes(ScFailureMarker(), "");
    Msiexec upgrade = RunMsiexec("/i", kCurrent);
    fixture::RemoveFile(ScFailureMarker());
    // Windows Installer ends a failed custom action with 1603, Wine's msi with
    // 1627 (ERROR_FUNCTION_FAILED).
    EXPECT_EQ(upgrade.exitCode, static_cast<DWORD>(ERROR_FUNCTION_FAILED)) << Describe(upgrade);
    char product[39] = {};
    for (int i = 0; ::MsiEnumRelatedProductsA(kUpgradeCode, 0, i, product) == ERROR_SUCCESS; ++i) {
        char version[32] = {};
        DWORD size = sizeof version;
        ::MsiGetProductInfoA(product, INSTALLPROPERTY_VERSIONSTRING, version, &size);
        EXPECT_STREQ(version, "0.0.1") << "the failed version stays installed";
    }
}

TEST_F(Package, RefusesToInstallAnOlderVersionOverANewerOne) {
    Msiexec higher = RunMsiexec("/i", kHigher, "STARTTYPE=disabled");
    ASSERT_EQ(higher.exitCode, 0u) << Describe(higher);

    Msiexec downgrade = RunMsiexec("/i", kCurrent);
    EXPECT_EQ(downgrade.exitCode, kInstallFailed) << Describe(downgrade);
    // Windows Installer logs the launch condition's message; Wine's msiexec logs
    // only that the launch conditions failed.
    EXPECT_NE(downgrade.log.find(RunsUnderWine() ? "LaunchConditions. Return value 0." : kDowngradeMessage),
              std::string::npos)
        << Describe(downgrade);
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

// The service started by the package runs the gateway beside it; a repair leaves
// it running; an upgrade stops it through the service control manager (the
// gateway is asked to close) and starts it again; the removal stops it the same
// way and leaves nothing running.
TEST_F(Package, StartServiceUpgradeAndRemovalOfARunningService) {
    if (sizeof(void*) == 8) GTEST_SKIP() << "the packaged 32-bit program runs only in the emulated guest";
    const std::string folder = fixture::MakeTestFolder("started by package");
    const std::string gateway = fixture::PlaceStandin(folder, "OrvenModbusGw.exe");

    Msiexec install = RunMsiexec("/i", kLower, "STARTSERVICE=1 " + FolderProperty("INSTALLFOLDER", folder));
    ASSERT_EQ(install.exitCode, 0u) << Describe(install);
    ASSERT_TRUE(admintest::WaitForServiceState(kOwnService, SERVICE_RUNNING))
        << "state " << admintest::ServiceState(kOwnService);
    ASSERT_TRUE(fixture::WaitForStandinRecord(gateway, "start")) << "the gateway never started";

    // A repair leaves the running service alone: it runs afterwards, without a
    // restart, and the entry keeps what an administrator set on it.
    ASSERT_TRUE(SetAdministratorValue(kServiceKey));
    Msiexec repair = RunMsiexec("/i", kLower, "REINSTALL=ALL REINSTALLMODE=omus");
    ASSERT_EQ(repair.exitCode, 0u) << Describe(repair);
    EXPECT_EQ(admintest::ServiceState(kOwnService), static_cast<DWORD>(SERVICE_RUNNING)) << "not running after the repair";
    EXPECT_EQ(AdministratorValue(), "set by an administrator") << "the repair made the entry anew";
    EXPECT_EQ(fixture::CountStandinRecord(gateway, "msg 1793"), 0u) << "the repair stopped the gateway";

    Msiexec upgrade = RunMsiexec("/i", kCurrent);
    ASSERT_EQ(upgrade.exitCode, 0u) << Describe(upgrade);
    ExpectInstalledEntry(folder, SERVICE_AUTO_START);
    EXPECT_TRUE(fixture::WaitForStandinRecord(gateway, "msg 1793")) << "the upgrade did not ask the gateway to close";
    ASSERT_TRUE(admintest::WaitForServiceState(kOwnService, SERVICE_RUNNING))
        << "not running again after the upgrade: state " << admintest::ServiceState(kOwnService);
    EXPECT_TRUE(fixture::WaitForStandinRecord(gateway, "start", 2)) << "the gateway was not started again";

    Msiexec removal = RunMsiexec("/x", kCurrent);
    ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
    EXPECT_TRUE(fixture::WaitForStandinRecord(gateway, "msg 1793", 2)) << "the removal did not ask the gateway to close";
    ExpectRemoved(folder);
    EXPECT_EQ(fixture::CountStandinRecord(gateway, "start"), 2u);
    std::vector<std::string> left = RunningProcesses({"OrvenModbusGwSrv.exe", "OrvenModbusGw.exe"});
    EXPECT_TRUE(left.empty()) << left.size() << " processes left, first " << (left.empty() ? "" : left[0]);
}
