#include "win/plain_file.h"

#include <winternl.h>

#include <atomic>

#include "win/api.h"

namespace win {

namespace {

constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);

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

}  // namespace

void SetPlainFileRefusalReporter(PlainFileRefusalReporter reporter) { refusalReporter.store(reporter); }

UniqueKernelHandle OpenPlainFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
    const std::wstring full = FullPathOf(path);
    const std::wstring::size_type cut = full.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut + 1 == full.size() || full.size() - cut - 1 > 0x7FFF) {
        ::SetLastError(ERROR_INVALID_NAME);
        return UniqueKernelHandle();
    }
    std::wstring folderPath = full.substr(0, cut);
    if (!folderPath.empty() && folderPath.back() == L':') folderPath += L'\\';  // a root, "C:\"
    const std::wstring name = full.substr(cut + 1);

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
            verdict = Inspect(file.get(), full, false);
            if (verdict == Verdict::Plain) return file;
            file.reset();
            return Refused(full, verdict);
        }
        if (status != kObjectNameNotFound || disposition != OPEN_ALWAYS) return Failed(status);

        // Create only, never overwrite: a file another process has made since the
        // open above is opened on the next round, not emptied.
        status = OpenInFolder(folder.get(), name, access | DELETE, share, FILE_CREATE, file);
        if (NT_SUCCESS(status)) {
            verdict = Inspect(file.get(), full, false);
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

bool DeleteOpenFile(HANDLE file) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

}  // namespace win
