// The stack walk over made-up stack copies: frames that point back down the stack
// or round in a loop end the walk where they begin, for the 32-bit program's walk
// along its frame pointers and for the 64-bit build's unwind.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "crash/common/process_facts.h"
#include "crash/report/stack_walk.h"
#include "fixture/fixture.h"
#include "win/api.h"

namespace {

// Where the made-up stack pretends to lie: only its numbers are used, never the
// memory at them.
constexpr ULONG_PTR kBase = 0x10000000;
constexpr size_t kSize = 0x1000;

// A stack copy of kSize zero bytes at kBase, with words put where a case says.
struct MadeUpStack {
    std::unique_ptr<crash::StackSnapshot> snapshot{new crash::StackSnapshot};
    MadeUpStack() {
        snapshot->low = snapshot->start = kBase;
        snapshot->high = kBase + kSize;
        snapshot->size = kSize;
        std::memset(snapshot->bytes, 0, kSize);
    }
    void Put(ULONG_PTR address, ULONG_PTR value) {
        std::memcpy(snapshot->bytes + (address - kBase), &value, sizeof value);
    }
};

__attribute__((noinline)) void SomeCode() { ::GetTickCount(); }

// A return address: any address in this program's code.
ULONG_PTR CodeAddress() { return reinterpret_cast<ULONG_PTR>(&SomeCode) + 1; }

constexpr const char* kNotUpwardLine = "(stack walk stopped: the next frame does not lie above the last one)";

}  // namespace

// The chain of frame pointers: [frame] the caller's frame, the next word the
// return address.
TEST(CrashStackWalk, AFramePointerChainThatTurnsDownOrLoopsEndsThere) {
    const ULONG_PTR word = sizeof(ULONG_PTR);
    const ULONG_PTR a = kBase + 0x200, b = kBase + 0x100, c = kBase + 0x300;
    struct Case {
        const char* what;
        ULONG_PTR next[3];  // the caller's frame kept in a, b and c
        size_t frames;
        crash::StackWalkEnd end;
    } cases[] = {
        {"upward to the end", {c, 0, 0}, 2, crash::StackWalkEnd::Complete},
        {"back down", {b, 0, 0}, 1, crash::StackWalkEnd::NotUpward},
        {"to itself", {a, 0, 0}, 1, crash::StackWalkEnd::NotUpward},
        {"round a loop of two", {c, 0, a}, 2, crash::StackWalkEnd::NotUpward},
    };
    for (const Case& x : cases) {
        MadeUpStack stack;
        const ULONG_PTR frames[3] = {a, b, c};
        for (int i = 0; i < 3; ++i) {
            stack.Put(frames[i], x.next[i]);
            stack.Put(frames[i] + word, CodeAddress());
        }
        crash::StackWalk walk;
        crash::WalkFrameChain(*stack.snapshot, a, kBase + 0x80 - 1, walk);
        EXPECT_EQ(walk.count, x.frames) << x.what;
        EXPECT_EQ(static_cast<int>(walk.end), static_cast<int>(x.end)) << x.what << "\n" << crash::FormatCallStack(walk);
        if (x.end == crash::StackWalkEnd::NotUpward) {
            EXPECT_NE(crash::FormatCallStack(walk).find(kNotUpwardLine), std::string::npos) << x.what;
        }
    }
}

#ifdef _WIN64

// A function that keeps its frame in rbp, with unwind data that says so: its
// caller's rsp is rbp + 16, its caller's rbp is at [rbp], the return address at
// [rbp + 8]. StackWalkFrameBody lies after its prolog.
extern "C" void StackWalkFrameFunction();
extern "C" char StackWalkFrameBody[];
asm(R"(
    .text
    .globl StackWalkFrameFunction
    .def StackWalkFrameFunction; .scl 2; .type 32; .endef
    .seh_proc StackWalkFrameFunction
StackWalkFrameFunction:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    .globl StackWalkFrameBody
StackWalkFrameBody:
    nop
    nop
    popq %rbp
    ret
    .seh_endproc
)");

// The unwind takes each frame's rsp from its saved rbp: a saved rbp below the
// stack pointer, or one that leads back to the same frame, ends the walk there.
TEST(CrashStackWalk, AnUnwindThatTurnsDownOrLoopsEndsThere) {
    const ULONG_PTR body = reinterpret_cast<ULONG_PTR>(StackWalkFrameBody);
    const ULONG_PTR frame = kBase + 0x100;
    struct Case {
        const char* what;
        ULONG_PTR rsp;
        ULONG_PTR savedRbp;       // at frame
        ULONG_PTR returnAddress;  // at frame + 8
        size_t frames;
        crash::StackWalkEnd end;
    } cases[] = {
        // The caller's frame: its rbp at kBase + 0x200 says its caller was the
        // thread's first function (return address 0).
        {"upward to the end", kBase + 0x80, kBase + 0x200, body + 1, 2, crash::StackWalkEnd::Complete},
        {"back down", kBase + 0x800, frame, body + 1, 1, crash::StackWalkEnd::NotUpward},
        {"to the same frame", kBase + 0x80, frame, body + 1, 2, crash::StackWalkEnd::NotUpward},
    };
    for (const Case& x : cases) {
        MadeUpStack stack;
        stack.Put(frame, x.savedRbp);
        stack.Put(frame + 8, x.returnAddress);
        stack.Put(kBase + 0x200, kBase + 0x300);
        stack.Put(kBase + 0x208, 0);
        CONTEXT context;
        std::memset(&context, 0, sizeof context);
        context.Rip = body;
        context.Rsp = x.rsp;
        context.Rbp = frame;
        crash::StackWalk walk;
        crash::WalkStack(context, *stack.snapshot, walk);
        EXPECT_EQ(walk.count, x.frames) << x.what << "\n" << crash::FormatCallStack(walk);
        EXPECT_EQ(static_cast<int>(walk.end), static_cast<int>(x.end)) << x.what << "\n" << crash::FormatCallStack(walk);
        if (x.end == crash::StackWalkEnd::NotUpward) {
            EXPECT_NE(crash::FormatCallStack(walk).find(kNotUpwardLine), std::string::npos) << x.what;
        }
    }
}

#endif

namespace {
// A kernel32 of Vista's time: none of the K32 names; every name asked for is kept.
std::vector<std::string> namesAskedFor;
FARPROC WINAPI WithoutK32Names(HMODULE module, LPCSTR name) {
    if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) == 0) return ::GetProcAddress(module, name);
    namesAskedFor.push_back((module == ::GetModuleHandleW(L"psapi.dll") ? "psapi!" : "other!") + std::string(name));
    if (std::strncmp(name, "K32", 3) == 0) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return ::GetProcAddress(module, name);
}

std::wstring FileNameOf(const std::wstring& path) {
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(c));
    return name;
}
}  // namespace

// Where kernel32 has no K32GetMappedFileNameW (Vista), the memory manager's name of
// a module still comes, from psapi.dll's GetMappedFileNameW: a module of a stack
// is named without the loader's list and its lock.
TEST(CrashStackWalk, MappedFileNamesComeFromPsapiWhereKernel32HasNone) {
    crash::MappedFileNameFn found = nullptr;
    {
        fixture::ApiOverride restore;
        win::Api.GetProcAddress = WithoutK32Names;
        namesAskedFor.clear();
        crash::FindMappedFileNameFunction();
        found = crash::MappedFileNameFunction();
    }
    // The rest of this process looks it up as the program does.
    crash::FindMappedFileNameFunction();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(namesAskedFor, (std::vector<std::string>{"other!K32GetMappedFileNameW", "psapi!GetMappedFileNameW"}));

    wchar_t mapped[1024] = {};
    const DWORD length = found(::GetCurrentProcess(), reinterpret_cast<LPVOID>(CodeAddress()), mapped, 1024);
    ASSERT_GT(length, 0u) << ::GetLastError();
    ASSERT_LT(length, 1024u);
    wchar_t own[MAX_PATH] = {};
    ASSERT_GT(::GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
    EXPECT_EQ(FileNameOf(std::wstring(mapped, length)), FileNameOf(own));
}
