#include "crash/common/report_file.h"

#include <windows.h>

#include <string>

#include "win/api.h"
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
        if (!win::Api.WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

bool SeekTo(HANDLE file, unsigned long long offset) {
    LARGE_INTEGER at = {};
    at.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != FALSE;
}

std::string ReadAll(HANDLE file, size_t size) {
    std::string bytes(size, '\0');
    size_t done = 0;
    while (done < size) {
        DWORD got = 0;
        if (!win::Api.ReadFile(file, &bytes[done], static_cast<DWORD>(size - done), &got, nullptr) || got == 0) break;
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
    const auto existingSize = static_cast<unsigned long long>(size.QuadPart);
    if (!append) {
        // The report replaces whatever the file held, in one step.
        return win::ReplacePlainFile(path, file, FitBugReportFile(std::string(), report, limit, false));
    }
    // Where the report goes: after the earlier reports, or over its own head when
    // the file still ends in it. The report begins with the head, so writing it
    // there changes none of the head's bytes: whatever stops the write (a full
    // disk, a quota, a locked byte range, the process's end) leaves at least the
    // head, and nothing is cut until the whole report is in the file.
    unsigned long long reportAt = existingSize;
    if (!replacing.empty() && existingSize >= replacing.size() && report.compare(0, replacing.size(), replacing) == 0) {
        const unsigned long long headAt = existingSize - replacing.size();
        if (SeekTo(file.get(), headAt) && ReadAll(file.get(), replacing.size()) == replacing) reportAt = headAt;
    }
    if (!SeekTo(file.get(), reportAt) || !WriteAll(file.get(), report)) return false;
    const unsigned long long reportEnd = reportAt + report.size();
    if (limit == 0 || reportEnd <= limit) return reportEnd >= existingSize || ::SetEndOfFile(file.get());
    // Beyond the limit: the oldest reports give way. What is kept, the new report
    // last, goes to a new file that takes this one's place in one step, so that
    // whatever stops it (a full disk, a cancelled call, a reader that holds the
    // file open) leaves the file as it is now: every report in it, the new one
    // whole, beyond the limit until a later save trims it. One far beyond any
    // limit this program keeps is not ours to read whole: its earlier reports
    // are dropped as the oldest.
    std::string earlier;
    if (reportAt <= 16ull * limit) {
        if (!SeekTo(file.get(), 0)) return true;
        earlier = ReadAll(file.get(), static_cast<size_t>(reportAt));
        if (earlier.size() != reportAt) return true;
    }
    win::ReplacePlainFile(path, file, FitBugReportFile(earlier, report, limit, true));
    return true;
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
