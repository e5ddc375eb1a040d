#include "crash/report_file.h"

#include <windows.h>

#include <string>

#include "win/handle.h"

namespace crash {

namespace {

// Another writer (this program started a second time, an editor) may hold the
// file for a moment: retry a sharing violation for up to two seconds.
win::UniqueKernelHandle OpenReportFile(const std::wstring& path, DWORD access, DWORD disposition) {
    for (int attempt = 0;; ++attempt) {
        win::UniqueKernelHandle file(::CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr));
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

bool SaveBugReport(const std::wstring& path, const std::string& report, size_t limit, bool append) {
    win::UniqueKernelHandle file = OpenReportFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (!file) return false;
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(file.get(), &size)) return false;
    const auto existingSize = static_cast<unsigned long long>(size.QuadPart);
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

std::string ReadBugReportFile(const std::wstring& path) {
    win::UniqueKernelHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::string();
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x10000000) return std::string();
    return ReadAll(file.get(), static_cast<size_t>(size.QuadPart));
}

}  // namespace crash
