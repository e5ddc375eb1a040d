#include "diag/debug_log.h"

#include <mutex>

#include "env/settings.h"
#include "win/handle.h"
#include "win/named_turn.h"
#include "win/plain_file.h"

namespace diag {

namespace {

// How long an open refused with a sharing violation is tried again: another
// writer holds the file only for the few microseconds of its own line.
constexpr DWORD kSharingRetryMs = 500;
constexpr DWORD kSharingRetryPauseMs = 5;

std::string ReadLocaleText(LCTYPE type, const char* fallback) {
    char buffer[128] = {};
    if (::GetLocaleInfoA(LOCALE_USER_DEFAULT, type, buffer, sizeof buffer) <= 0 || buffer[0] == '\0') {
        return fallback;
    }
    return buffer;
}

LogTimeFormats ReadLocaleFormats() {
    return LogTimeFormats{ReadLocaleText(LOCALE_SSHORTDATE, "dd.MM.yyyy"),
                          ReadLocaleText(LOCALE_STIMEFORMAT, "HH:mm:ss")};
}

const LogTimeFormats processFormats = ReadLocaleFormats();

// Writers of this program in every process and session (the service, a command
// line run beside it) take turns, so that none of them is starved of the file:
// opens refused for sharing are retried, but an open that keeps losing the race
// against a busy writer would lose its line.
constexpr const char* kTurnName = "Global\\OrvenModbusGwSrv.DebugLog";
constexpr DWORD kTurnWaitMs = 1000;

// One writer at a time in this process (lock order: writerLock, then the turn);
// and a file or a turn that stays held by someone else costs one attempt per line
// instead of the whole wait, so it can never slow the service down (a stop makes
// hundreds of lines).
std::mutex writerLock;
bool fileSeemsHeld = false;
bool turnSeemsHeld = false;

// Other openers may read, never write: a line is never interleaved with another.
// A missing file is created without ever emptying one that another process has
// just created; a link in place of the file or the folder is not written through.
win::UniqueKernelHandle OpenForAppend(const std::string& path) {
    return win::OpenPlainFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
}

}  // namespace

const LogTimeFormats& ProcessLogTimeFormats() { return processFormats; }

std::string FormatLogTimeStamp(const SYSTEMTIME& time, const LogTimeFormats& formats) {
    char date[128] = {};
    if (::GetDateFormatA(LOCALE_USER_DEFAULT, 0, &time, formats.shortDate.c_str(), date, sizeof date) <= 0) {
        date[0] = '\0';
    }
    std::string stamp = date;
    if (time.wHour != 0 || time.wMinute != 0 || time.wSecond != 0) {
        char clock[128] = {};
        if (::GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &time, formats.longTime.c_str(), clock, sizeof clock) <= 0) {
            clock[0] = '\0';
        }
        stamp += ' ';
        stamp += clock;
    }
    return stamp;
}

bool AppendToLogFile(const std::string& path, const std::string& bytes) noexcept {
    try {
        std::lock_guard<std::mutex> guard(writerLock);
        win::NamedTurn turn(kTurnName, turnSeemsHeld ? 0 : kTurnWaitMs);
        turnSeemsHeld = turn.timedOut();
        const DWORD started = ::GetTickCount();
        win::UniqueKernelHandle file;
        for (;;) {
            file = OpenForAppend(path);
            if (file) break;
            bool held = ::GetLastError() == ERROR_SHARING_VIOLATION;
            if (!held || fileSeemsHeld || ::GetTickCount() - started >= kSharingRetryMs) {
                if (held) fileSeemsHeld = true;
                return false;
            }
            ::Sleep(kSharingRetryPauseMs);
        }
        fileSeemsHeld = false;
        // The 64-bit form: the log has no size limit, and the 32-bit one fails for
        // every line once the file has grown past 4 GiB.
        LARGE_INTEGER end = {};
        if (!::SetFilePointerEx(file.get(), end, nullptr, FILE_END)) return false;
        DWORD written = 0;
        return ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    } catch (...) {
        return false;
    }
}

void WriteLog(const std::string& text) noexcept {
    // Logging off: not even the file system is touched.
    if (!env::ProgramSettings.LogEnabled) return;
    try {
        SYSTEMTIME now;
        ::GetLocalTime(&now);
        std::string line = FormatLogTimeStamp(now, processFormats);
        line += ' ';
        line += text;
        line += "\r\n";
        AppendToLogFile(env::ProgramSettings.DebugLogPath, line);
    } catch (...) {
        // A line that cannot be logged is lost silently.
    }
}

}  // namespace diag
