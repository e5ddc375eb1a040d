/*
 * Turns one caught exception into report text. DescribeException derives the facts, the head is
 * built from them and from values stored beforehand, and the body adds the threads and the loaded
 * modules. The head finds the exception's module through the memory manager where it can, while
 * the body may ask the loader. PrepareReportFacts has to run before a head is built, or its
 * program and operating system lines stay blank. Registers and stack are formatted from copies, so
 * another thread stands still only while its copy is taken.
 */
#include "crash/report/report.h"

#include <tlhelp32.h>

#include <cstring>
#include <vector>

#include "crash/common/process_facts.h"
#include "crash/common/report_file.h"
#include "crash/report/stack_walk.h"
#include "win/api_check.h"
#include "win/handle.h"
#include "win/thread_name.h"

namespace crash {

namespace {

// 16 digits in a 64-bit program and 8 in a 32-bit one, so addresses keep one width and the columns
// line up.
constexpr int PointerDigits = static_cast<int>(sizeof(void*) * 2);
// Bytes of stack shown: more for the exception's thread, which matters most.
constexpr size_t ExceptionThreadStackBytes = 1024;
// Also the size of a buffer that CaptureOtherThread keeps on its own stack. FormatStack puts 32
// bytes on a line, so this gives eight lines at most.
constexpr size_t OtherThreadStackBytes = 256;

// Fills the digits from the right over a row of zeros. Digits beyond the width are dropped from
// the left: 0x12345 with 4 digits gives "2345", so the width must suit the value's type.
std::string Hex(unsigned long long value, int digits) {
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 4) text[static_cast<size_t>(i)] = hexDigits[value & 0xF];
    return text;
}
// Hexadecimal without leading zeros.
std::string ShortHex(unsigned long long value) {
    // 16 digits hold any 64-bit value, so nothing is lost before the zeros are stripped. A value
    // of 0 is zeros throughout and needs the case below to leave one digit.
    std::string text = Hex(value, 16);
    size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}
std::string Pointer(ULONG_PTR value) { return Hex(value, PointerDigits); }
std::string Code(DWORD code) { return "0x" + Hex(code, 8); }
std::string Decimal(unsigned long long value) { return std::to_string(value); }

std::string TwoDigits(unsigned value) { return value < 10 ? "0" + Decimal(value) : Decimal(value); }


// Takes drive paths as well as the device paths the memory manager gives: both "C:\dir\app.exe"
// and "\Device\HarddiskVolume2\dir\app.exe" become "app.exe". Without a separator the text comes
// back whole.
std::string FileNameOfPath(const std::string& path) {
    size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

HMODULE ModuleOf(ULONG_PTR address) {
    // No module lies in the lowest 64 KiB; and a null address would name the
    // program itself.
    if (address < 0x10000) return nullptr;
    HMODULE module = nullptr;
    // The first flag makes the call read the second argument as an address instead of a name. The
    // second leaves the module's reference count alone, so there is nothing to release, but the
    // handle does not keep the module loaded either.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(address), &module)) {
        return nullptr;
    }
    return module;
}

// ---- Facts for the report's head that need no loader's lock ----
// The head is built while the failing thread waits, and that thread may hold the
// loader's lock (a fault in a library's start-up code): the loader's own calls
// (module names by handle or address, procedure look-ups) would wait for it for
// ever. So what they give is read once beforehand, and the module of the
// exception's address is found through the memory manager instead.
struct PreparedFacts {
    std::string program;
    std::string operatingSystem;
};
// The record is made on the first call. PrepareReportFacts makes that call when it runs first, so
// building a head later only reads strings that are already there.
PreparedFacts& Prepared() {
    static PreparedFacts facts;
    return facts;
}

struct ImageAt {
    std::string name;  // file name; empty when the address lies in no image
    ULONG_PTR base = 0;
};
// The result's name decides whether the address was found: each early return leaves it empty with
// base 0, and callers test the name before they use the base.
ImageAt FindImageAt(ULONG_PTR address) {
    ImageAt image;
    if (address < 0x10000) return image;
    const MappedFileNameFn mappedFileName = MappedFileNameFunction();
    if (mappedFileName == nullptr) {
        // Without the memory manager's answer (neither kernel32 nor psapi had
        // it at start): the loader's.
        HMODULE module = ModuleOf(address);
        if (module == nullptr) return image;
        image.name = FileNameOfPath(WideToUtf8(ModulePath(module)));
        image.base = reinterpret_cast<ULONG_PTR>(module);
        return image;
    }
    MEMORY_BASIC_INFORMATION info = {};
    if (::VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof info) != sizeof info) return image;
    // A data file mapped into memory has a name too, but its type is MEM_MAPPED; only an
    // executable image counts as a module here. Heap and stack addresses are turned away by the
    // same test.
    if (info.State != MEM_COMMIT || info.Type != MEM_IMAGE) return image;
    wchar_t name[1024];
    const DWORD length = mappedFileName(::GetCurrentProcess(), info.AllocationBase, name, 1024);
    // A count that fills the buffer may belong to a name that was cut, and a cut path could end in
    // a wrong file name, so the address is reported without a module.
    if (length == 0 || length >= 1024) return image;
    image.name = FileNameOfPath(WideToUtf8(std::wstring(name, length)));
    // AllocationBase is the start of the whole image, while BaseAddress is only the start of the
    // run of like pages around the address. Offsets must count from the former: 0x10001234 in an
    // image at 0x10000000 gives "+ 0x1234".
    image.base = reinterpret_cast<ULONG_PTR>(info.AllocationBase);
    return image;
}

// Gives the same text as DescribeCodeAddress but goes through FindImageAt, which is why the head's
// lines use this one.
std::string DescribeImageAddress(ULONG_PTR address) {
    const ImageAt image = FindImageAt(address);
    if (image.name.empty()) return "unknown module";
    return image.name + " + 0x" + ShortHex(address - image.base);
}
// ---- end of the facts for the report's head ----


// Copies up to wanted bytes of stack from sp, within the committed region that
// holds sp. The read goes through the system, so a bad stack pointer gives
// nothing rather than a second fault.
size_t ReadStack(ULONG_PTR sp, unsigned char* buffer, size_t wanted) {
    MEMORY_BASIC_INFORMATION info = {};
    if (::VirtualQuery(reinterpret_cast<LPCVOID>(sp), &info, sizeof info) != sizeof info) return 0;
    if (info.State != MEM_COMMIT) return 0;
    // The region is the one that holds sp, so end lies above sp and the subtraction below cannot
    // wrap. With sp 256 bytes under the end, 256 bytes are read even when 1024 are wanted; asking
    // beyond the end could make the whole read fail.
    const ULONG_PTR end = reinterpret_cast<ULONG_PTR>(info.BaseAddress) + info.RegionSize;
    size_t count = end - sp < wanted ? static_cast<size_t>(end - sp) : wanted;
    SIZE_T got = 0;
    if (!::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<LPCVOID>(sp), buffer, count, &got)) return 0;
    return got;
}

ULONG_PTR StackPointerOf(const CONTEXT& context) {
#ifdef _WIN64
    return context.Rsp;
#else
    return context.Esp;
#endif
}

std::string FormatRegisters(const CONTEXT& c) {
    struct Register {
        const char* name;
        ULONG_PTR value;
    };
#ifdef _WIN64
    const Register registers[] = {
        {"rax", c.Rax}, {"rbx", c.Rbx}, {"rcx", c.Rcx}, {"rdx", c.Rdx}, {"rsi", c.Rsi}, {"rdi", c.Rdi},
        {"rbp", c.Rbp}, {"rsp", c.Rsp}, {"r8", c.R8},   {"r9", c.R9},   {"r10", c.R10}, {"r11", c.R11},
        {"r12", c.R12}, {"r13", c.R13}, {"r14", c.R14}, {"r15", c.R15}, {"rip", c.Rip}, {"efl", c.EFlags},
    };
    // 18 registers fill six lines of three; the 32-bit list below fills two lines of five.
    const int perLine = 3;
#else
    const Register registers[] = {
        {"eax", c.Eax}, {"ebx", c.Ebx}, {"ecx", c.Ecx}, {"edx", c.Edx}, {"esi", c.Esi},
        {"edi", c.Edi}, {"ebp", c.Ebp}, {"esp", c.Esp}, {"eip", c.Eip}, {"efl", c.EFlags},
    };
    const int perLine = 5;
#endif
    std::string text = "registers:\r\n";
    int inLine = 0;
    for (const Register& r : registers) {
        std::string name = r.name;
        // Register names have at most three characters. One longer than four would make the
        // unsigned subtraction wrap to a huge count.
        name.append(4 - name.size(), ' ');
        text += "  " + name + Pointer(r.value);
        if (++inLine == perLine) {
            text += "\r\n";
            inLine = 0;
        }
    }
    // Closes a line left part full. Neither list leaves one now, but a register added to either
    // would.
    if (inLine != 0) text += "\r\n";
    return text;
}

// The stack as pointer-sized words, four or eight to a line, then the words that
// point into code with their modules.
std::string FormatStack(ULONG_PTR sp, const unsigned char* bytes, size_t count) {
    std::string text = "stack (from " + Pointer(sp) + ", " + Decimal(count) + " bytes):\r\n";
    const size_t word = sizeof(ULONG_PTR);
    const size_t wordsPerLine = 32 / word;
    std::string codeLines;
    // Bytes at the end that do not make up a whole word are not shown, and with a count of 0 only
    // the headings and "(none)" appear.
    for (size_t offset = 0; offset + word <= count; offset += word) {
        ULONG_PTR value = 0;
        // The buffer is a plain byte array with no promise of pointer alignment, so the word is
        // copied out instead of being read through a cast pointer.
        std::memcpy(&value, bytes + offset, word);
        if ((offset / word) % wordsPerLine == 0) text += "  " + Pointer(sp + offset) + " ";
        text += " " + Pointer(value);
        // Ends the line after its last word or after the last whole word of the stack. With 8-byte
        // words and 40 bytes, offset 32 begins a second line, and 32 + 16 > 40 ends it at once.
        if ((offset / word) % wordsPerLine == wordsPerLine - 1 || offset + 2 * word > count) text += "\r\n";
        // Such a word may be a live return address or a leftover from an earlier call; this list
        // does not tell them apart. Its lines are collected separately because they follow the
        // complete dump.
        if (IsCodeAddress(value)) {
            codeLines += "  " + Pointer(sp + offset) + "  " + Pointer(value) + "  " + DescribeCodeAddress(value) + "\r\n";
        }
    }
    text += "code addresses on the stack:\r\n";
    text += codeLines.empty() ? "  (none)\r\n" : codeLines;
    return text;
}

// role must not be null, since its first character is read; an empty one leaves out the brackets.
// sp is taken from context, so stack must hold bytes copied from that same stack pointer.
std::string FormatThread(DWORD id, const char* role, const CONTEXT* context, const unsigned char* stack,
                         size_t stackBytes, const ModuleSettingsRecord& settings, const std::string& callStack) {
    std::string text = "thread " + Decimal(id) + (role[0] ? std::string(" (") + role + ")" : std::string()) + ":\r\n";
    // Nothing below is reached without registers, so the caller may pass a stack buffer that was
    // never filled. The thread is still listed under its number.
    if (context == nullptr) return text + "  (registers not available)\r\n\r\n";
    text += callStack;
    if (settings.CpuRegs) text += FormatRegisters(*context);
    if (settings.StackDump) text += FormatStack(StackPointerOf(*context), stack, stackBytes);
    return text + "\r\n";
}

std::vector<DWORD> ThreadsOfThisProcess() {
    std::vector<DWORD> ids;
    ids.reserve(64);
    // A thread snapshot covers the whole system whatever process id is given, which is why the
    // loop compares each entry's owner.
    win::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == self) ids.push_back(entry.th32ThreadID);
        // The call may change dwSize to the number of bytes it wrote, so the full size is set
        // again before the next one.
        entry.dwSize = sizeof entry;
    }
    return ids;
}

// Another thread's registers and stack. The thread is stopped only while they are
// copied into memory prepared beforehand: a stopped thread may hold the heap's
// lock, so nothing is allocated until it runs again.
std::string CaptureOtherThread(DWORD id, const char* role, const ModuleSettingsRecord& settings) {
    std::string text;
    text.reserve(4096);
    CONTEXT context;
    std::memset(&context, 0, sizeof context);
    unsigned char stack[OtherThreadStackBytes];
    size_t stackBytes = 0;
    bool captured = false;
    // The call stack: its copy is taken while the thread stands still, the walk
    // over the copy once it runs again.
    StackSnapshot callStack;
    win::UniqueKernelHandle thread(
        ::OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME | THREAD_QUERY_INFORMATION, FALSE, id));
    // A failed suspension returns -1 and leaves the thread's suspend count as it was, so
    // ResumeThread stands inside this block: it undoes exactly the one suspension made here.
    if (thread && ::SuspendThread(thread.get()) != static_cast<DWORD>(-1)) {
        // The flags are input as well: they tell GetThreadContext which groups of registers to
        // fill, and must be set before the call.
        context.ContextFlags = CONTEXT_FULL;
        // SuspendThread only asks for the stop; reading the registers waits until the thread
        // really stands still. The stack is therefore copied after this call, so that it matches
        // the stack pointer just read.
        captured = ::GetThreadContext(thread.get(), &context) != FALSE;
        if (captured) stackBytes = ReadStack(StackPointerOf(context), stack, sizeof stack);
        if (captured) TakeStackSnapshot(thread.get(), StackPointerOf(context), callStack);
        ::ResumeThread(thread.get());
    }
    // Formatting allocates strings, so it waits until the thread has been resumed. A thread that
    // could not be opened, stopped or read gets a null context and an empty call stack.
    text += FormatThread(id, role, captured ? &context : nullptr, stack, stackBytes, settings,
                         captured ? DescribeCallStack(context, callStack) : std::string());
    return text;
}

// Process id 0 stands for this process. The base addresses listed here tie in with the rest of the
// report: base plus the offset in "app.exe + 0x1234" gives the address in memory.
std::string FormatModules() {
    std::string text = "modules:\r\n";
    win::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0));
    if (!snapshot) return text + "  (not available)\r\n\r\n";
    MODULEENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Module32FirstW(snapshot.get(), &entry); more; more = ::Module32NextW(snapshot.get(), &entry)) {
        text += "  " + Pointer(reinterpret_cast<ULONG_PTR>(entry.modBaseAddr)) + " " + Hex(entry.modBaseSize, 8) +
                "  " + WideToUtf8(entry.szExePath) + "\r\n";
        entry.dwSize = sizeof entry;
    }
    return text + "\r\n";
}

std::string LocalTimeText() {
    SYSTEMTIME t = {};
    ::GetLocalTime(&t);
    return Decimal(t.wYear) + "-" + TwoDigits(t.wMonth) + "-" + TwoDigits(t.wDay) + " " + TwoDigits(t.wHour) + ":" +
           TwoDigits(t.wMinute) + ":" + TwoDigits(t.wSecond);
}

std::string RunningTimeText() {
    FILETIME created, exited, kernel, user, now;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return "unknown";
    ::GetSystemTimeAsFileTime(&now);
    auto ticks = [](const FILETIME& f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    // File times count units of 100 nanoseconds, ten million to a second. If the clock was set
    // back to before the start, the unsigned difference would wrap, so the time is then given as
    // 0.
    unsigned long long seconds = ticks(now) > ticks(created) ? (ticks(now) - ticks(created)) / 10000000ull : 0;
    // Hours run on past a day: 93784 seconds give "26:03:04".
    return Decimal(seconds / 3600) + ":" + TwoDigits(static_cast<unsigned>(seconds / 60 % 60)) + ":" +
           TwoDigits(static_cast<unsigned>(seconds % 60));
}

std::string OperatingSystemText() {
    // GetVersionEx reports what the program's manifest allows; the kernel's own
    // call reports the real version.
    struct VersionInfo {
        // The fields follow the layout of the system's own version structure, which RtlGetVersion
        // fills through this pointer; their order and sizes must stay as they are.
        ULONG size, major, minor, build, platform;
        WCHAR servicePack[128];
    } version = {};
    // Tells the system which form of the structure it is given, so it must be set before the call.
    version.size = sizeof version;
    std::string text = "Windows";
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) {
        auto getVersion = win::ProcAs<LONG(WINAPI*)(VersionInfo*)>(::GetProcAddress(ntdll, "RtlGetVersion"));
        // 0 is the success status. Without the function or on a failure the text stays just
        // "Windows".
        if (getVersion != nullptr && getVersion(&version) == 0) {
            text += " " + Decimal(version.major) + "." + Decimal(version.minor) + " build " + Decimal(version.build);
        }
        // Wine says so: reports from its test bed are then told apart.
        auto wineVersion = win::ProcAs<const char*(CDECL*)()>(::GetProcAddress(ntdll, "wine_get_version"));
        if (wineVersion != nullptr) text += std::string(" (Wine ") + wineVersion() + ")";
    }
    return text;
}

std::string ComputerNameText() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    // The length goes in as the buffer's size with the closing null and comes back without it, so
    // it is the exact count of characters to convert.
    return ::GetComputerNameW(name, &length) ? WideToUtf8(std::wstring(name, length)) : std::string("unknown");
}

// These names become the exception's class name. None contains a comma, so IsClassInList, which
// splits its list at commas, can match each of them. For any other code the result is null and
// DescribeException builds a name from the number.
const char* NameOfCode(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "access violation";
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
        case EXCEPTION_BREAKPOINT: return "breakpoint";
        case EXCEPTION_DATATYPE_MISALIGNMENT: return "data type misalignment";
        case EXCEPTION_FLT_DENORMAL_OPERAND: return "floating-point denormal operand";
        case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "floating-point division by zero";
        case EXCEPTION_FLT_INEXACT_RESULT: return "floating-point inexact result";
        case EXCEPTION_FLT_INVALID_OPERATION: return "floating-point invalid operation";
        case EXCEPTION_FLT_OVERFLOW: return "floating-point overflow";
        case EXCEPTION_FLT_STACK_CHECK: return "floating-point stack check";
        case EXCEPTION_FLT_UNDERFLOW: return "floating-point underflow";
        case EXCEPTION_GUARD_PAGE: return "guard page violation";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
        case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
        case EXCEPTION_INT_OVERFLOW: return "integer overflow";
        case EXCEPTION_INVALID_DISPOSITION: return "invalid disposition";
        case EXCEPTION_INVALID_HANDLE: return "invalid handle";
        case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "noncontinuable exception";
        case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
        case EXCEPTION_SINGLE_STEP: return "single step";
        case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
        default: return nullptr;
    }
}

}  // namespace

bool IsContinuable(bool cppException, DWORD code, DWORD flags, bool carriesProgram) {
    // This comes before the kind of exception is looked at, so a thread that carries the program
    // is refused for C++ exceptions too.
    if (carriesProgram) return false;
    // A C++ exception is passed in with code and flags of 0, so the tests below have nothing to
    // say about it.
    if (cppException) return true;
    if (flags & EXCEPTION_NONCONTINUABLE) return false;
    // Both come from an attempt to continue where the system forbade it.
    return code != EXCEPTION_NONCONTINUABLE_EXCEPTION && code != EXCEPTION_INVALID_DISPOSITION;
}

// Asks the loader, so it suits the stack dump in the body and not the head. A module's handle is
// its base address, which makes the subtraction the offset within the module.
std::string DescribeCodeAddress(ULONG_PTR address) {
    HMODULE module = ModuleOf(address);
    if (module == nullptr) return "unknown module";
    return FileNameOfPath(WideToUtf8(ModulePath(module))) + " + 0x" +
           ShortHex(address - reinterpret_cast<ULONG_PTR>(module));
}

void PrepareReportFacts() {
    PreparedFacts& facts = Prepared();
    facts.program = WideToUtf8(ModulePath(nullptr));
    // Looks up functions in ntdll by name, which is loader work; done here, it leaves the head a
    // finished string to copy.
    facts.operatingSystem = OperatingSystemText();
    // While MappedFileNameFunction gives null, FindImageAt falls back to the loader, which the
    // head is meant to avoid.
    FindMappedFileNameFunction();
}

// A null record selects the C++ branch, which fills no address. Either way the class name ends up
// non-empty and the key begins with the kind, so a C++ exception and a system exception never
// share one.
ExceptionFacts DescribeException(const CrashEvent& event) {
    ExceptionFacts facts;
    if (event.record == nullptr) {
        facts.className = event.cppType.empty() ? "C++ exception" : event.cppType;
        facts.message = "Uncaught C++ exception " + facts.className + (event.cppWhat.empty() ? "" : ": " + event.cppWhat);
        facts.code = CppExceptionExitCode;
        // No address is known here, so two throws of the same type with the same text count as
        // repeats even when they come from different places.
        facts.duplicateKey = "C++|" + facts.className + "|" + event.cppWhat;
        facts.continuable = IsContinuable(true, 0, 0, event.mainThread || event.serviceThread);
        return facts;
    }
    const EXCEPTION_RECORD& r = *event.record;
    facts.code = r.ExceptionCode;
    facts.address = reinterpret_cast<ULONG_PTR>(r.ExceptionAddress);
    const char* name = NameOfCode(r.ExceptionCode);
    facts.className = name != nullptr ? name : "exception " + Code(r.ExceptionCode);
    const ImageAt image = FindImageAt(facts.address);
    std::string where = !image.name.empty() ? " in module '" + image.name + "'" : "";
    std::string message = facts.className;
    // Raises an ASCII letter without asking the locale: "access violation" becomes "Access
    // violation". The class name itself keeps its small letter, as it is compared and put in the
    // report in that form.
    message[0] = static_cast<char>(message[0] >= 'a' && message[0] <= 'z' ? message[0] - 'a' + 'A' : message[0]);
    message += " at address " + Pointer(facts.address) + where + ".";
    // An access violation carries two values: the kind of access (0 read, 1 write, 8 execution)
    // and the address it was aimed at. The count is tested first because the array's entries mean
    // something only up to it. A full message reads "Access violation at address 00401234 in
    // module 'app.exe'. Read of address 00000000."
    if (r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r.NumberParameters >= 2) {
        const char* kind = r.ExceptionInformation[0] == 1 ? "Write" : r.ExceptionInformation[0] == 8 ? "Execution" : "Read";
        message += std::string(" ") + kind + " of address " + Pointer(r.ExceptionInformation[1]) + ".";
    }
    facts.message = message;
    // The address aimed at is left out of the key, so the same instruction failing on different
    // data counts as a repeat: "SEH|0xC0000005|00401234" both times.
    facts.duplicateKey = "SEH|" + Code(r.ExceptionCode) + "|" + Pointer(facts.address);
    facts.continuable = IsContinuable(false, r.ExceptionCode, r.ExceptionFlags, event.mainThread || event.serviceThread);
    return facts;
}

namespace {
// What a thread is: the main or the service thread, or the name that a thread
// the program started gave itself; empty for any other.
std::string ThreadRole(DWORD id, bool mainThread, bool serviceThread) {
    // The fixed roles come before a thread's own name, and a thread that is both main and service
    // is called the main thread.
    if (mainThread) return "main thread";
    if (serviceThread) return "service thread";
    const wchar_t* name = win::NameOfThread(id);
    return name != nullptr ? WideToUtf8(name) : std::string();
}

// The head needs some word for each thread, so one without a role is called a worker; the thread
// list leaves the brackets out instead.
std::string ThreadKind(const CrashEvent& event) {
    const std::string role = ThreadRole(event.threadId, event.mainThread, event.serviceThread);
    return role.empty() ? "worker thread" : role;
}
}  // namespace

std::string ExceptionHeadLines(const CrashEvent& event, const ExceptionFacts& facts) {
    std::string lines;
    lines += HeadLine("exception class", facts.className);
    lines += HeadLine("exception message", facts.message);
    // A C++ exception has neither line: its code in facts is only the exit code, and its address
    // is 0.
    if (event.record != nullptr) {
        lines += HeadLine("exception code", Code(facts.code));
        lines += HeadLine("exception address", Pointer(facts.address) + " (" + DescribeImageAddress(facts.address) + ")");
    }
    lines += HeadLine("exception thread", Decimal(event.threadId) + " (" + ThreadKind(event) + ")");
    return lines;
}

std::string ExceptionSummaryLines(const CrashEvent& event, const ExceptionFacts& facts) {
    std::string lines;
    if (event.record != nullptr) {
        lines += HeadLine("exception code", Code(facts.code));
        lines += HeadLine("exception address", Pointer(facts.address) + " (" + DescribeImageAddress(facts.address) + ")");
    }
    lines += HeadLine("exception thread", Decimal(event.threadId) + " (" + ThreadKind(event) + ")");
    // Class and message can be of any length, so they stand last, where a cut at the end costs
    // them before it costs the place.
    lines += HeadLine("exception class", facts.className);
    lines += HeadLine("exception message", facts.message);
    return lines;
}

std::string BuildBugReportHead(const CrashEvent& event, const ExceptionFacts& facts,
                               const ModuleSettingsRecord& settings) {
    std::string report;
    report.reserve(4096);
    // The start line must stand alone on its line and come first: ReportStarts finds a report only
    // by a line that is this text and nothing else.
    report += std::string(ReportStartLine) + "\r\n";
    report += HeadLine("date/time", LocalTimeText());
    report += HeadLine("computer name", ComputerNameText());
    report += HeadLine("operating system", Prepared().operatingSystem);
    report += HeadLine("program", Prepared().program);
    report += HeadLine("command line", WideToUtf8(::GetCommandLineW()));
    report += HeadLine("process id", Decimal(::GetCurrentProcessId()));
    report += HeadLine("running time", RunningTimeText());
    for (const AdditionalField& field : settings.AddFields) {
        // Configured names and values pass through HeadLine like the built-in ones, so a line
        // break in one of them shows as \r\n in the text and cannot begin a new line.
        report += HeadLine(WideToUtf8(field.name), WideToUtf8(field.value));
    }
    report += ExceptionHeadLines(event, facts);
    report += HeadLine("continuable", facts.continuable ? "yes, by ending the thread" : "no");
    // This empty line separates the head from the body, which begins directly with the exception's
    // thread.
    report += "\r\n";
    return report;
}

std::string BuildBugReportBody(const CrashEvent& event, const ModuleSettingsRecord& settings, DWORD reporterThread) {
    std::string report;
    report.reserve(32768);

    // The exception's thread first, with the registers of the moment it happened.
    unsigned char stack[ExceptionThreadStackBytes];
    size_t stackBytes = 0;
    // Without a context the buffer stays unfilled and the count 0; FormatThread then returns
    // before it looks at either.
    if (event.context != nullptr) stackBytes = ReadStack(StackPointerOf(*event.context), stack, sizeof stack);
    const std::string named = ThreadRole(event.threadId, event.mainThread, event.serviceThread);
    // Gives, for example, "exception thread, main thread", or just "exception thread" when there
    // is no role to add.
    const std::string role = std::string("exception thread") + (named.empty() ? std::string() : ", " + named);
    report += FormatThread(event.threadId, role.c_str(), event.context, stack, stackBytes, settings,
                           event.context != nullptr ? CallStackOfThread(event.threadId, *event.context) : std::string());
    if (settings.ListThreads) {
        const DWORD mainThread = MainThreadId();
        const DWORD serviceThread = ServiceThreadId();
        for (DWORD id : ThreadsOfThisProcess()) {
            // The exception's thread is already listed above with the registers of the fault. The
            // reporter's thread has to be skipped because a thread that suspended itself in
            // CaptureOtherThread would never reach its own ResumeThread.
            if (id == event.threadId || id == reporterThread) continue;
            // A thread may end between the snapshot and this call; it is then still listed, with
            // its registers marked as not available.
            report += CaptureOtherThread(id, ThreadRole(id, id == mainThread, id == serviceThread).c_str(), settings);
        }
    }
    report += FormatModules();
    return report;
}

std::string BuildBugReport(const CrashEvent& event, const ExceptionFacts& facts, const ModuleSettingsRecord& settings,
                           DWORD reporterThread) {
    // The + fixes the order of the text but not which of the two is built first. A caller that
    // needs the head saved before the body is begun has to call the two functions itself.
    return BuildBugReportHead(event, facts, settings) + BuildBugReportBody(event, settings, reporterThread);
}

}  // namespace crash
