// The program's own path, WOW64 redirection and special folders.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "env/paths.h"
#include "fixture/fixture.h"
#include "win/api_check.h"
#include "win/handle.h"

namespace {
// Stand-ins for the WOW64 functions and the shell, selected per test.
bool pretendWow64 = false;
// What FakeDisable returns; FALSE plays a system that refuses to switch redirection off.
BOOL disableResult = TRUE;
// The old state FakeDisable hands out, which the code under test needs for switching back.
PVOID disablePrevious = nullptr;
// The values passed to FakeRevert in the order of the calls, so a missing, repeated or wrongly
// parameterised restore shows in one comparison.
std::vector<PVOID> revertCalls;
int disableCalls = 0;
BOOL shellResult = TRUE;
const char* shellFolder = "C:\\FromShell";

// Lets a test choose the answer, so both branches can be run whatever the bitness of the test
// program and of Windows.
BOOL WINAPI FakeIsWow64Process(HANDLE, PBOOL wow64) {
    *wow64 = pretendWow64;
    return TRUE;
}
ORVEN_SAME_AS_DECLARED(decltype(&FakeIsWow64Process), ::IsWow64Process);
// Writes the old state even when it reports failure, so only the return value tells the caller
// whether there is anything to restore.
BOOL WINAPI FakeDisable(PVOID* previous) {
    ++disableCalls;
    *previous = disablePrevious;
    return disableResult;
}
BOOL WINAPI FakeRevert(PVOID previous) {
    revertCalls.push_back(previous);
    return TRUE;
}
// Failure leaves the buffer untouched. The folder number is ignored, so success gives the same
// path for every folder.
BOOL WINAPI FakeShellFolder(HWND, LPSTR buffer, int, BOOL) {
    if (!shellResult) return FALSE;
    lstrcpyA(buffer, shellFolder);
    return TRUE;
}
ORVEN_SAME_AS_DECLARED(decltype(&FakeShellFolder), ::SHGetSpecialFolderPathA);
bool shellMissing = false;
// Replaces only the two functions the tests steer and passes other names on to the real lookup.
// The name must be a string, not an ordinal, because it is copied into a std::string first.
FARPROC WINAPI FakeGetProcAddress(HMODULE module, LPCSTR name) {
    std::string n = name;
    if (n == "IsWow64Process") return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(FakeIsWow64Process));
    if (n == "SHGetSpecialFolderPathA")
        return shellMissing ? nullptr : reinterpret_cast<FARPROC>(reinterpret_cast<void*>(FakeShellFolder));
    return ::GetProcAddress(module, name);
}
// Makes loading a library fail, a second way for the shell function to be out of reach.
HMODULE WINAPI NoLibrary(LPCSTR) { return nullptr; }

const char* kShellFoldersKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// Sets (or with type 0 deletes) a "Shell Folders" value, restoring it afterwards.
class ShellFolderValue {
public:
    // Creates the key if it is missing, so that set() and the destructor can open it later. The
    // name is kept as a pointer and must outlive the object; the tests pass literals.
    ShellFolderValue(HKEY root, const char* name) : root_(root), name_(name) {
        win::UniqueRegKey key;
        ::RegCreateKeyExA(root_, kShellFoldersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
        saved_.resize(2048);
        DWORD size = static_cast<DWORD>(saved_.size());
        had_ = ::RegQueryValueExA(key.get(), name_, nullptr, &type_, reinterpret_cast<BYTE*>(&saved_[0]), &size) ==
               ERROR_SUCCESS;
        // Cut to the number of bytes the query reported, so the destructor writes back the value
        // with its original length and type; nothing is kept when there was no value.
        saved_.resize(had_ ? size : 0);
    }
    // Also runs when a fatal assertion leaves the test early, so the machine's real folder
    // settings do not stay altered.
    ~ShellFolderValue() {
        win::UniqueRegKey key;
        ::RegOpenKeyExA(root_, kShellFoldersKey, 0, KEY_ALL_ACCESS, key.put());
        if (had_)
            ::RegSetValueExA(key.get(), name_, 0, type_, reinterpret_cast<const BYTE*>(saved_.data()),
                             static_cast<DWORD>(saved_.size()));
        else
            ::RegDeleteValueA(key.get(), name_);
    }
    // A string is stored with its terminator, so "C:\\RegData" takes 11 bytes, while a DWORD takes
    // exactly the first 4 bytes of data.
    void set(DWORD type, const std::string& data) {
        win::UniqueRegKey key;
        ::RegOpenKeyExA(root_, kShellFoldersKey, 0, KEY_ALL_ACCESS, key.put());
        if (type == 0) {
            ::RegDeleteValueA(key.get(), name_);
        } else {
            ::RegSetValueExA(key.get(), name_, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>(type == REG_DWORD ? 4 : data.size() + 1));
        }
    }

private:
    HKEY root_;
    const char* name_;
    DWORD type_ = 0;
    // Tells a value that was absent from one that was merely empty: the destructor deletes in the
    // first case and writes back in the second.
    bool had_ = false;
    std::string saved_;
};

struct Paths : ::testing::Test {
    fixture::ApiOverride restore;
    // Read while the fixture is constructed, before a test body can change the variable; TearDown
    // puts it back.
    std::string savedCommon = env::ReadEnvironmentVariable("CommonProgramFiles");
    void SetUp() override {
        pretendWow64 = false;
        disableResult = TRUE;
        disablePrevious = nullptr;
        revertCalls.clear();
        disableCalls = 0;
        shellResult = TRUE;
        shellMissing = false;
        win::Api.GetProcAddress = FakeGetProcAddress;
        win::Api.Wow64DisableWow64FsRedirection = FakeDisable;
        win::Api.Wow64RevertWow64FsRedirection = FakeRevert;
    }
    void TearDown() override { ::SetEnvironmentVariableA("CommonProgramFiles", savedCommon.c_str()); }
    std::string programFolder() { return env::GetModuleFolder(); }
};
}  // namespace

TEST_F(Paths, ModuleFileNameWithRedirectionSwitchedOffAndRestored) {
    char plain[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, plain, MAX_PATH);

    // Each row gives the conditions and then the expected number of disable calls and the
    // restores. A restore is due only after a successful disable. A null old state is handed back
    // as null, while the 0x1234 of the last row must come back as a pointer with all bits set.
    struct Case {
        bool wow64;
        bool functionsPresent;
        BOOL disableOk;
        PVOID previous;
        int expectedDisables;
        std::vector<PVOID> expectedReverts;
    } cases[] = {
        {false, true, TRUE, nullptr, 0, {}},  // not under WOW64: a plain GetModuleFileNameA
        {true, false, TRUE, nullptr, 0, {}},  // functions absent: nothing switched
        {true, true, FALSE, nullptr, 1, {}},  // switching failed: nothing to restore
        {true, true, TRUE, nullptr, 1, {nullptr}},
        {true, true, TRUE, reinterpret_cast<PVOID>(0x1234), 1, {reinterpret_cast<PVOID>(~static_cast<ULONG_PTR>(0))}},
    };
    for (const Case& c : cases) {
        // Clears the counts of the previous case and brings back the function pointers that it may
        // have set to null.
        SetUp();
        pretendWow64 = c.wow64;
        disableResult = c.disableOk;
        disablePrevious = c.previous;
        // A null entry in win::Api stands for a function this Windows does not have; the code must
        // check for it before calling.
        if (!c.functionsPresent) {
            win::Api.Wow64DisableWow64FsRedirection = nullptr;
            win::Api.Wow64RevertWow64FsRedirection = nullptr;
        }
        // The name is the same in every case; redirection may only affect which calls are made
        // around the query.
        EXPECT_EQ(env::GetModuleFileNameNative(), plain);
        EXPECT_EQ(disableCalls, c.expectedDisables);
        EXPECT_EQ(revertCalls, c.expectedReverts);
    }
    EXPECT_EQ(programFolder().back(), '\\');
    // rfind with start position 0 can match only at the beginning, so this checks that the folder
    // is a prefix of the full path.
    EXPECT_EQ(std::string(plain).rfind(programFolder(), 0), 0u);
}

// Folder 35 is the common application data folder. The sub-folder is appended as text without
// being looked for on disk, its forbidden characters become blanks, and an empty one adds no
// second backslash.
TEST_F(Paths, ShellAnswersWithTheSubFolderWhetherOrNotItExists) {
    win::Api.GetProcAddress = ::GetProcAddress;  // the real shell
    EXPECT_EQ(env::GetSpecialFolder(35, "ORVEN Modbus Gateway", true), "C:\\ProgramData\\ORVEN Modbus Gateway\\");
    EXPECT_EQ(env::GetSpecialFolder(35, "No/such:folder", false), "C:\\ProgramData\\No such folder\\");
    EXPECT_EQ(env::GetSpecialFolder(35, "", false), "C:\\ProgramData\\");
}

TEST_F(Paths, ChainFallsBackToRegistryThenEnvironmentThenProgramFolder) {
    ShellFolderValue common(HKEY_LOCAL_MACHINE, "Common AppData");
    ShellFolderValue user(HKEY_CURRENT_USER, "AppData");
    // The shell function is found but answers FALSE. That opens the chain of fallbacks, which a
    // missing function does not.
    shellResult = FALSE;

    common.set(REG_SZ, "C:\\RegData");
    user.set(REG_EXPAND_SZ, "%USERPROFILE%\\Roaming\\");
    ::SetEnvironmentVariableA("CommonProgramFiles", "C:\\Common Files");
    EXPECT_EQ(env::GetSpecialFolder(35, "Sub", true), "C:\\RegData\\Sub\\");
    // The stored text already ends in a backslash, and the result must not double it.
    EXPECT_EQ(env::GetSpecialFolder(26, "Sub", true), "%USERPROFILE%\\Roaming\\Sub\\") << "taken unexpanded";
    // No registry step for other folders; the environment step applies to any folder.
    EXPECT_EQ(env::GetSpecialFolder(5, "Sub", true), "C:\\Common Files\\Sub\\");

    // The value exists but has the wrong type, so the chain has to move on to the environment just
    // as it does below, where the value is deleted.
    common.set(REG_DWORD, "\x01\x02\x03\x04");  // not a string: passed over
    EXPECT_EQ(env::GetSpecialFolder(35, "Sub", true), "C:\\Common Files\\Sub\\");
    common.set(0, "");
    EXPECT_EQ(env::GetSpecialFolder(35, "Sub", true), "C:\\Common Files\\Sub\\");

    ::SetEnvironmentVariableA("CommonProgramFiles", nullptr);
    // With every source exhausted, the last argument decides: true gives the program's own folder,
    // false an empty string.
    EXPECT_EQ(env::GetSpecialFolder(35, "Sub", true), programFolder()) << "without the sub-folder";
    EXPECT_EQ(env::GetSpecialFolder(35, "Sub", false), "");
}

// Registry and environment both hold usable answers here, yet neither may be used: when the
// function itself cannot be obtained, the steps in between are skipped. The test reaches that
// state in two ways, through a failed lookup and through a library that does not load.
TEST_F(Paths, WithoutTheShellFunctionOnlyTheProgramFolderIsLeft) {
    ShellFolderValue common(HKEY_LOCAL_MACHINE, "Common AppData");
    common.set(REG_SZ, "C:\\RegData");
    ::SetEnvironmentVariableA("CommonProgramFiles", "C:\\Common Files");

    shellMissing = true;
    EXPECT_EQ(env::GetSpecialFolder(35, "Sub", true), programFolder());
    EXPECT_EQ(env::GetSpecialFolder(35, "Sub", false), "");

    shellMissing = false;
    win::Api.LoadLibraryA = NoLibrary;
    EXPECT_EQ(env::GetSpecialFolder(35, "Sub", true), programFolder());
    EXPECT_EQ(env::GetSpecialFolder(35, "Sub", false), "");
}

TEST(ReadEnvironmentVariable, ValueOrEmpty) {
    ::SetEnvironmentVariableA("ORVEN_TEST_VAR", "some value");
    EXPECT_EQ(env::ReadEnvironmentVariable("ORVEN_TEST_VAR"), "some value");
    ::SetEnvironmentVariableA("ORVEN_TEST_VAR", nullptr);
    EXPECT_EQ(env::ReadEnvironmentVariable("ORVEN_TEST_VAR"), "");
}

// Any local user may create the data folder: a link as the folder or in place of
// the file makes the file count as absent, so that logging stays off.
TEST(IsExistingFile, PlainFilesOnlyNeverLinksNorWhatTheyLeadTo) {
    const std::string folder = fixture::MakeTestFolder("plain-file");
    const std::string other = fixture::MakeTestFolder("plain-file-elsewhere");
    fixture::WriteFileBytes(folder + "x.debug", "");
    fixture::WriteFileBytes(other + "x.debug", "");
    ::CreateDirectoryA((folder + "sub").c_str(), nullptr);
    // Links from an earlier run may still be in the folder, and a new link cannot be created where
    // one already stands.
    for (const char* link : {"linked folder", "linked.debug", "dangling.debug"}) fixture::RemoveLink(folder + link);
    // MakeTestFolder returns the path with its closing backslash, which is cut off for the link's
    // target.
    ASSERT_TRUE(fixture::MakeSymbolicLink(other.substr(0, other.size() - 1), folder + "linked folder", true));
    ASSERT_TRUE(fixture::MakeSymbolicLink(other + "x.debug", folder + "linked.debug", false));
    // Nothing creates missing.debug, so this link leads nowhere.
    ASSERT_TRUE(fixture::MakeSymbolicLink(other + "missing.debug", folder + "dangling.debug", false));
    fixture::WriteFileBytes(other + "y.debug", "");
    // A hard link has no link attribute of its own; it is an equal second name of the file. It is
    // made to y.debug so that the x.debug files keep a single name each.
    ASSERT_TRUE(::CreateHardLinkA((folder + "second name.debug").c_str(), (other + "y.debug").c_str(), nullptr));

    struct Case {
        std::string path;
        bool exists;
    } cases[] = {
        {folder + "x.debug", true},
        {"c:\\ORVEN-TESTS\\plain-file\\sub\\..\\X.DEBUG", true},  // another spelling of the same file
        {folder + "missing.debug", false},
        {folder + "sub", false},
        {folder + "linked folder\\x.debug", false},
        {folder + "linked.debug", false},
        {folder + "dangling.debug", false},
        {folder + "second name.debug", false},
    };
    for (const Case& c : cases) EXPECT_EQ(env::IsExistingFile(c.path), c.exists) << c.path;

    fixture::ApiOverride restore;
    // The same x.debug was accepted above. Only the information returned for the opened file
    // differs now, so the answer must rest on that and not on the path alone.
    win::Api.GetFileInformationByHandle = fixture::InfoOfAReparsePoint;
    EXPECT_FALSE(env::IsExistingFile(folder + "x.debug"));
}
