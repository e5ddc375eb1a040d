#include "crash/report_file.h"

#include <windows.h>

#include <string>

#include "win/handle.h"
#include "win/plain_file.h"

namespace crash {

namespace {

// Read for an upload when the file has no size limit: a file far beyond any that
// this program writes is not read whole.
constexpr unsigned long long kNoLimitReadBytes = 0x10000000;

// Another writer (this program started a second time, an editor) may hold the
// file for a moment: retry a sharing violation for up to two seconds.
win::UniqueKernelHandle OpenReportFile(const std::wstring& path, DWORD access, DWORD disposition) {
    for (int attempt = 0;; ++attempt) {
        win::UniqueKernelHandle file = win::OpenPlainFile(path, access, FILE_SHARE_READ, disposition);
        if (file || ::GetLastError() != ERROR_SHARING_VIOLATION || attempt >= 40) return file;
        ::Sleep(50);
    }
}

bool WriteAll(HANDLE file, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(bytes.size() - done > 0x100000 ? 0x100000 : bytes.size() - done);
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

std::string ReadAll(HANDLE file, size_t size) {
    std::string bytes(size, '\0');
    size_t done = 0;
    while (done < size) {
        DWORD got = 0;
        if (!::ReadFile(file, &bytes[done], static_cast<DWORD>(size - done), &got, nullptr) || got == 0) break;
        done += got;
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

bool SaveBugReport(const std::wstring& path, const std::string& report, size_t limit, bool append,
                   const std::string& replacing) {
    win::UniqueKernelHandle file = OpenReportFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (!file) return false;
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(file.get(), &size)) return false;
    auto existingSize = static_cast<unsigned long long>(size.QuadPart);
    if (!replacing.empty() && existingSize >= replacing.size()) {
        // The head saved before is the file's tail: the whole report goes where it began.
        LARGE_INTEGER headAt = {};
        headAt.QuadPart = static_cast<LONGLONG>(existingSize - replacing.size());
        if (::SetFilePointerEx(file.get(), headAt, nullptr, FILE_BEGIN) &&
            ReadAll(file.get(), replacing.size()) == replacing && ::SetFilePointerEx(file.get(), headAt, nullptr, FILE_BEGIN) &&
            ::SetEndOfFile(file.get())) {
            existingSize = static_cast<unsigned long long>(headAt.QuadPart);
        }
        LARGE_INTEGER start = {};
        if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return false;
    }
    if (append && (limit == 0 || existingSize + report.size() <= limit)) {
        LARGE_INTEGER end = {};
        return ::SetFilePointerEx(file.get(), end, nullptr, FILE_END) && WriteAll(file.get(), report);
    }
    // The file has to be rewritten. One far beyond any limit this program keeps
    // is not ours to read whole: its reports are dropped as the oldest.
    std::string existing;
    if (append && existingSize <= 16ull * limit) existing = ReadAll(file.get(), static_cast<size_t>(existingSize));
    const std::string content = FitBugReportFile(existing, report, limit, append);
    LARGE_INTEGER start = {};
    return ::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) && WriteAll(file.get(), content) &&
           ::SetEndOfFile(file.get());
}

namespace {
unsigned long long LastWriteOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
           info.ftLastWriteTime.dwLowDateTime;
}
}  // namespace

BugReportFileRead ReadBugReportFile(const std::wstring& path, size_t limit) {
    BugReportFileRead read;
    win::UniqueKernelHandle file = win::OpenPlainFile(path, GENERIC_READ,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!file || !::GetFileInformationByHandle(file.get(), &info)) return read;
    read.present = true;
    read.sizeOnDisk = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    read.lastWrite = LastWriteOf(info);
    const unsigned long long most = limit == 0 ? kNoLimitReadBytes : limit;
    read.content = ReadAll(file.get(), static_cast<size_t>(read.sizeOnDisk < most ? read.sizeOnDisk : most));
    return read;
}

bool DeleteBugReportFileIfUnchanged(const std::wstring& path, const BugReportFileRead& read) {
    if (!read.present) return false;
    // Write is not shared while the file is compared and deleted: no report can
    // be saved into it in between (a saver waits for the handle, then creates the
    // file anew).
    win::UniqueKernelHandle file = win::OpenPlainFile(path, GENERIC_READ | DELETE,
                                                      FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!file || !::GetFileInformationByHandle(file.get(), &info)) return false;
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size != read.sizeOnDisk || LastWriteOf(info) != read.lastWrite) return false;
    // The time stamp may be too coarse to tell two quick writes apart: compare the bytes too.
    if (ReadAll(file.get(), read.content.size()) != read.content) return false;
    return win::DeleteOpenFile(file.get());
}

}  // namespace crash
