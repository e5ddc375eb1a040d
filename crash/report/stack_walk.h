// A thread's call stack for the bug report: its frames, innermost first, walked
// over a copy of the thread's stack taken while it stood still. The 32-bit
// program keeps its frame pointers and is walked along the EBP chain; the 64-bit
// build is unwound with the unwind data the compiler leaves in every image.
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>

namespace crash {

// The most frames a walk lists; a deeper stack is cut there.
constexpr size_t MaxStackFrames = 64;
// How much of a thread's stack, from its stack pointer up, is copied for the walk.
constexpr size_t StackCopyBytes = 64 * 1024;

// Why a walk ended.
enum class StackWalkEnd {
    Complete,      // the outermost frame was reached
    OutsideStack,  // the next frame lies outside the thread's stack
    NotUpward,     // the next frame does not lie above the one before
    NotCode,       // the return address points into no loaded code
    BadUnwindData, // the unwind data of a function could not be read
    EndOfCopy,     // the next frame lies beyond the copied part of the stack
    TooDeep,       // MaxStackFrames were listed
    NoStack,       // nothing of the stack could be read
};

// A thread's stack as the walk sees it: where it lies ([low, high), from the
// thread's environment block) and a copy of its top, from the stack pointer up.
// Filled while the thread stands still; it allocates nothing, so it may be taken
// while another thread is suspended holding the heap's lock.
struct StackSnapshot {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ULONG_PTR start = 0;  // address of bytes[0]
    size_t size = 0;      // bytes copied
    unsigned char bytes[StackCopyBytes];
};

// Copies the stack of thread (a handle with THREAD_QUERY_INFORMATION) from sp up
// to its top or StackCopyBytes. Every read goes through the system, so a bad
// stack pointer or a bad environment block gives an empty copy, never a fault.
void TakeStackSnapshot(HANDLE thread, ULONG_PTR sp, StackSnapshot& snapshot);

struct StackWalk {
    ULONG_PTR frames[MaxStackFrames];  // frames[0]: where the thread was; then return addresses
    size_t count = 0;
    StackWalkEnd end = StackWalkEnd::Complete;
};

// Walks the stack from context over the snapshot. Only the snapshot and the
// images' own unwind data are read; each step is checked to stay within the
// thread's stack and to move up it, and the walk stops at the first that does not.
void WalkStack(const CONTEXT& context, const StackSnapshot& snapshot, StackWalk& walk);

// The 32-bit program's walk along its frame pointers, from frame on: [frame] is
// the caller's frame, the word after it the return address, each frame above
// previous and the one before. The frames found are added to walk. Built in the
// 64-bit build as well (with its word size), so that its tests reach it.
void WalkFrameChain(const StackSnapshot& snapshot, ULONG_PTR frame, ULONG_PTR previous, StackWalk& walk);

// The report's "call stack:" lines: one per frame, its address, module and offset
// ("OrvenModbusGwSrv.exe+0x1a2b3") and the function where the program knows it,
// then a line that says why the walk stopped when it did not reach the end.
std::string FormatCallStack(const StackWalk& walk);

// WalkStack and FormatCallStack in one.
std::string DescribeCallStack(const CONTEXT& context, const StackSnapshot& snapshot);

// The call stack of a thread that waits while its stack is read (the thread of
// the exception, held in the crash handler), from the registers it had then.
std::string CallStackOfThread(DWORD threadId, const CONTEXT& context);

// Whether the value points into the code of a loaded module: such values on a
// stack are mostly return addresses, the trace of the calls in progress.
bool IsCodeAddress(ULONG_PTR value);

}  // namespace crash
