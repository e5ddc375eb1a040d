// The names the program's threads give themselves, as a crash report asks for them.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "win/handle.h"
#include "win/thread_name.h"

namespace {

// A thread that names itself, says so, and ends when told to; without a name it
// ends at once.
struct Named {
    const wchar_t* name = nullptr;
    HANDLE named = nullptr;
    HANDLE finish = nullptr;
};

DWORD WINAPI NameAndWait(LPVOID parameter) {
    const Named* self = static_cast<const Named*>(parameter);
    if (self->name == nullptr) return 0;
    win::NameThisThread(self->name);
    ::SetEvent(self->named);
    ::WaitForSingleObject(self->finish, 60000);
    return 0;
}

std::wstring NameOf(DWORD id) {
    const wchar_t* name = win::NameOfThread(id);
    return name == nullptr ? L"(none)" : name;
}

}  // namespace

// Thread ids are reused once a thread has ended (Windows and Wine hand out the
// ids of ended threads again): a name belongs to the thread that gave it, and a
// later thread with its id is not called by it until it names itself.
TEST(ThreadName, AnEndedThreadsNameIsNotGivenToTheNextThreadWithItsId) {
    win::UniqueKernelHandle named(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    win::UniqueKernelHandle finish(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(named.valid() && finish.valid());
    Named first{L"first worker", named.get(), finish.get()};
    DWORD id = 0;
    win::UniqueKernelHandle thread(::CreateThread(nullptr, 0, NameAndWait, &first, 0, &id));
    ASSERT_TRUE(thread.valid());
    ASSERT_EQ(::WaitForSingleObject(named.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(NameOf(id), L"first worker");
    ::SetEvent(finish.get());
    ASSERT_EQ(::WaitForSingleObject(thread.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    thread.reset();
    ::ResetEvent(finish.get());

    // Threads that end at once, until one gets the id again; that one waits, not
    // yet started, to be asked about, then names itself.
    Named second{nullptr, named.get(), finish.get()};
    win::UniqueKernelHandle again;
    int started = 0;
    for (; started < 20000; ++started) {
        DWORD newId = 0;
        win::UniqueKernelHandle next(::CreateThread(nullptr, 0, NameAndWait, &second, CREATE_SUSPENDED, &newId));
        ASSERT_TRUE(next.valid());
        if (newId == id) {
            again = std::move(next);
            break;
        }
        ::ResumeThread(next.get());
        ASSERT_EQ(::WaitForSingleObject(next.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    }
    ASSERT_TRUE(again.valid()) << "no thread got the id " << id << " again in " << started << " threads";
    EXPECT_EQ(NameOf(id), L"(none)");
    second.name = L"second worker";
    ::ResumeThread(again.get());
    ASSERT_EQ(::WaitForSingleObject(named.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(NameOf(id), L"second worker");
    ::SetEvent(finish.get());
    EXPECT_EQ(::WaitForSingleObject(again.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
}
