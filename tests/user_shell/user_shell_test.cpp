// User shell detection under Wine: the real Winlogon "Shell" value against Wine's
// running explorer, values that must never match, and helper programs started
// from folders of our own. These tests change the machine's "Shell" value and put
// it back afterwards; their ctest entry has a Wine prefix of its own.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstring>

#include "env/paths.h"
#include "env/user_shell.h"
#include "fixture/fixture.h"
#include "fixture/standin.h"
#include "win/api_check.h"
#include "win/handle.h"

using env::ProcessEntry;

namespace {

using fixture::kWinlogonKey;

// A null module stands for the running program. The length returned leaves out the terminating
// zero, so the string holds just the path.
std::string OwnPath() {
    char buffer[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    return std::string(buffer, length);
}

// Identifier and path must match in the same entry. Both paths are lower-cased first, because the
// two sources may spell the same file with different case.
bool ListHolds(const std::vector<ProcessEntry>& list, DWORD id, const std::string& path) {
    for (const ProcessEntry& e : list) {
        if (e.ProcessId == id && env::LowerCaseAnsi(e.Path) == env::LowerCaseAnsi(path)) return true;
    }
    return false;
}

std::string UpperCaseAnsi(std::string text) {
    // Works in place on a counted buffer. The check for empty text keeps the call from being made
    // with nothing to convert.
    if (!text.empty()) ::CharUpperBuffA(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

std::vector<ProcessEntry> Listed() {
    std::vector<ProcessEntry> list;
    // A failed enumeration is thrown from here, so a test using this helper fails with that error
    // and not with an empty list.
    env::ListProcessPaths(list);
    return list;
}

// The machine's "Shell" value in one registry view, changed by a test; both views
// are put back as they were found when it goes, also after a failed assertion.
// Winlogon reads the native (64-bit) registry view; a 32-bit process under WOW64
// reaches the other view's copy of the key with KEY_WOW64_32KEY.
class ShellValue {
public:
    explicit ShellValue(REGSAM view = KEY_WOW64_64KEY) : view_(view) {
        Open();
        DWORD size = 0;
        exists_ = ::RegQueryValueExA(key_.get(), "Shell", nullptr, &type_, nullptr, &size) == ERROR_SUCCESS;
        if (exists_) {
            data_.resize(size);
            ::RegQueryValueExA(key_.get(), "Shell", nullptr, &type_, reinterpret_cast<BYTE*>(&data_[0]), &size);
        }
    }
    void Set(DWORD type, const std::string& bytes) {
        ASSERT_EQ(::RegSetValueExA(key_.get(), "Shell", 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                   static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
    void SetText(DWORD type, const std::string& text) { Set(type, std::string(text.c_str(), text.size() + 1)); }
    void Remove() { ::RegDeleteValueA(key_.get(), "Shell"); }
    bool exists() const { return exists_; }
    DWORD type() const { return type_; }
    const std::string& data() const { return data_; }

private:
    void Open() {
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kWinlogonKey, 0, nullptr, 0, KEY_ALL_ACCESS | view_, nullptr,
                                    key_.put(), nullptr),
                  ERROR_SUCCESS);
    }
    fixture::WinlogonShellGuard restore_;  // made first, so it goes last
    REGSAM view_;
    win::UniqueRegKey key_;
    bool exists_ = false;
    DWORD type_ = REG_NONE;
    std::string data_;
};

// Wine starts its explorer with the first program of a session; start one if not.
fixture::StartedProcess EnsureExplorerRuns() {
    // Stays empty if explorer was already running. Otherwise it carries the started process back
    // to the caller, which keeps it for the length of the test.
    fixture::StartedProcess started;
    std::string explorer = env::ResolveShellPath("explorer.exe");
    if (!env::ListHoldsPath(Listed(), env::LowerCaseAnsi(explorer))) {
        started = fixture::StartProcess(explorer, "");
        // Looks up to 100 times at 100 ms intervals, about 10 seconds, until the new process can
        // be listed. If it does not appear, nothing is reported here and the checks of the calling
        // test fail instead.
        for (int i = 0; i < 100 && !env::ListHoldsPath(Listed(), env::LowerCaseAnsi(explorer)); ++i) ::Sleep(100);
    }
    return started;
}

}  // namespace

// --- Comparison form --------------------------------------------------------

TEST(UserShellText, LowerCasingFoldsTheCodePagesLettersOnly) {
    EXPECT_EQ(env::LowerCaseAnsi("C:\\WINDOWS\\Explorer.EXE"), "c:\\windows\\explorer.exe");
    // Code page 1252: A-umlaut, O-umlaut, E-acute, Thorn fold; sharp s and the
    // multiplication sign have no lower-case form.
    EXPECT_EQ(env::LowerCaseAnsi("\xC4\xD6\xC9\xDE-\xDF\xD7"), "\xE4\xF6\xE9\xFE-\xDF\xD7");
    EXPECT_EQ(env::LowerCaseAnsi(""), "");
}

TEST(UserShellText, OnlyWholePathsAreEqual) {
    // The listed paths keep their mixed case while the path looked for is passed in lower case:
    // the list's side is folded by ListHoldsPath, the other side by the caller.
    std::vector<ProcessEntry> list = {{10, "C:\\Tools\\gw.exe"}, {11, "C:\\Windows\\Explorer.EXE"}};
    EXPECT_TRUE(env::ListHoldsPath(list, "c:\\windows\\explorer.exe"));
    EXPECT_FALSE(env::ListHoldsPath(list, "c:\\windows\\explorer.ex"));
    EXPECT_FALSE(env::ListHoldsPath(list, "c:\\windows\\explorer.exe "));
    EXPECT_FALSE(env::ListHoldsPath(list, "explorer.exe"));
    EXPECT_FALSE(env::ListHoldsPath({}, "c:\\windows\\explorer.exe"));
}

TEST(UserShellText, SearchFindsAFileNameAndLeavesEverythingElseAsItIs) {
    std::string explorer = env::ResolveShellPath("explorer.exe");
    // A result longer than C:\explorer.exe shows that the search added a real folder to the bare
    // name.
    EXPECT_GT(explorer.size(), std::strlen("C:\\explorer.exe"));
    // 13 characters are the 12 of the file name and the backslash before it, so a name that merely
    // ends in explorer.exe would not pass.
    EXPECT_EQ(env::LowerCaseAnsi(explorer.substr(explorer.size() - 13)), "\\explorer.exe");
    EXPECT_TRUE(fixture::FileExists(explorer));

    // Nothing is found for these, so the value comes back untouched: arguments are not split off,
    // lists are not taken apart and variables are not expanded. The last one, at 307 characters,
    // is longer than MAX_PATH.
    const std::string unchanged[] = {
        "explorer.exe /desktop",
        "explorer.exe,explorer.exe",
        "%SystemRoot%\\system32\\explorer.exe",
        "no-such-shell-program.exe",
        "C:\\" + std::string(300, 'x') + ".exe",
    };
    for (const std::string& value : unchanged) EXPECT_EQ(env::ResolveShellPath(value), value);
}

namespace {
int disableCalls = 0;
int revertCalls = 0;
PVOID revertedWith = nullptr;
// Reports WOW64 on any system, so the redirection calls can be tested from a 64-bit build too.
BOOL WINAPI FakeIsWow64Process(HANDLE, PBOOL wow64) {
    *wow64 = TRUE;
    return TRUE;
}
ORVEN_SAME_AS_DECLARED(decltype(&FakeIsWow64Process), ::IsWow64Process);
BOOL WINAPI FakeDisable(PVOID* previous) {
    ++disableCalls;
    *previous = nullptr;
    return TRUE;
}
BOOL WINAPI FakeRevert(PVOID previous) {
    ++revertCalls;
    revertedWith = previous;
    return TRUE;
}
FARPROC WINAPI WithWow64(HMODULE module, LPCSTR name) {
    // GetProcAddress also takes an ordinal in place of a name, passed as a pointer whose high word
    // is zero. Comparing that as text would read from an invalid address, so it is ruled out
    // first.
    if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0 && std::strcmp(name, "IsWow64Process") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(FakeIsWow64Process));
    }
    return ::GetProcAddress(module, name);
}
}  // namespace

TEST(UserShellText, SearchRunsWithoutTheWow64FileSystemView) {
    fixture::ApiOverride restore;
    win::Api.GetProcAddress = WithWow64;
    win::Api.Wow64DisableWow64FsRedirection = FakeDisable;
    win::Api.Wow64RevertWow64FsRedirection = FakeRevert;
    disableCalls = revertCalls = 0;
    // Starts as something other than null, because null is what FakeDisable hands out. Finding
    // null afterwards proves that the revert was called with exactly that value.
    revertedWith = reinterpret_cast<PVOID>(1);
    EXPECT_FALSE(env::ResolveShellPath("explorer.exe").empty());
    // One disable and one revert: the redirection is switched off for the search and back on after
    // it. A missing revert would leave the thread with the other view of the system folder.
    EXPECT_EQ(disableCalls, 1);
    EXPECT_EQ(revertCalls, 1);
    EXPECT_EQ(revertedWith, nullptr);
}

// --- Process listing --------------------------------------------------------

TEST(UserShellList, ListsThisProgramAndExplorerWithFullPaths) {
    fixture::StartedProcess explorer = EnsureExplorerRuns();
    // The old entry must be gone afterwards, which shows that ListProcessPaths replaces the
    // content of the list and does not add to it.
    std::vector<ProcessEntry> list = {{1, "stale entry"}};
    env::ListProcessPaths(list);
    EXPECT_TRUE(ListHolds(list, ::GetCurrentProcessId(), OwnPath()));
    EXPECT_TRUE(env::ListHoldsPath(list, env::LowerCaseAnsi(env::ResolveShellPath("explorer.exe"))));
    for (const ProcessEntry& e : list) {
        EXPECT_NE(e.Path, "stale entry");
        // The paths must have the drive letter form, because they are compared with paths written
        // that way in the registry; a device path would match none of those.
        EXPECT_EQ(e.Path.substr(1, 2), ":\\") << e.Path;
    }
}

namespace {
// Has to point to a name before the next lookup by name, since WithoutEntry compares with it
// unchecked.
const char* missingEntry = nullptr;
FARPROC WINAPI WithoutEntry(HMODULE module, LPCSTR name) {
    if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0 && std::strcmp(name, missingEntry) == 0) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return ::GetProcAddress(module, name);
}
// Takes away both ways to get a path, the image name query and the module list, while the
// enumeration of processes keeps working.
FARPROC WINAPI WithoutPathReaders(HMODULE module, LPCSTR name) {
    if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0 &&
        (std::strcmp(name, "QueryFullProcessImageNameA") == 0 || std::strcmp(name, "EnumProcessModules") == 0)) {
        return nullptr;
    }
    return ::GetProcAddress(module, name);
}
HMODULE WINAPI NoLibrary(LPCSTR) {
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}
}  // namespace

TEST(UserShellList, FallsBackToTheFirstModuleWithoutTheImageNameQuery) {
    fixture::StartedProcess explorer = EnsureExplorerRuns();
    fixture::ApiOverride restore;
    win::Api.GetProcAddress = WithoutEntry;
    missingEntry = "QueryFullProcessImageNameA";
    // With the image name query gone, the paths now come from the first module of each process.
    std::vector<ProcessEntry> list = Listed();
    EXPECT_TRUE(ListHolds(list, ::GetCurrentProcessId(), OwnPath()));
    // A 32-bit process cannot read the module list of a 64-bit one: under WOW64
    // this way leaves the (64-bit) explorer out.
    EXPECT_EQ(env::ListHoldsPath(list, env::LowerCaseAnsi(env::ResolveShellPath("explorer.exe"))), !env::IsWow64());

    // Without any way to read a path every process is left out, and that is no error.
    win::Api.GetProcAddress = WithoutPathReaders;
    EXPECT_TRUE(Listed().empty());
}

TEST(UserShellList, EnumerationFailuresAreErrorsThatDetectionSwallows) {
    ShellValue shell;
    shell.SetText(REG_SZ, OwnPath());
    // The check has to succeed once before anything is broken. Otherwise the false results below
    // could have come from the setup and not from the failed enumeration.
    ASSERT_TRUE(env::IsShellRunning());  // this very program counts as the shell

    fixture::ApiOverride restore;
    win::Api.GetProcAddress = WithoutEntry;
    missingEntry = "EnumProcesses";
    std::vector<ProcessEntry> list;
    // The same failure is seen at two levels: the listing throws, and the shell check turns that
    // into false.
    EXPECT_THROW(env::ListProcessPaths(list), std::runtime_error);
    EXPECT_FALSE(env::IsShellRunning());

    // The real lookup is put back first, so this second failure comes from the library that cannot
    // be loaded and from nothing else.
    win::Api.GetProcAddress = ::GetProcAddress;
    win::Api.LoadLibraryA = NoLibrary;
    EXPECT_THROW(env::ListProcessPaths(list), std::runtime_error);
    EXPECT_FALSE(env::IsShellRunning());
}

namespace {
// An EnumProcesses that knows `total` processes, all of them this one, and records
// the buffer sizes it was asked with.
DWORD total = 0;
std::vector<DWORD> askedSizes;
// Behaves like the real call in giving no hint that the buffer was too small: it fills what fits
// and reports the bytes used. The caller can merely notice that the buffer came back full.
BOOL WINAPI FakeEnumProcesses(DWORD* ids, DWORD bytes, DWORD* returned) {
    askedSizes.push_back(bytes);
    DWORD count = std::min<DWORD>(total, bytes / sizeof(DWORD));
    // This process is used for each identifier because its path can certainly be read, so no entry
    // drops out of the list.
    for (DWORD i = 0; i < count; ++i) ids[i] = ::GetCurrentProcessId();
    *returned = count * sizeof(DWORD);
    return TRUE;
}
ORVEN_SAME_AS_DECLARED(decltype(&FakeEnumProcesses), ::EnumProcesses);
FARPROC WINAPI WithFakeEnumProcesses(HMODULE module, LPCSTR name) {
    if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0 && std::strcmp(name, "EnumProcesses") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(FakeEnumProcesses));
    }
    return ::GetProcAddress(module, name);
}
}  // namespace

TEST(UserShellList, IdentifierBufferGrowsUntilItIsNotFilled) {
    fixture::ApiOverride restore;
    win::Api.GetProcAddress = WithFakeEnumProcesses;
    // 1024 bytes hold 256 identifiers of 4 bytes. 255 processes use 1020 bytes, so one call is
    // enough, while 256 fill the buffer and force a second call with 2048. For 700, the buffers of
    // 256 and 512 are filled and the third, with room for 768, is not.
    struct Case {
        DWORD processes;
        std::vector<DWORD> sizes;
    } cases[] = {
        {10, {1024}},
        {255, {1024}},
        {256, {1024, 2048}},  // exactly full: there may be more
        {700, {1024, 2048, 3072}},
    };
    for (const Case& c : cases) {
        total = c.processes;
        askedSizes.clear();
        std::vector<ProcessEntry> list = Listed();
        EXPECT_EQ(askedSizes, c.sizes) << c.processes;
        // The same identifier appears many times and each one gets its entry, so repeated
        // identifiers are not merged. Nor are entries of an earlier, smaller attempt left in the
        // list.
        EXPECT_EQ(list.size(), c.processes);
    }
}

// --- The configured shell ---------------------------------------------------

TEST(UserShellDetection, WinesOwnShellValueFindsItsRunningExplorer) {
    fixture::StartedProcess explorer = EnsureExplorerRuns();
    ShellValue shell;
    // Without a stored value the checks that follow would have nothing to compare, so the test
    // stops here.
    ASSERT_TRUE(shell.exists());
    EXPECT_EQ(shell.type(), static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(env::ReadConfiguredShell(), "explorer.exe");
    EXPECT_TRUE(env::IsShellRunning());
}

TEST(UserShellDetection, ValuesThatCanNeverMatchGiveFalse) {
    fixture::StartedProcess explorer = EnsureExplorerRuns();
    ShellValue shell;
    std::string explorerPath = env::ResolveShellPath("explorer.exe");
    // The bytes are stored exactly as given, so the lengths count the terminating zero:
    // explorer.exe has 12 characters and is passed as 13. The unterminated case leaves it out and
    // must still be read correctly. REG_EXPAND_SZ is accepted as text, but its variables are not
    // expanded, so the last expandable case finds no match.
    struct Case {
        const char* what;
        DWORD type;
        std::string bytes;
        bool running;
    } cases[] = {
        {"file name", REG_SZ, std::string("explorer.exe", 13), true},
        {"full path in upper case", REG_SZ, UpperCaseAnsi(explorerPath) + '\0', true},
        {"expandable type, plain name", REG_EXPAND_SZ, std::string("explorer.exe", 13), true},
        {"no terminating zero", REG_SZ, "explorer.exe", true},
        {"with arguments", REG_SZ, std::string("explorer.exe /desktop", 22), false},
        {"list of programs", REG_SZ, std::string("explorer.exe,explorer.exe", 26), false},
        {"environment reference", REG_EXPAND_SZ, std::string("%SystemRoot%\\system32\\explorer.exe", 35), false},
        {"empty", REG_SZ, std::string(1, '\0'), false},
        {"number", REG_DWORD, std::string("\x01\x00\x00\x00", 4), false},
        {"binary", REG_BINARY, "explorer.exe", false},
        {"several strings", REG_MULTI_SZ, std::string("explorer.exe\0\0", 14), false},
    };
    // Explorer keeps running throughout, so a false result comes from the stored value and not
    // from a missing process.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shell.Set(c.type, c.bytes);
        EXPECT_EQ(env::IsShellRunning(), c.running);
    }
    // A missing value reads as empty text, and empty text matches no process.
    shell.Remove();
    EXPECT_EQ(env::ReadConfiguredShell(), "");
    EXPECT_FALSE(env::IsShellRunning());
}

TEST(UserShellDetection, OnlyTheNativeRegistryViewCounts) {
    // Both objects save their value before either is changed. If the two views turn out to be one
    // key, each of them still holds the original.
    ShellValue native(KEY_WOW64_64KEY);
    ShellValue redirected(KEY_WOW64_32KEY);
    const std::string missing = "no-such-shell-program.exe";
    native.SetText(REG_SZ, missing);
    redirected.SetText(REG_SZ, OwnPath());
    // A fresh object reads back what the native view holds now. If that is the text just written
    // to the other view, both writes went to the same key. The temporary object then puts back the
    // value it has just read, which changes nothing.
    if (ShellValue(KEY_WOW64_64KEY).data() == OwnPath() + '\0') {
        // One key behind both views: a 64-bit prefix without 32-bit Windows.
        ASSERT_FALSE(env::IsWow64()) << "a WOW64 process sees two registry views";
        GTEST_SKIP() << "this prefix has a single registry view";
    }
    EXPECT_EQ(env::ReadConfiguredShell(), missing);
    EXPECT_FALSE(env::IsShellRunning()) << "the running program is named only in the WOW64 copy";

    // The values are swapped to test the other direction: the same program now counts, because the
    // native view names it.
    native.SetText(REG_SZ, OwnPath());
    redirected.SetText(REG_SZ, missing);
    EXPECT_EQ(env::ReadConfiguredShell(), OwnPath());
    EXPECT_TRUE(env::IsShellRunning());
}

namespace {
// The value in a view as type and bytes; "absent" when there is none.
std::string ShellData(REGSAM view) {
    win::UniqueRegKey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWinlogonKey, 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS) {
        return "no key";
    }
    DWORD type = REG_NONE, size = 0;
    if (::RegQueryValueExA(key.get(), "Shell", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "absent";
    std::string bytes(size, '\0');
    ::RegQueryValueExA(key.get(), "Shell", nullptr, &type, reinterpret_cast<BYTE*>(&bytes[0]), &size);
    return std::to_string(type) + ":" + bytes.substr(0, size);
}
void ChangeBothViewsAndFail() {
    ShellValue native(KEY_WOW64_64KEY);
    ShellValue other(KEY_WOW64_32KEY);
    native.SetText(REG_SZ, "C:\\nowhere\\native.exe");
    other.SetText(REG_EXPAND_SZ, "C:\\nowhere\\other.exe");
    FAIL() << "failed half-way";
}
}  // namespace

// A test that fails half-way leaves the value as it found it, in both views,
// whether there was one or not.
TEST(UserShellDetection, AFailedTestPutsTheValueBackInBothViews) {
    for (bool present : {true, false}) {
        SCOPED_TRACE(present ? "a value" : "no value");
        ShellValue outer;
        if (present) {
            outer.SetText(REG_SZ, "explorer.exe");
        } else {
            outer.Remove();
        }
        const std::string native = ShellData(KEY_WOW64_64KEY), other = ShellData(KEY_WOW64_32KEY);
        EXPECT_EQ(native == "absent", !present) << native;
        EXPECT_FATAL_FAILURE(ChangeBothViewsAndFail(), "failed half-way");
        EXPECT_EQ(ShellData(KEY_WOW64_64KEY), native);
        EXPECT_EQ(ShellData(KEY_WOW64_32KEY), other);
    }
}

TEST(UserShellDetection, OnlyTheExactPathCountsWhateverItsCase) {
    std::string home = fixture::MakeTestFolder("shell-home");
    std::string other = fixture::MakeTestFolder("shell-other");
    // Code page 1252's A-umlaut: the comparison must fold it like the ASCII letters.
    std::string umlaut = fixture::MakeTestFolder("Shell\xC4");
    // The three copies share one file name and differ in their folder, so a comparison of names
    // alone would take one for another.
    std::string homeShell = fixture::PlaceStandin(home, "gwshell.exe");
    std::string otherShell = fixture::PlaceStandin(other, "gwshell.exe");
    std::string umlautShell = fixture::PlaceStandin(umlaut, "gwshell.exe");

    ShellValue shell;
    shell.SetText(REG_SZ, homeShell);
    // The file exists and is configured but has not been started: being installed is not enough.
    EXPECT_FALSE(env::IsShellRunning());

    fixture::StartedProcess otherRun = fixture::StartProcess(otherShell, "", other);
    // The start line in the record proves that the copy is running. Without this wait, the false
    // below could mean no more than that it had not started yet.
    ASSERT_TRUE(fixture::WaitForStandinRecord(otherShell, "start"));
    EXPECT_FALSE(env::IsShellRunning()) << "same file name, other folder";

    fixture::StartedProcess homeRun = fixture::StartProcess(homeShell, "", home);
    ASSERT_TRUE(fixture::WaitForStandinRecord(homeShell, "start"));
    EXPECT_TRUE(env::IsShellRunning());
    // The process was started with the path in its original case, so the registry and the process
    // list now differ in case alone.
    shell.SetText(REG_SZ, UpperCaseAnsi(homeShell));
    EXPECT_TRUE(env::IsShellRunning());

    fixture::EndProcess(homeRun);
    EXPECT_FALSE(env::IsShellRunning()) << "the shell has gone; the other copy still runs";

    fixture::StartedProcess umlautRun = fixture::StartProcess(umlautShell, "", umlaut);
    ASSERT_TRUE(fixture::WaitForStandinRecord(umlautShell, "start"));
    // The folder was made with \xC4 and the value holds \xE4. Folding just the ASCII letters would
    // leave the two different and give false.
    shell.SetText(REG_SZ, env::LowerCaseAnsi(umlautShell));  // "shell\xE4"
    EXPECT_TRUE(env::IsShellRunning());
}
