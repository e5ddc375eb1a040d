#include "diag/debug_log.h"

#include <atomic>
#include <utility>
#include <vector>

#include "env/settings.h"
#include "win/api.h"
#include "win/handle.h"
#include "win/plain_file.h"
#include "win/thread_name.h"

namespace diag {

namespace {

// How long an open refused with a sharing violation is tried again: another
// process's writer holds the file only for its own append. Only the writer
// thread waits here, never a caller.
constexpr DWORD kSharingRetryMs = 2000;
constexpr DWORD kSharingRetryPauseMs = 5;

// The writer's stack: it formats, opens and writes, nothing deep.
constexpr SIZE_T kWriterStackBytes = 256 * 1024;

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

// Never destroyed, as everything the writer thread touches: a process that
// returns from main destroys its static objects while the writer may still run.
const LogTimeFormats& processFormats = *new LogTimeFormats(ReadLocaleFormats());

struct QueuedLine {
    std::string bytes;       // time stamp, blank, text, CR LF
    size_t stampLength = 0;  // the time stamp's part of bytes
};

// The hand-over from the callers to the writer. A caller holds the lock only to
// move its finished line in, and the writer only to swap the whole list out:
// neither allocates under it (both lists keep the queue's room reserved), and
// nobody touches the file under it.
//
// Lines are dropped only while the list is full, that is after its last line and
// before any line that the next swap lets through: the writer writes their count
// right after the lines it swapped out, with the first dropped line's time stamp.
struct LogQueue {
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<QueuedLine> waiting;
    std::vector<QueuedLine> writing;  // the writer's own, swapped with waiting
    unsigned long lost = 0;           // dropped since the last swap
    QueuedLine firstLost;             // the first of them
    bool busy = false;                // lines waiting or being written
    std::string path;                 // DebugLogPath, as the callers see it
    HANDLE wake = nullptr;            // auto reset: lines are waiting
    HANDLE idle = nullptr;            // manual reset: set while not busy
    HANDLE writer = nullptr;          // the writer's thread, to cancel its file calls
};

class Exclusive {
public:
    explicit Exclusive(SRWLOCK& lock) : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
    ~Exclusive() { ::ReleaseSRWLockExclusive(&lock_); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    SRWLOCK& lock_;
};

// One open, append and close for everything that was waiting, then the count of
// the lines dropped after it.
void WriteBatch(const std::string& path, const std::vector<QueuedLine>& lines, unsigned long lost,
                const QueuedLine& firstLost) {
    std::string bytes;
    for (const QueuedLine& line : lines) bytes += line.bytes;
    if (lost != 0) {
        bytes.append(firstLost.bytes, 0, firstLost.stampLength);
        bytes += ' ';
        bytes += LostLinesText;
        bytes += std::to_string(lost);
        bytes += "\r\n";
    }
    AppendToLogFile(path, bytes);
}

DWORD WINAPI WriterMain(LPVOID parameter) {
    win::NameThisThread(DebugLogWriterThreadName);
    LogQueue& queue = *static_cast<LogQueue*>(parameter);
    std::string path;
    for (;;) {
        ::WaitForSingleObject(queue.wake, INFINITE);
        for (;;) {
            try {
                unsigned long lost = 0;
                QueuedLine firstLost;
                {
                    Exclusive guard(queue.lock);
                    queue.writing.swap(queue.waiting);
                    if (queue.writing.empty()) {
                        queue.busy = false;
                        ::SetEvent(queue.idle);
                        break;
                    }
                    std::swap(lost, queue.lost);
                    std::swap(firstLost, queue.firstLost);
                    if (path != queue.path) path = queue.path;
                }
                WriteBatch(path, queue.writing, lost, firstLost);
            } catch (...) {
                // Lines that cannot be written are lost silently.
            }
            queue.writing.clear();
        }
    }
}

// The writer's thread is never waited for: an ending process has given it its
// bounded time (FlushDebugLog), and ExitProcess ends it wherever it is. Its
// handle is kept (never closed, as the queue) for the cancel at the end.
LogQueue* StartWriter() noexcept {
    try {
        auto* queue = new LogQueue;  // never freed, see processFormats
        queue->waiting.reserve(DebugLogQueueLines);
        queue->writing.reserve(DebugLogQueueLines);
        queue->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        queue->idle = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
        if (queue->wake == nullptr || queue->idle == nullptr) return nullptr;
        queue->writer = ::CreateThread(nullptr, kWriterStackBytes, WriterMain, queue, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                       nullptr);
        return queue->writer != nullptr ? queue : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::atomic<LogQueue*> startedQueue{nullptr};

// Started by the first line; without a writer every line is lost.
LogQueue* Queue() {
    static LogQueue* const queue = [] {
        LogQueue* started = StartWriter();
        startedQueue = started;
        return started;
    }();
    return queue;
}

void HandOver(QueuedLine&& line) {
    LogQueue* queue = Queue();
    if (queue == nullptr) return;
    const std::string& path = env::ProgramSettings.DebugLogPath;
    Exclusive guard(queue->lock);
    if (queue->waiting.size() >= DebugLogQueueLines) {
        if (queue->lost++ == 0) std::swap(queue->firstLost, line);
        return;
    }
    if (queue->path != path) queue->path = path;  // fixed by start-up: once
    queue->waiting.push_back(std::move(line));
    if (!queue->busy) {
        queue->busy = true;
        ::ResetEvent(queue->idle);
        ::SetEvent(queue->wake);
    }
}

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
        const DWORD started = ::GetTickCount();
        win::UniqueKernelHandle file;
        for (;;) {
            file = OpenForAppend(path);
            if (file) break;
            if (::GetLastError() != ERROR_SHARING_VIOLATION || ::GetTickCount() - started >= kSharingRetryMs) {
                return false;
            }
            ::Sleep(kSharingRetryPauseMs);
        }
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
        QueuedLine line;
        line.bytes = FormatLogTimeStamp(now, processFormats);
        line.stampLength = line.bytes.size();
        line.bytes.reserve(line.stampLength + 1 + text.size() + 2);
        line.bytes += ' ';
        line.bytes += text;
        line.bytes += "\r\n";
        HandOver(std::move(line));
    } catch (...) {
        // A line that cannot be logged is lost silently.
    }
}

bool FlushDebugLog(DWORD boundMs) noexcept {
    LogQueue* queue = startedQueue;
    if (queue == nullptr) return true;
    if (::WaitForSingleObject(queue->idle, boundMs) == WAIT_OBJECT_0) return true;
    // The writer is stuck in the file (an open held up by an opportunistic lock
    // whose break nobody acknowledges, a write to a stalled volume): its call is
    // cancelled, so that the file is let go and the process's end does not wait
    // for that call; its lines are lost.
    win::Api.CancelSynchronousIo(queue->writer);
    return false;
}

}  // namespace diag
