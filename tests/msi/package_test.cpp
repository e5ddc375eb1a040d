// The Windows Installer package under the prefix's own msiexec: install, start
// types, take-over of an entry made by /A, upgrade, refused downgrade, removal,
// and an install folder of the administrator's choice. The packages hold the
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
const char* const kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\ORVEN Modbus Gateway service";
const char* const kDowngradeMessage =
    "A newer version of the ORVEN Modbus Gateway service host is already installed.";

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

std::string Describe(const Msiexec& run) {
    return "msiexec exit code " + std::to_string(run.exitCode) + "; log tail:\n" +
           run.log.substr(run.log.size() > 3000 ? run.log.size() - 3000 : 0);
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
bool KeyExists(const char* key) {
    win::UniqueRegKey opened;
    return ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, opened.put()) == ERROR_SUCCESS;
}

bool RunsUnderWine() { return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

// The package quotes the image path with the system folder's sc.exe (a folder
// with blanks must not read as a shorter path with arguments). Wine's sc.exe has
// no "config": under Wine the stand-in built beside the tests takes its place in
// the package's system folder (the 32-bit one: the package is a 32-bit package).
bool PlaceScStandin() {
    if (!RunsUnderWine()) return true;
    char folder[MAX_PATH] = {};
    const UINT length = ::GetSystemWow64DirectoryA(folder, sizeof folder);
    if (length == 0 || length >= sizeof folder) return false;
    ::CreateDirectoryA(folder, nullptr);
    char self[MAX_PATH] = {};
    const DWORD selfLength = ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string standin(self, selfLength);
    standin = standin.substr(0, standin.find_last_of('\\') + 1) + "sc_standin.exe";
    return ::CopyFileA(standin.c_str(), (std::string(folder) + "\\sc.exe").c_str(), FALSE) != FALSE;
}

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
    void SetUp() override { RemoveEverything(); }
    void TearDown() override { RemoveEverything(); }
    static void RemoveEverything() {
        for (const std::string& package : {kCurrent, kLower, kHigher}) RunMsiexec("/x", package);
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

    // What the service wrote stays: the debug log and bug reports.
    const std::string data = fixture::DataFolder();
    fixture::WriteFileBytes(data + "OrvenModbusGwSrv.log", "kept\r\n");
    fixture::WriteFileBytes(data + "bugreport.txt", "kept\r\n");
    Msiexec removal = RunMsiexec("/x", kCurrent);
    ASSERT_EQ(removal.exitCode, 0u) << Describe(removal);
    ExpectRemoved(folder);
    EXPECT_FALSE(fixture::FileExists(folder + "README.txt"));
    EXPECT_EQ(fixture::ReadFileBytes(data + "OrvenModbusGwSrv.log"), "kept\r\n");
    EXPECT_EQ(fixture::ReadFileBytes(data + "bugreport.txt"), "kept\r\n");
    fixture::RemoveFile(data + "OrvenModbusGwSrv.log");
    fixture::RemoveFile(data + "bugreport.txt");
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
    // Anything else is refused before anything is installed.
    Msiexec wrong = RunMsiexec("/i", kCurrent, "STARTTYPE=sometimes");
    EXPECT_EQ(wrong.exitCode, kInstallFailed) << Describe(wrong);
    EXPECT_EQ(admintest::OpenServiceError(kOwnService), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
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

// The service started by the package runs the gateway beside it; an upgrade stops
// it through the service control manager (the gateway is asked to close) and
// starts it again; the removal stops it the same way and leaves nothing running.
TEST_F(Package, StartServiceUpgradeAndRemovalOfARunningService) {
    if (sizeof(void*) == 8) GTEST_SKIP() << "the packaged 32-bit program runs only in the emulated guest";
    const std::string folder = fixture::MakeTestFolder("started by package");
    const std::string gateway = fixture::PlaceStandin(folder, "OrvenModbusGw.exe");

    Msiexec install = RunMsiexec("/i", kLower, "STARTSERVICE=1 " + FolderProperty("INSTALLFOLDER", folder));
    ASSERT_EQ(install.exitCode, 0u) << Describe(install);
    ASSERT_TRUE(admintest::WaitForServiceState(kOwnService, SERVICE_RUNNING))
        << "state " << admintest::ServiceState(kOwnService);
    ASSERT_TRUE(fixture::WaitForStandinRecord(gateway, "start")) << "the gateway never started";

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
