#include "crash/report/stack_walk.h"

#include <cstring>

#include "crash/common/process_facts.h"
#include "crash/common/text.h"
#include "crash/report/symbol_table.h"
#include "win/handle.h"

namespace crash {

namespace {

// Looked up before main: at a crash the loader's lock may be held by a thread
// that stands still, and looking up an entry point may need it.
using QueryThreadFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
const QueryThreadFn QueryThread = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr ? win::ProcAs<QueryThreadFn>(::GetProcAddress(ntdll, "NtQueryInformationThread"))
                            : nullptr;
}();

struct ThreadBasicInformation {
    LONG exitStatus;
    PVOID tebBaseAddress;
    PVOID uniqueProcess;
    PVOID uniqueThread;
    ULONG_PTR affinityMask;
    LONG priority;
    LONG basePriority;
};

// A read through the system: memory that is gone or protected gives false.
bool SafeRead(ULONG_PTR address, void* buffer, size_t size) {
    SIZE_T got = 0;
    return ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), buffer, size, &got) &&
           got == size;
}

bool ReadWord(const StackSnapshot& stack, ULONG_PTR address, ULONG_PTR& value) {
    if (address < stack.start || address - stack.start > stack.size ||
        stack.size - (address - stack.start) < sizeof value) {
        return false;
    }
    std::memcpy(&value, stack.bytes + (address - stack.start), sizeof value);
    return true;
}


// The checks every step makes before the next frame is taken. A frame is where
// a return address is kept; it must lie in the thread's stack above the last one.
StackWalkEnd CheckFrame(const StackSnapshot& stack, ULONG_PTR frame, ULONG_PTR previous) {
    if (frame < stack.low || frame >= stack.high || stack.high - frame < sizeof(ULONG_PTR)) {
        return StackWalkEnd::OutsideStack;
    }
    if (frame <= previous) return StackWalkEnd::NotUpward;
    return StackWalkEnd::Complete;
}

#ifdef _WIN64

// The integer registers in the order the unwind codes number them.
struct Registers {
    ULONG64 r[16];
    ULONG64 rip;
};
enum { RegRsp = 4 };
enum UnwindOp {
    UwopPushNonvol = 0,
    UwopAllocLarge = 1,
    UwopAllocSmall = 2,
    UwopSetFpreg = 3,
    UwopSaveNonvol = 4,
    UwopSaveNonvolFar = 5,
    UwopSaveXmm128 = 8,
    UwopSaveXmm128Far = 9,
    UwopPushMachframe = 10,
};
constexpr BYTE UnwFlagChainInfo = 4;
// A chain of unwind records longer than this is broken data.
constexpr int MaxChainedRecords = 32;

bool StackRead(const StackSnapshot& stack, ULONG64 address, ULONG64& value) {
    ULONG_PTR word = 0;
    if (!ReadWord(stack, static_cast<ULONG_PTR>(address), word)) return false;
    value = word;
    return true;
}

// One step up the stack by the function's unwind data: the registers as they
// were when the function at regs.rip was called. Reads the stack from the copy
// only and the unwind data through the system.
StackWalkEnd UnwindOneFrame(const StackSnapshot& stack, Registers& regs, bool topFrame) {
    // A return address may be the first byte after the function that called:
    // look up the call instruction instead.
    const ULONG64 lookup = topFrame ? regs.rip : regs.rip - 1;
    ULONG64 imageBase = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(lookup, &imageBase, nullptr);
    bool machineFrame = false;
    if (function != nullptr) {
        RUNTIME_FUNCTION entry = {};
        if (!SafeRead(reinterpret_cast<ULONG_PTR>(function), &entry, sizeof entry)) return StackWalkEnd::BadUnwindData;
        const ULONG64 offsetInFunction = lookup - (imageBase + entry.BeginAddress);
        bool primary = true;
        for (int chained = 0;; ++chained) {
            if (chained == MaxChainedRecords) return StackWalkEnd::BadUnwindData;
            BYTE head[4] = {};
            const ULONG64 info = imageBase + entry.UnwindData;
            if (!SafeRead(static_cast<ULONG_PTR>(info), head, sizeof head)) return StackWalkEnd::BadUnwindData;
            const BYTE version = head[0] & 7, flags = head[0] >> 3, count = head[2];
            const BYTE frameRegister = head[3] & 15, frameOffset = head[3] >> 4;
            if (version != 1 && version != 2) return StackWalkEnd::BadUnwindData;
            USHORT codes[256 + sizeof(RUNTIME_FUNCTION) / 2] = {};  // the most codes, then a chained entry
            const size_t slots = (count + 1u) & ~1u;
            const size_t readSlots = slots + ((flags & UnwFlagChainInfo) ? sizeof(RUNTIME_FUNCTION) / 2 : 0);
            if (!SafeRead(static_cast<ULONG_PTR>(info + 4), codes, readSlots * 2)) return StackWalkEnd::BadUnwindData;
            // Within the prolog only the codes of the instructions already run count.
            auto applies = [&](size_t i) { return !primary || (codes[i] & 0xFF) <= offsetInFunction; };
            ULONG64 frame = regs.r[RegRsp];
            if (frameRegister != 0) {
                for (size_t i = 0; i < count; ++i) {
                    if (((codes[i] >> 8) & 15) == UwopSetFpreg && applies(i)) {
                        frame = regs.r[frameRegister] - 16ull * frameOffset;
                    }
                }
            }
            for (size_t i = 0; i < count;) {
                const BYTE op = (codes[i] >> 8) & 15, opInfo = codes[i] >> 12;
                const bool run = applies(i);
                size_t size = 1;
                ULONG64 value = 0;
                switch (op) {
                    case UwopPushNonvol:
                        if (run) {
                            if (!StackRead(stack, regs.r[RegRsp], value)) return StackWalkEnd::EndOfCopy;
                            regs.r[opInfo] = value;
                            regs.r[RegRsp] += 8;
                        }
                        break;
                    case UwopAllocLarge:
                        size = opInfo == 0 ? 2 : 3;
                        if (i + size > count) return StackWalkEnd::BadUnwindData;
                        if (run) {
                            regs.r[RegRsp] += opInfo == 0 ? codes[i + 1] * 8ull
                                                          : codes[i + 1] | (static_cast<ULONG64>(codes[i + 2]) << 16);
                        }
                        break;
                    case UwopAllocSmall:
                        if (run) regs.r[RegRsp] += opInfo * 8ull + 8;
                        break;
                    case UwopSetFpreg:
                        if (run) regs.r[RegRsp] = frame;
                        break;
                    case UwopSaveNonvol:
                    case UwopSaveNonvolFar: {
                        size = op == UwopSaveNonvol ? 2 : 3;
                        if (i + size > count) return StackWalkEnd::BadUnwindData;
                        const ULONG64 offset = op == UwopSaveNonvol
                                                   ? codes[i + 1] * 8ull
                                                   : codes[i + 1] | (static_cast<ULONG64>(codes[i + 2]) << 16);
                        if (run) {
                            if (!StackRead(stack, frame + offset, value)) return StackWalkEnd::EndOfCopy;
                            regs.r[opInfo] = value;
                        }
                        break;
                    }
                    case UwopSaveXmm128:
                        size = 2;
                        break;
                    case UwopSaveXmm128Far:
                        size = 3;
                        break;
                    case UwopPushMachframe:
                        if (run) {
                            const ULONG64 at = regs.r[RegRsp] + (opInfo != 0 ? 8 : 0);
                            ULONG64 rsp = 0;
                            if (!StackRead(stack, at, value) || !StackRead(stack, at + 24, rsp)) {
                                return StackWalkEnd::EndOfCopy;
                            }
                            regs.rip = value;
                            regs.r[RegRsp] = rsp;
                            machineFrame = true;
                        }
                        break;
                    default:
                        return StackWalkEnd::BadUnwindData;
                }
                i += size;
            }
            if (!(flags & UnwFlagChainInfo)) break;
            std::memcpy(&entry, codes + slots, sizeof entry);
            primary = false;
        }
    }
    if (!machineFrame) {
        // Where the function has no unwind data it is a leaf: nothing pushed but
        // the return address.
        ULONG64 returnAddress = 0;
        if (!StackRead(stack, regs.r[RegRsp], returnAddress)) return StackWalkEnd::EndOfCopy;
        regs.rip = returnAddress;
        regs.r[RegRsp] += 8;
    }
    return StackWalkEnd::Complete;
}

#endif

}  // namespace

void TakeStackSnapshot(HANDLE thread, ULONG_PTR sp, StackSnapshot& snapshot) {
    snapshot.low = snapshot.high = snapshot.start = 0;
    snapshot.size = 0;
    ThreadBasicInformation basic = {};
    NT_TIB tib = {};
    if (QueryThread == nullptr || QueryThread(thread, 0, &basic, sizeof basic, nullptr) != 0 ||
        !SafeRead(reinterpret_cast<ULONG_PTR>(basic.tebBaseAddress), &tib, sizeof tib)) {
        return;
    }
    snapshot.low = reinterpret_cast<ULONG_PTR>(tib.StackLimit);
    snapshot.high = reinterpret_cast<ULONG_PTR>(tib.StackBase);
    if (sp < snapshot.low || sp >= snapshot.high) return;
    size_t wanted = snapshot.high - sp < StackCopyBytes ? static_cast<size_t>(snapshot.high - sp) : StackCopyBytes;
    // The committed stack runs from the limit to the base without a gap, but a
    // damaged environment block could say otherwise: read what the region holds.
    MEMORY_BASIC_INFORMATION info = {};
    if (::VirtualQuery(reinterpret_cast<LPCVOID>(sp), &info, sizeof info) != sizeof info || info.State != MEM_COMMIT) {
        return;
    }
    const ULONG_PTR regionEnd = reinterpret_cast<ULONG_PTR>(info.BaseAddress) + info.RegionSize;
    if (regionEnd - sp < wanted) wanted = static_cast<size_t>(regionEnd - sp);
    if (!SafeRead(sp, snapshot.bytes, wanted)) return;
    snapshot.start = sp;
    snapshot.size = wanted;
}

void WalkStack(const CONTEXT& context, const StackSnapshot& stack, StackWalk& walk) {
    walk.count = 0;
    walk.end = StackWalkEnd::Complete;
#ifdef _WIN64
    Registers regs = {};
    const ULONG64 saved[16] = {context.Rax, context.Rcx, context.Rdx, context.Rbx, context.Rsp, context.Rbp,
                               context.Rsi, context.Rdi, context.R8,  context.R9,  context.R10, context.R11,
                               context.R12, context.R13, context.R14, context.R15};
    std::memcpy(regs.r, saved, sizeof saved);
    regs.rip = context.Rip;
    walk.frames[walk.count++] = static_cast<ULONG_PTR>(regs.rip);
    if (stack.size == 0) {
        walk.end = StackWalkEnd::NoStack;
        return;
    }
    for (;;) {
        const ULONG64 previous = regs.r[RegRsp];
        const StackWalkEnd step = UnwindOneFrame(stack, regs, walk.count == 1);
        if (step != StackWalkEnd::Complete) {
            walk.end = step;
            return;
        }
        if (regs.rip == 0) return;  // the thread's first function
        // The return address was read just below the new stack pointer.
        walk.end = CheckFrame(stack, static_cast<ULONG_PTR>(regs.r[RegRsp] - 8), static_cast<ULONG_PTR>(previous) - 1);
        if (walk.end == StackWalkEnd::Complete && !IsCodeAddress(static_cast<ULONG_PTR>(regs.rip))) {
            walk.end = StackWalkEnd::NotCode;
        }
        if (walk.end != StackWalkEnd::Complete) return;
        if (walk.count == MaxStackFrames) {
            walk.end = StackWalkEnd::TooDeep;
            return;
        }
        walk.frames[walk.count++] = static_cast<ULONG_PTR>(regs.rip);
    }
#else
    walk.frames[walk.count++] = context.Eip;
    if (stack.size == 0) {
        walk.end = StackWalkEnd::NoStack;
        return;
    }
    // Every function of the program sets up its frame the same way: push ebp; mov
    // ebp, esp. So [ebp] holds the caller's ebp and [ebp + 4] the return address.
    ULONG_PTR frame = context.Ebp;
    ULONG_PTR previous = context.Esp - 1;
    // A call through a bad pointer stopped before the callee made a frame: its
    // return address is the word on top of the stack.
    ULONG_PTR top = 0;
    if (!IsCodeAddress(context.Eip) && ReadWord(stack, context.Esp, top) && IsCodeAddress(top)) {
        walk.frames[walk.count++] = top;
    }
    WalkFrameChain(stack, frame, previous, walk);
#endif
}

void WalkFrameChain(const StackSnapshot& stack, ULONG_PTR frame, ULONG_PTR previous, StackWalk& walk) {
    walk.end = StackWalkEnd::Complete;
    for (;;) {
        walk.end = CheckFrame(stack, frame, previous);
        if (walk.end != StackWalkEnd::Complete) return;
        ULONG_PTR next = 0, returnAddress = 0;
        if (!ReadWord(stack, frame, next) || !ReadWord(stack, frame + sizeof(ULONG_PTR), returnAddress)) {
            walk.end = StackWalkEnd::EndOfCopy;
            return;
        }
        if (returnAddress == 0) return;  // the thread's first function
        if (!IsCodeAddress(returnAddress)) {
            walk.end = StackWalkEnd::NotCode;
            return;
        }
        if (walk.count == MaxStackFrames) {
            walk.end = StackWalkEnd::TooDeep;
            return;
        }
        walk.frames[walk.count++] = returnAddress;
        if (next == 0) return;  // the outermost frame has no caller's frame
        previous = frame;
        frame = next;
    }
}

namespace {

std::string HexText(ULONG_PTR value, bool fixedWidth) {
    static const char digits[] = "0123456789ABCDEF";
    char text[2 * sizeof value + 1];
    int at = static_cast<int>(2 * sizeof value);
    text[at] = '\0';
    for (int i = at - 1; i >= 0; --i, value >>= 4) text[i] = digits[value & 0xF];
    if (fixedWidth) return text;
    const char* first = text;
    while (*first == '0' && first[1] != '\0') ++first;
    return first;
}

const char* EndText(StackWalkEnd end) {
    switch (end) {
        case StackWalkEnd::OutsideStack: return "the next frame lies outside the thread's stack";
        case StackWalkEnd::NotUpward: return "the next frame does not lie above the last one";
        case StackWalkEnd::NotCode: return "the return address points into no loaded code";
        case StackWalkEnd::BadUnwindData: return "a function's unwind data could not be read";
        case StackWalkEnd::EndOfCopy: return "the next frame lies beyond the copied stack";
        case StackWalkEnd::TooDeep: return "more frames than are listed";
        case StackWalkEnd::NoStack: return "the thread's stack could not be read";
        case StackWalkEnd::Complete: break;
    }
    return nullptr;
}

// The loaded image that holds the address and its file name, found from the
// memory's own records (no loader call); cached per walk.
struct ModuleName {
    ULONG_PTR base = 0;
    std::string name;
};

bool ModuleOfAddress(ULONG_PTR address, ModuleName& module) {
    if (address < 0x10000) return false;
    MEMORY_BASIC_INFORMATION info = {};
    if (::VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof info) != sizeof info) return false;
    if (info.Type != MEM_IMAGE || info.AllocationBase == nullptr) return false;
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(info.AllocationBase);
    if (base != module.base) {
        // The name of the file mapped there, from the memory manager: the loader's
        // own list would need the loader's lock, which a thread that stands
        // still (or the one that faulted) may hold.
        wchar_t mapped[MAX_PATH * 2] = {};
        const MappedFileNameFn mappedFileName = MappedFileNameFunction();
        const DWORD length = mappedFileName != nullptr
                                 ? mappedFileName(::GetCurrentProcess(), info.AllocationBase, mapped, MAX_PATH * 2)
                                 : 0;
        std::string path = WideToUtf8(length > 0 ? std::wstring(mapped, length)
                                                 : ModulePath(static_cast<HMODULE>(info.AllocationBase)));
        const size_t cut = path.find_last_of("\\/:");
        module.base = base;
        module.name = path.empty() ? "?" : cut == std::string::npos ? path : path.substr(cut + 1);
    }
    return true;
}

}  // namespace

std::string FormatCallStack(const StackWalk& walk) {
    std::string text = "call stack:\r\n";
    ModuleName module;
    for (size_t i = 0; i < walk.count; ++i) {
        const ULONG_PTR address = walk.frames[i];
        text += "  " + HexText(address, true) + "  ";
        if (ModuleOfAddress(address, module)) {
            text += module.name + "+0x" + HexText(address - module.base, false);
            const std::string function = FunctionAt(address, i != 0);
            if (!function.empty()) text += "  " + function;
        } else {
            text += "(no module)";
        }
        text += "\r\n";
    }
    if (const char* why = EndText(walk.end)) text += std::string("  (stack walk stopped: ") + why + ")\r\n";
    return text;
}

std::string DescribeCallStack(const CONTEXT& context, const StackSnapshot& snapshot) {
    StackWalk walk;
    WalkStack(context, snapshot, walk);
    return FormatCallStack(walk);
}

std::string CallStackOfThread(DWORD threadId, const CONTEXT& context) {
    StackSnapshot snapshot;
    win::UniqueKernelHandle thread(::OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId));
#ifdef _WIN64
    const ULONG_PTR sp = context.Rsp;
#else
    const ULONG_PTR sp = context.Esp;
#endif
    if (thread) TakeStackSnapshot(thread.get(), sp, snapshot);
    return DescribeCallStack(context, snapshot);
}

// Whether the value points into the code of a loaded module: such values on a
// stack are mostly return addresses, the trace of the calls in progress.
bool IsCodeAddress(ULONG_PTR value) {
    if (value < 0x10000) return false;
    MEMORY_BASIC_INFORMATION info = {};
    if (::VirtualQuery(reinterpret_cast<LPCVOID>(value), &info, sizeof info) != sizeof info) return false;
    const DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return info.State == MEM_COMMIT && info.Type == MEM_IMAGE && (info.Protect & executable) != 0;
}

}  // namespace crash
