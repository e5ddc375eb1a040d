#include "win/plain_file.h"

#include "win/api.h"

namespace win {

namespace {

std::wstring Widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    if (length > 0) ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

std::wstring FullPathOf(const std::wstring& path) {
    DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return std::wstring();
    std::wstring full(size, L'\0');
    DWORD got = ::GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
    if (got == 0 || got >= size) return std::wstring();
    full.resize(got);
    return full;
}

// The folder of a full path without its final backslash, except for a root ("C:\").
std::wstring FolderOf(const std::wstring& fullPath) {
    std::wstring::size_type cut = fullPath.find_last_of(L'\\');
    if (cut == std::wstring::npos) return std::wstring();
    std::wstring folder = fullPath.substr(0, cut);
    if (!folder.empty() && folder.back() == L':') folder += L'\\';
    return folder;
}

// Where the opened object really is, as "C:\..." or "\\server\share\...". A
// link, whichever component of the path it is, leads to its target's path.
std::wstring FinalPathOf(HANDLE object) {
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    DWORD size = ::GetFinalPathNameByHandleW(object, nullptr, 0, flags);
    if (size == 0) return std::wstring();
    std::wstring path(size, L'\0');
    DWORD got = ::GetFinalPathNameByHandleW(object, &path[0], size, flags);
    if (got == 0 || got >= size) return std::wstring();
    path.resize(got);
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\\\" + path.substr(8);
    if (path.compare(0, 4, L"\\\\?\\") == 0) return path.substr(4);
    return path;
}

bool IsPlainObjectAt(HANDLE object, const std::wstring& fullPath, bool folder) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!Api.GetFileInformationByHandle(object, &info)) return false;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) return false;
    // A hard link is the same file under a second name, possibly anywhere.
    if (!folder && info.nNumberOfLinks != 1) return false;
    const std::wstring finalPath = FinalPathOf(object);
    return !finalPath.empty() &&
           ::CompareStringOrdinal(finalPath.c_str(), static_cast<int>(finalPath.size()), fullPath.c_str(),
                                  static_cast<int>(fullPath.size()), TRUE) == CSTR_EQUAL;
}

// The second handle is the checked file itself, still a plain file with one name.
bool IsSameFile(HANDLE checked, HANDLE opened) {
    BY_HANDLE_FILE_INFORMATION a = {}, b = {};
    return Api.GetFileInformationByHandle(checked, &a) && Api.GetFileInformationByHandle(opened, &b) &&
           (b.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && b.nNumberOfLinks == 1 &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

UniqueKernelHandle Refused() {
    ::SetLastError(ERROR_NOT_PLAIN_FILE);
    return UniqueKernelHandle();
}

// Kept open without delete sharing while a file is created in it: the folder can
// then be neither renamed nor removed and replaced by a link. (Only an open that
// reads or writes data takes part in sharing, hence the list access.)
UniqueKernelHandle HoldPlainFolder(const std::wstring& folder) {
    UniqueKernelHandle held(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!held) return held;
    if (!IsPlainObjectAt(held.get(), folder, true)) return Refused();
    return held;
}

}  // namespace

UniqueKernelHandle OpenPlainFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
    const std::wstring full = FullPathOf(path);
    if (full.empty()) return UniqueKernelHandle();
    // FILE_FLAG_OPEN_REPARSE_POINT: a link as the last component is opened itself,
    // not followed, and then refused below.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    access |= FILE_READ_ATTRIBUTES;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The checks run on a handle that reads attributes only, which takes no
        // part in sharing: other writers are not kept out while they run. The
        // handle for the use must then be that same file.
        UniqueKernelHandle probe(::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, flags, nullptr));
        if (probe) {
            if (!IsPlainObjectAt(probe.get(), full, false)) return Refused();
            UniqueKernelHandle file(::CreateFileW(full.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
            if (!file) return file;
            if (IsSameFile(probe.get(), file.get())) return file;
            file.reset();
            return Refused();
        }
        if (::GetLastError() != ERROR_FILE_NOT_FOUND || disposition != OPEN_ALWAYS) return probe;

        UniqueKernelHandle folder = HoldPlainFolder(FolderOf(full));
        if (!folder) return folder;
        // CREATE_NEW, never CREATE_ALWAYS: a file another process has made since
        // the open above is opened on the next round, not emptied.
        UniqueKernelHandle file(::CreateFileW(full.c_str(), access | DELETE, share, nullptr, CREATE_NEW, flags, nullptr));
        if (file) {
            if (IsPlainObjectAt(file.get(), full, false)) return file;
            DeleteOpenFile(file.get());  // made by this call, in a place not ours
            file.reset();
            return Refused();
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return Refused();
}

UniqueKernelHandle OpenPlainFile(const std::string& ansiPath, DWORD access, DWORD share, DWORD disposition) {
    return OpenPlainFile(Widen(ansiPath), access, share, disposition);
}

bool IsPlainFile(const std::string& ansiPath) {
    // Attribute access only: no sharing conflict with any other opener.
    return OpenPlainFile(ansiPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         OPEN_EXISTING)
        .valid();
}

bool DeleteOpenFile(HANDLE file) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

}  // namespace win
