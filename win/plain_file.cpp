#include "win/plain_file.h"

#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "win/api.h"

namespace win {

namespace {

constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
// A name in a UNICODE_STRING: its length in bytes fits in 16 bits.
constexpr size_t kLongestName = 0x7FFF;

// A path that ends at a named pipe (or another server's object) would let its
// server act as LocalSystem: identification is all that any open here lends.
constexpr DWORD kIdentifyOnly = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

std::atomic<PlainFileRefusalReporter> refusalReporter{nullptr};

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

enum class Verdict { Plain, Unverified, Link, SecondName, OtherRealPath };

// Whether the opened object is the plain file (or folder) at fullPath.
Verdict Inspect(HANDLE object, const std::wstring& fullPath, bool folder) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!Api.GetFileInformationByHandle(object, &info)) return Verdict::Unverified;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Verdict::Link;
    if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) return Verdict::Unverified;
    // A hard link is the same file under a second name, possibly anywhere.
    if (!folder && info.nNumberOfLinks != 1) return Verdict::SecondName;
    const std::wstring finalPath = FinalPathOf(object);
    if (finalPath.empty()) return Verdict::Unverified;
    return ::CompareStringOrdinal(finalPath.c_str(), static_cast<int>(finalPath.size()), fullPath.c_str(),
                                  static_cast<int>(fullPath.size()), TRUE) == CSTR_EQUAL
               ? Verdict::Plain
               : Verdict::OtherRealPath;
}

// The file, then its folder once more on the handle the file was opened relative
// to. A mount point set on the folder in between (which needs neither a rename,
// refused while the folder is held, nor any privilege: only an empty folder and
// the right to write to it) leaves the file's own path as asked, yet that path no
// longer leads to the file.
Verdict InspectInFolder(HANDLE file, const std::wstring& fullPath, HANDLE folder, const std::wstring& folderPath) {
    const Verdict verdict = Inspect(file, fullPath, false);
    return verdict == Verdict::Plain ? Inspect(folder, folderPath, true) : verdict;
}

UniqueKernelHandle Refused(const std::wstring& fullPath, Verdict verdict) {
    PlainFileRefusalReporter reporter = refusalReporter.load();
    if (reporter != nullptr) {
        switch (verdict) {
            case Verdict::Link:
                reporter(fullPath, PlainFileRefusal::Link);
                break;
            case Verdict::SecondName:
                reporter(fullPath, PlainFileRefusal::SecondName);
                break;
            case Verdict::OtherRealPath:
                reporter(fullPath, PlainFileRefusal::OtherRealPath);
                break;
            default:
                break;
        }
    }
    ::SetLastError(ERROR_NOT_PLAIN_FILE);
    return UniqueKernelHandle();
}

UniqueKernelHandle Failed(NTSTATUS status) {
    using StatusToErrorFn = decltype(&::RtlNtStatusToDosError);
    static const auto toError =
        ProcAs<StatusToErrorFn>(::GetProcAddress(::GetModuleHandleA("ntdll"), "RtlNtStatusToDosError"));
    ::SetLastError(toError != nullptr ? toError(status) : ERROR_GEN_FAILURE);
    return UniqueKernelHandle();
}

// The folder, opened as itself (a link is not followed) and checked. It is held
// without delete sharing while a file is opened in it: it can be neither renamed
// nor removed meanwhile. (Only an open that reads or writes data takes part in
// sharing, hence the list access.)
UniqueKernelHandle OpenPlainFolder(const std::wstring& folder, Verdict& verdict) {
    verdict = Verdict::Unverified;
    UniqueKernelHandle held(Api.CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | kIdentifyOnly,
                                            nullptr));
    if (held) verdict = Inspect(held.get(), folder, true);
    return held;
}

// Opens or creates name in the folder that folder is a handle of. The name is
// looked up in that very folder: a link or mount point that has replaced the
// folder's path since its check is never followed, and a link as the file
// itself is opened as the link, to be refused.
NTSTATUS OpenInFolder(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                      UniqueKernelHandle& file) {
    if (Api.NtCreateFile == nullptr) return static_cast<NTSTATUS>(0xC0000002);  // not implemented
    UNICODE_STRING objectName;
    objectName.Buffer = const_cast<PWSTR>(name.c_str());
    objectName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    objectName.MaximumLength = objectName.Length;
    SECURITY_QUALITY_OF_SERVICE quality = {};
    quality.Length = sizeof quality;
    quality.ImpersonationLevel = SecurityIdentification;
    quality.ContextTrackingMode = SECURITY_STATIC_TRACKING;
    quality.EffectiveOnly = FALSE;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, folder, nullptr);
    attributes.SecurityQualityOfService = &quality;
    IO_STATUS_BLOCK status = {};
    HANDLE opened = nullptr;
    NTSTATUS result = Api.NtCreateFile(&opened, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status,
                                       nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                       FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                                       nullptr, 0);
    if (NT_SUCCESS(result)) file.reset(opened);
    return result;
}

// The full path, its folder and the file's bare name; false (ERROR_INVALID_NAME)
// for a path that names no file in a folder.
bool SplitPath(const std::wstring& path, std::wstring& full, std::wstring& folderPath, std::wstring& name) {
    full = FullPathOf(path);
    const std::wstring::size_type cut = full.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut + 1 == full.size() || full.size() - cut - 1 > kLongestName) {
        ::SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    folderPath = full.substr(0, cut);
    if (!folderPath.empty() && folderPath.back() == L':') folderPath += L'\\';  // a root, "C:\"
    name = full.substr(cut + 1);
    return true;
}

bool WriteWhole(HANDLE file, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(bytes.size() - done > 0x100000 ? 0x100000 : bytes.size() - done);
        DWORD written = 0;
        if (!Api.WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

// Makes a new file for the rewritten content beside the file name, in the
// folder that folder is a handle of, not shared with anyone. A name already
// taken is tried elsewhere after its holder was removed where that is safe: a
// plain file or a second name is deleted, and so is a link opened as itself
// (what Windows opens); an object that the open has reached through a link (as
// Wine follows Unix links) is left alone, and the next name is tried.
UniqueKernelHandle CreateBeside(HANDLE folder, const std::wstring& folderFull, const std::wstring& name) {
    NTSTATUS status = kObjectNameCollision;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::wstring fresh = name + L".new" + (attempt == 0 ? std::wstring() : std::to_wstring(attempt + 1));
        if (fresh.size() > kLongestName) break;
        const std::wstring freshFull = folderFull + fresh;
        for (int round = 0; round < 2; ++round) {
            UniqueKernelHandle file;
            status = OpenInFolder(folder, fresh, GENERIC_WRITE | DELETE, 0, FILE_CREATE, file);
            if (NT_SUCCESS(status)) {
                const Verdict verdict = Inspect(file.get(), freshFull, false);
                if (verdict == Verdict::Plain) return file;
                DeleteOpenFile(file.get());
                file.reset();
                return Refused(freshFull, verdict);
            }
            if (status != kObjectNameCollision || round > 0) break;
            UniqueKernelHandle taken;
            if (!NT_SUCCESS(OpenInFolder(folder, fresh, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         FILE_OPEN, taken))) {
                break;
            }
            const Verdict verdict = Inspect(taken.get(), freshFull, false);
            if (verdict != Verdict::Plain && verdict != Verdict::Link && verdict != Verdict::SecondName) break;
            if (!DeleteOpenFile(taken.get())) break;
        }
    }
    return Failed(status);
}

}  // namespace

void SetPlainFileRefusalReporter(PlainFileRefusalReporter reporter) { refusalReporter.store(reporter); }

UniqueKernelHandle OpenPlainFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
    std::wstring full, folderPath, name;
    if (!SplitPath(path, full, folderPath, name)) return UniqueKernelHandle();
    Verdict verdict = Verdict::Unverified;
    UniqueKernelHandle folder = OpenPlainFolder(folderPath, verdict);
    if (!folder) return folder;
    if (verdict != Verdict::Plain) return Refused(full, verdict);

    for (int attempt = 0; attempt < 3; ++attempt) {
        UniqueKernelHandle file;
        NTSTATUS status = OpenInFolder(folder.get(), name, access, share, FILE_OPEN, file);
        if (NT_SUCCESS(status)) {
            // Checked on the handle that is used: there is no second open that
            // could reach another file.
            verdict = InspectInFolder(file.get(), full, folder.get(), folderPath);
            if (verdict == Verdict::Plain) return file;
            file.reset();
            return Refused(full, verdict);
        }
        if (status != kObjectNameNotFound || disposition != OPEN_ALWAYS) return Failed(status);

        // Create only, never overwrite: a file another process has made since the
        // open above is opened on the next round, not emptied.
        status = OpenInFolder(folder.get(), name, access | DELETE, share, FILE_CREATE, file);
        if (NT_SUCCESS(status)) {
            verdict = InspectInFolder(file.get(), full, folder.get(), folderPath);
            if (verdict == Verdict::Plain) return file;
            DeleteOpenFile(file.get());  // made by this call, in a place not ours
            file.reset();
            return Refused(full, verdict);
        }
        if (status != kObjectNameCollision) return Failed(status);
    }
    // Made and removed by someone else three times over: not a file to rely on.
    ::SetLastError(ERROR_NOT_PLAIN_FILE);
    return UniqueKernelHandle();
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

bool ReplacePlainFile(const std::wstring& path, UniqueKernelHandle& current, const std::string& content) {
    std::wstring full, folderPath, name;
    if (!SplitPath(path, full, folderPath, name)) return false;
    Verdict verdict = Verdict::Unverified;
    UniqueKernelHandle folder = OpenPlainFolder(folderPath, verdict);
    if (!folder) return false;
    if (verdict != Verdict::Plain) {
        Refused(full, verdict);
        return false;
    }
    if (Api.NtSetInformationFile == nullptr) {
        ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    const std::wstring folderFull = full.substr(0, full.size() - name.size());
    UniqueKernelHandle fresh = CreateBeside(folder.get(), folderFull, name);
    if (!fresh) return false;
    // On the disk before it takes the old file's place: after a power failure
    // the file is the old one or the new one, never an empty one.
    if (!WriteWhole(fresh.get(), content) || !::FlushFileBuffers(fresh.get())) {
        const DWORD error = ::GetLastError();
        DeleteOpenFile(fresh.get());
        ::SetLastError(error);
        return false;
    }
    // A file that is open cannot be replaced: the caller's handle goes first.
    current.reset();
    // The new name is looked up in the held folder itself, and a link that has
    // taken the old file's name is replaced as itself, never followed.
    const size_t nameBytes = name.size() * sizeof(wchar_t);
    const size_t bytes = offsetof(FILE_RENAME_INFORMATION, FileName) + nameBytes + sizeof(wchar_t);
    std::vector<ULONG_PTR> buffer((bytes + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR), 0);  // aligned for its handle
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = folder.get();
    rename->FileNameLength = static_cast<ULONG>(nameBytes);
    std::memcpy(rename->FileName, name.data(), nameBytes);
    IO_STATUS_BLOCK status = {};
    const NTSTATUS renamed = Api.NtSetInformationFile(fresh.get(), &status, rename, static_cast<ULONG>(bytes),
                                                      FileRenameInformation);
    if (NT_SUCCESS(renamed)) return true;
    DeleteOpenFile(fresh.get());
    Failed(renamed);
    return false;
}

bool DeleteOpenFile(HANDLE file) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

}  // namespace win
