#include "win/thread_name.h"

#include <atomic>

#include "win/handle.h"

namespace win {

namespace {

// One named thread. Written by the thread itself only, under an odd sequence
// number, so that a reader sees a whole entry or skips it.
struct NamedThread {
    std::atomic<unsigned long> sequence{0};
    std::atomic<DWORD> id{0};
    std::atomic<unsigned long long> created{0};
    std::atomic<const wchar_t*> name{nullptr};
};

// The program starts a few threads of its own; threads started once per upload
// use up an entry each time unless the id comes back. Beyond the table's room a
// thread goes unnamed in reports.
constexpr size_t kNamedThreads = 64;
NamedThread namedThreads[kNamedThreads];

unsigned long long CreationTimeOf(HANDLE thread) {
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    if (!::GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

void Record(DWORD self, unsigned long long created, const wchar_t* name) {
    for (NamedThread& entry : namedThreads) {
        // Free, or this thread's id: an earlier thread with the id has ended.
        const DWORD holder = entry.id;
        if (holder != 0 && holder != self) continue;
        unsigned long sequence = entry.sequence;
        if ((sequence & 1) != 0 || !entry.sequence.compare_exchange_strong(sequence, sequence + 1)) continue;
        const DWORD again = entry.id;
        if (again != 0 && again != self) {
            entry.sequence = sequence + 2;
            continue;
        }
        entry.id = self;
        entry.created = created;
        entry.name = name;
        entry.sequence = sequence + 2;
        return;
    }
}

}  // namespace

void NameThisThread(const wchar_t* name) noexcept {
    Record(::GetCurrentThreadId(), CreationTimeOf(::GetCurrentThread()), name);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto describe = ProcAs<HRESULT(WINAPI*)(HANDLE, PCWSTR)>(
        kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr);
    if (describe != nullptr) describe(::GetCurrentThread(), name);
}

const wchar_t* NameOfThread(DWORD threadId) noexcept {
    if (threadId == 0) return nullptr;
    UniqueKernelHandle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId));
    if (!thread) return nullptr;
    const unsigned long long created = CreationTimeOf(thread.get());
    for (const NamedThread& entry : namedThreads) {
        const unsigned long before = entry.sequence;
        if ((before & 1) != 0 || entry.id != threadId) continue;
        const unsigned long long entryCreated = entry.created;
        const wchar_t* name = entry.name;
        if (entry.sequence != before) continue;
        if (entryCreated == created) return name;
    }
    return nullptr;
}

}  // namespace win
