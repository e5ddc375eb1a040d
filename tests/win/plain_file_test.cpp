// Files in a folder that others may create: opened relative to the checked
// folder's handle, checked on the handle that is used, and never lending the
// service's identity.
#include <gtest/gtest.h>

#include <winternl.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture/fixture.h"
#include "win/api.h"
#include "win/plain_file.h"

namespace {

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The real call, and what the test does just before it (the moment between the
// folder's check and the file's opening or creation) or just after it.
decltype(win::Api.NtCreateFile) realNtCreateFile = nullptr;
std::function<void()> beforeFileOpen;
std::function<void()> afterFileOpen;

struct SeenFileOpen {
    bool relative;
    std::wstring name;
    int impersonation;  // -1: no quality of service given
    ULONG disposition;
    ULONG options;
};
std::vector<SeenFileOpen> fileOpens;
std::vector<DWORD> folderOpenFlags;

NTSTATUS NTAPI WatchedNtCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                   PIO_STATUS_BLOCK status, PLARGE_INTEGER size, ULONG fileAttributes, ULONG share,
                                   ULONG disposition, ULONG options, PVOID ea, ULONG eaLength) {
    const auto* quality = static_cast<const SECURITY_QUALITY_OF_SERVICE*>(attributes->SecurityQualityOfService);
    fileOpens.push_back({attributes->RootDirectory != nullptr,
                         std::wstring(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(wchar_t)),
                         quality != nullptr && quality->Length == sizeof *quality ? int(quality->ImpersonationLevel) : -1,
                         disposition, options});
    if (beforeFileOpen) beforeFileOpen();
    NTSTATUS result = realNtCreateFile(handle, access, attributes, status, size, fileAttributes, share, disposition,
                                       options, ea, eaLength);
    if (afterFileOpen) afterFileOpen();
    return result;
}

HANDLE WINAPI WatchedCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE templateFile) {
    folderOpenFlags.push_back(flags);
    return ::CreateFileW(path, access, share, security, disposition, flags, templateFile);
}

struct PlainFile : ::testing::Test {
    fixture::ApiOverride restore;
    void SetUp() override {
        realNtCreateFile = win::Api.NtCreateFile;
        ASSERT_NE(realNtCreateFile, nullptr);
        win::Api.NtCreateFile = WatchedNtCreateFile;
        win::Api.CreateFileW = WatchedCreateFileW;
        beforeFileOpen = afterFileOpen = nullptr;
        fileOpens.clear();
        folderOpenFlags.clear();
    }
    void TearDown() override { beforeFileOpen = afterFileOpen = nullptr; }
};

constexpr DWORD kQualityFlags = SECURITY_SQOS_PRESENT | SECURITY_VALID_SQOS_FLAGS;

}  // namespace

// What Wine does not act on but Windows does: every open asks for identification
// only (a path ending at a named pipe lends no identity), the folder is opened as
// itself, and the file by its bare name relative to the folder's handle, as
// itself, never as a folder and never emptied.
TEST_F(PlainFile, OpensAskForIdentificationOnlyAndTheFileIsOpenedRelativeToItsFolder) {
    const std::string folder = fixture::MakeTestFolder("plain-open");
    struct Case {
        const char* what;
        bool exists;
        DWORD disposition;
        std::vector<ULONG> nativeDispositions;
        bool opened;
    } cases[] = {
        {"existing file, open existing", true, OPEN_EXISTING, {FILE_OPEN}, true},
        {"missing file, open existing", false, OPEN_EXISTING, {FILE_OPEN}, false},
        {"existing file, open always", true, OPEN_ALWAYS, {FILE_OPEN}, true},
        {"missing file, open always", false, OPEN_ALWAYS, {FILE_OPEN, FILE_CREATE}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::RemoveFile(folder + "x.debug");
        if (c.exists) fixture::WriteFileBytes(folder + "x.debug", "kept\r\n");
        folderOpenFlags.clear();
        fileOpens.clear();
        win::UniqueKernelHandle file =
            win::OpenPlainFile(folder + "x.debug", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, c.disposition);
        EXPECT_EQ(file.valid(), c.opened);
        if (!c.opened) EXPECT_EQ(::GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        file.reset();
        if (c.exists) EXPECT_EQ(fixture::ReadFileBytes(folder + "x.debug"), "kept\r\n");

        ASSERT_EQ(folderOpenFlags.size(), 1u);
        EXPECT_EQ(folderOpenFlags[0] & kQualityFlags, DWORD(SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));
        EXPECT_EQ(folderOpenFlags[0] & (FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT),
                  DWORD(FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
        ASSERT_EQ(fileOpens.size(), c.nativeDispositions.size());
        for (size_t i = 0; i < fileOpens.size(); ++i) {
            EXPECT_TRUE(fileOpens[i].relative);
            EXPECT_EQ(fileOpens[i].name, L"x.debug");
            EXPECT_EQ(fileOpens[i].impersonation, int(SecurityIdentification));
            EXPECT_EQ(fileOpens[i].disposition, c.nativeDispositions[i]);
            EXPECT_EQ(fileOpens[i].options & (FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE),
                      ULONG(FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE));
        }
    }
}

// A data folder that is a link already (Wine shows a Unix link to a folder with
// its target as the handle's final path, as Windows shows a junction's) is refused
// on its own check: no file is opened or made in it at all, not even one that the
// file's own check would refuse afterwards.
TEST_F(PlainFile, AFolderThatIsALinkMakesNoFileOpenOrCreateAtAll) {
    const std::string top = fixture::MakeTestFolder("plain-folder-link");
    const std::string target = fixture::MakeTestFolder("plain-folder-link-target");
    const std::string data = top + "data";
    fixture::RemoveLink(data);
    ASSERT_TRUE(fixture::MakeSymbolicLink(target.substr(0, target.size() - 1), data, true));
    for (DWORD disposition : {DWORD(OPEN_EXISTING), DWORD(OPEN_ALWAYS)}) {
        SCOPED_TRACE(disposition);
        fileOpens.clear();
        win::UniqueKernelHandle file =
            win::OpenPlainFile(data + "\\x.debug", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, disposition);
        const DWORD error = ::GetLastError();
        EXPECT_FALSE(file.valid());
        EXPECT_EQ(error, win::ERROR_NOT_PLAIN_FILE);
        EXPECT_EQ(fileOpens.size(), 0u) << "the file was looked up in a folder that is a link";
        EXPECT_FALSE(fixture::FileExists(target + "x.debug"));
    }
    fixture::RemoveLink(data);
}

namespace {
// Windows shows a reparse point on the held folder's own handle once a mount
// point is set on it, and the path of a file made in it stays the one asked for.
bool heldFolderShowsAMountPoint = false;
BOOL WINAPI FolderShownAsItsMountPoint(HANDLE object, LPBY_HANDLE_FILE_INFORMATION info) {
    BOOL ok = ::GetFileInformationByHandle(object, info);
    if (heldFolderShowsAMountPoint && (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return ok;
}
}  // namespace

// The folder's owner turns it into a link after its check, while it is held (so
// not by a rename): on Windows a mount point set on the folder itself, here the
// folder moved away at the Unix level and a Unix link put in its place. The file
// is looked up in the folder that was checked, never made where the link leads,
// and a file made in a folder that is no longer plain at its path is deleted
// again. The second case is Windows' mount point as the program sees it, which
// Wine cannot show: the file made in the folder keeps the path asked for, and
// only the held folder's handle shows the reparse point.
TEST_F(PlainFile, AFolderTurnedIntoALinkAfterItsCheckMakesNoFileWhereTheLinkLeads) {
    const std::string top = fixture::MakeTestFolder("plain-swap");
    const std::string elsewhere = fixture::MakeTestFolder("plain-swap-elsewhere");
    const std::string data = top + "data", moved = top + "data.moved";
    struct Case {
        const char* what;
        bool shownAsOnWindows;
        bool fileLeftInTheFolder;  // Wine keeps the name a file was opened by and
                                   // cannot delete it through a handle whose folder
                                   // moved behind its back; Windows deletes it
    } cases[] = {
        {"the folder made a link", false, fixture::RunsUnderWine()},
        {"a mount point as Windows shows it", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::RemoveLink(data);
        fixture::EmptyFolder(data + "\\");
        ::RemoveDirectoryA(data.c_str());
        fixture::EmptyFolder(moved + "\\");
        ::RemoveDirectoryA(moved.c_str());
        ASSERT_TRUE(::CreateDirectoryA(data.c_str(), nullptr));
        fileOpens.clear();
        heldFolderShowsAMountPoint = false;
        if (c.shownAsOnWindows) win::Api.GetFileInformationByHandle = FolderShownAsItsMountPoint;

        bool swapped = false, madeElsewhere = false;
        beforeFileOpen = [&] {
            if (swapped) return;
            swapped = c.shownAsOnWindows ? (heldFolderShowsAMountPoint = true)
                                         : fixture::TurnFolderIntoLink(data, elsewhere.substr(0, elsewhere.size() - 1), moved);
        };
        afterFileOpen = [&] { madeElsewhere = madeElsewhere || fixture::FileExists(elsewhere + "x.debug"); };
        win::UniqueKernelHandle file =
            win::OpenPlainFile(data + "\\x.debug", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
        const DWORD error = ::GetLastError();
        beforeFileOpen = afterFileOpen = nullptr;
        win::Api.GetFileInformationByHandle = ::GetFileInformationByHandle;
        const bool opened = file.valid();
        file.reset();

        ASSERT_TRUE(swapped) << "error " << ::GetLastError();
        EXPECT_FALSE(opened);
        EXPECT_EQ(error, win::ERROR_NOT_PLAIN_FILE);
        EXPECT_FALSE(madeElsewhere) << "a file was made where the link leads";
        EXPECT_FALSE(fixture::FileExists(elsewhere + "x.debug"));
        ASSERT_EQ(fileOpens.size(), 2u);
        EXPECT_EQ(fileOpens[1].disposition, ULONG(FILE_CREATE));
        // The file was made in the folder that was checked, the link off it again.
        if (!c.shownAsOnWindows) ASSERT_TRUE(fixture::TakeLinkOffFolder(data, moved)) << "error " << ::GetLastError();
        EXPECT_EQ(fixture::FileExists(data + "\\x.debug"), c.fileLeftInTheFolder);
    }
}

namespace {
BOOL WINAPI FileLooksLikeALink(HANDLE object, LPBY_HANDLE_FILE_INFORMATION info) {
    BOOL ok = ::GetFileInformationByHandle(object, info);
    if (!(info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return ok;
}
}  // namespace

// A file that the open has just created and then finds not to be the plain file
// asked for is deleted again through its own handle; one it did not create stays.
TEST_F(PlainFile, AFileMadeByTheOpenAndRefusedIsDeletedAgain) {
    const std::string folder = fixture::MakeTestFolder("plain-made");
    win::Api.GetFileInformationByHandle = FileLooksLikeALink;
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "an existing file" : "a file the open made");
        fixture::RemoveFile(folder + "x.debug");
        if (existed) fixture::WriteFileBytes(folder + "x.debug", "kept\r\n");
        win::UniqueKernelHandle file =
            win::OpenPlainFile(folder + "x.debug", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
        EXPECT_FALSE(file.valid());
        EXPECT_EQ(::GetLastError(), win::ERROR_NOT_PLAIN_FILE);
        EXPECT_EQ(fixture::FileExists(folder + "x.debug"), existed);
        if (existed) EXPECT_EQ(fixture::ReadFileBytes(folder + "x.debug"), "kept\r\n");
    }
}

// The file itself replaced at the moment it is opened, by a link or by a second
// name of a file elsewhere: the checks run on the very handle that would be used,
// so there is no later moment, and the file is refused and left as it was.
TEST_F(PlainFile, AFileReplacedAsItIsOpenedIsRefused) {
    const std::string folder = fixture::MakeTestFolder("plain-replace");
    const std::string elsewhere = fixture::MakeTestFolder("plain-replace-elsewhere");
    const std::string path = folder + "x.debug";
    struct Case {
        const char* what;
        std::function<bool()> replace;
    } cases[] = {
        {"a link", [&] { return fixture::MakeSymbolicLink(elsewhere + "kept.txt", path, false); }},
        {"a second name", [&] { return ::CreateHardLinkA(path.c_str(), (elsewhere + "kept.txt").c_str(), nullptr) != 0; }},
    };
    for (const Case& c : cases) {
        for (DWORD disposition : {DWORD(OPEN_EXISTING), DWORD(OPEN_ALWAYS)}) {
            SCOPED_TRACE(std::string(c.what) + (disposition == OPEN_ALWAYS ? ", open always" : ", open existing"));
            fixture::RemoveLink(path);
            fixture::WriteFileBytes(path, "");
            fixture::WriteFileBytes(elsewhere + "kept.txt", "precious\r\n");
            bool replaced = false;
            beforeFileOpen = [&] {
                if (replaced) return;
                fixture::RemoveFile(path);
                replaced = c.replace();
            };
            win::UniqueKernelHandle file =
                win::OpenPlainFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, disposition);
            const DWORD error = ::GetLastError();
            beforeFileOpen = nullptr;
            ASSERT_TRUE(replaced);
            EXPECT_FALSE(file.valid());
            EXPECT_EQ(error, win::ERROR_NOT_PLAIN_FILE);
            file.reset();
            EXPECT_EQ(fixture::ReadFileBytes(elsewhere + "kept.txt"), "precious\r\n");
        }
    }
    fixture::RemoveLink(path);
}
