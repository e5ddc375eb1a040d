#include "env/user_shell.h"

#include <psapi.h>

#include <stdexcept>

#include "env/paths.h"
#include "win/api.h"
#include "win/api_check.h"
#include "win/handle.h"

namespace env {

namespace {

constexpr char kWinlogonKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr DWORD kPathChars = MAX_PATH;  // 260
constexpr DWORD kIdBufferStep = 1024;   // bytes

using EnumProcessesFn = BOOL(WINAPI*)(DWORD*, DWORD, DWORD*);
using EnumProcessModulesFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
using GetModuleFileNameExAFn = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);
using QueryFullProcessImageNameAFn = BOOL(WINAPI*)(HANDLE, DWORD, LPSTR, PDWORD);
// psapi.h names the kernel32 forms (K32...) of the first three: the same types.
ORVEN_SAME_AS_DECLARED(EnumProcessesFn, ::EnumProcesses);
ORVEN_SAME_AS_DECLARED(EnumProcessModulesFn, ::EnumProcessModules);
ORVEN_SAME_AS_DECLARED(GetModuleFileNameExAFn, ::GetModuleFileNameExA);
ORVEN_SAME_AS_DECLARED(QueryFullProcessImageNameAFn, ::QueryFullProcessImageNameA);

// The ways to read a process's executable path that this system offers.
struct PathReaders {
    QueryFullProcessImageNameAFn queryFullName = nullptr;  // Vista and later
    EnumProcessModulesFn enumModules = nullptr;
    GetModuleFileNameExAFn moduleFileName = nullptr;
};

// Limited query rights open every process of another bitness and most other users'
// processes, and the image name it gives is the real path, never a WOW64 view.
std::string PathByImageName(const PathReaders& readers, DWORD id) {
    if (readers.queryFullName == nullptr) return std::string();
    win::UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process) return std::string();
    char buffer[kPathChars];
    DWORD size = kPathChars;
    if (!readers.queryFullName(process.get(), 0, buffer, &size) || size == 0 || size >= kPathChars) {
        return std::string();
    }
    return std::string(buffer, size);
}

// Older systems: the file name of the process's first module, its executable.
// A 32-bit caller cannot read the module list of a 64-bit process this way.
std::string PathByFirstModule(const PathReaders& readers, DWORD id) {
    if (readers.enumModules == nullptr || readers.moduleFileName == nullptr) return std::string();
    win::UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id));
    if (!process) return std::string();
    HMODULE first = nullptr;
    DWORD needed = 0;
    if (!readers.enumModules(process.get(), &first, sizeof first, &needed)) return std::string();
    char buffer[kPathChars];
    DWORD length = readers.moduleFileName(process.get(), first, buffer, kPathChars);
    if (length == 0 || length >= kPathChars) return std::string();
    return std::string(buffer, length);
}

std::runtime_error ListingError(const char* what, DWORD code) {
    return std::runtime_error(std::string(what) + " failed with error " + std::to_string(code));
}

}  // namespace

void ListProcessPaths(std::vector<ProcessEntry>& list) {
    list.clear();
    // psapi is looked up at run time: its functions moved into kernel32 in later
    // systems, and psapi.dll forwards to them there.
    win::UniqueLibrary psapi(win::Api.LoadLibraryA("psapi.dll"));
    if (!psapi) throw ListingError("LoadLibrary(psapi.dll)", ::GetLastError());
    auto enumProcesses = win::ProcAs<EnumProcessesFn>(win::Api.GetProcAddress(psapi.get(), "EnumProcesses"));
    if (enumProcesses == nullptr) throw ListingError("GetProcAddress(EnumProcesses)", ::GetLastError());

    PathReaders readers;
    readers.enumModules =
        win::ProcAs<EnumProcessModulesFn>(win::Api.GetProcAddress(psapi.get(), "EnumProcessModules"));
    readers.moduleFileName =
        win::ProcAs<GetModuleFileNameExAFn>(win::Api.GetProcAddress(psapi.get(), "GetModuleFileNameExA"));
    if (HMODULE kernel = ::GetModuleHandleA("kernel32")) {
        readers.queryFullName = win::ProcAs<QueryFullProcessImageNameAFn>(
            win::Api.GetProcAddress(kernel, "QueryFullProcessImageNameA"));
    }

    // EnumProcesses does not say how many identifiers there are: a buffer filled to
    // the last byte may have been too small, so ask again with a larger one.
    std::vector<DWORD> ids;
    DWORD bytes = 0;
    DWORD capacity = 0;
    do {
        capacity += kIdBufferStep;
        ids.assign(capacity / sizeof(DWORD), 0);
        if (!enumProcesses(ids.data(), capacity, &bytes)) throw ListingError("EnumProcesses", ::GetLastError());
    } while (bytes >= capacity);
    ids.resize(bytes / sizeof(DWORD));

    for (DWORD id : ids) {
        std::string path = PathByImageName(readers, id);
        if (path.empty()) path = PathByFirstModule(readers, id);
        if (!path.empty()) list.push_back({id, path});
    }
}

std::string ReadConfiguredShell() {
    // Winlogon is a native process and reads the native (64-bit) view; a 32-bit
    // program under WOW64 would otherwise get the redirected copy. Only reading is
    // needed, which every user may do.
    win::UniqueRegKey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWinlogonKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
        ERROR_SUCCESS) {
        return std::string();
    }
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (::RegQueryValueExA(key.get(), "Shell", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::string();
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();
    // Room for a terminating zero that the stored data may lack.
    std::vector<char> data(size + 1, '\0');
    DWORD got = size;
    if (::RegQueryValueExA(key.get(), "Shell", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || got > size) {
        return std::string();
    }
    return std::string(data.data());  // up to the first zero
}

std::string ResolveShellPath(const std::string& value) {
    // Winlogon is a native process: search as it does, without the WOW64 view in
    // which a 32-bit program's system folder holds a different explorer.exe.
    RedirectionState state = SwitchOffFsRedirection();
    char buffer[kPathChars];
    LPSTR filePart = nullptr;
    DWORD length = ::SearchPathA(nullptr, value.c_str(), nullptr, kPathChars, buffer, &filePart);
    RestoreFsRedirection(state);
    if (length == 0 || length >= kPathChars) return value;
    return std::string(buffer, length);
}

std::string LowerCaseAnsi(std::string text) {
    if (!text.empty()) ::CharLowerBuffA(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

bool ListHoldsPath(const std::vector<ProcessEntry>& list, const std::string& lowerPath) {
    for (const ProcessEntry& entry : list) {
        if (LowerCaseAnsi(entry.Path) == lowerPath) return true;
    }
    return false;
}

bool IsShellRunning() {
    try {
        std::string shell = ReadConfiguredShell();
        if (shell.empty()) return false;
        shell = LowerCaseAnsi(ResolveShellPath(shell));
        std::vector<ProcessEntry> list;
        try {
            ListProcessPaths(list);
        } catch (const std::exception&) {
            // Whatever was listed before the failure still counts.
        }
        return ListHoldsPath(list, shell);
    } catch (...) {
        return false;
    }
}

}  // namespace env
