/*
 * Finds the program's own path and the special folders by asking Windows first and falling back
 * step by step, with an empty string standing for "nothing found" between the steps.
 * GetSpecialFolder drives the chain: it cleans the sub-folder name once, then tries the shell
 * function, the registry and the environment, and finally the program's folder if the caller
 * allows it. The module path is read between SwitchOffFsRedirection and RestoreFsRedirection,
 * which must run as a pair on one thread, because Windows keeps the redirection setting per
 * thread.
 */
#include "env/paths.h"

#include <shlobj.h>

#include <vector>

#include "win/api.h"
#include "win/api_check.h"
#include "win/handle.h"
#include "win/plain_file.h"

namespace env {

namespace {
// Also the size of the shell function's buffer, which must hold at least MAX_PATH characters.
constexpr DWORD kPathChars = MAX_PATH;  // 260
constexpr DWORD kLongestPathChars = 32768;
using SHGetSpecialFolderPathAFn = BOOL(WINAPI*)(HWND, LPSTR, int, BOOL);
ORVEN_SAME_AS_DECLARED(SHGetSpecialFolderPathAFn, ::SHGetSpecialFolderPathA);
using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
ORVEN_SAME_AS_DECLARED(IsWow64ProcessFn, ::IsWow64Process);

}  // namespace

bool IsExistingFile(const std::string& path) { return win::IsPlainFile(path); }

// Looked up at run time; a missing function or a failed call counts as "not under WOW64", so
// redirection is then left alone.
bool IsWow64() {
    HMODULE kernel = ::GetModuleHandleA("kernel32");
    if (kernel == nullptr) return false;
    auto isWow64Process = win::ProcAs<IsWow64ProcessFn>(win::Api.GetProcAddress(kernel, "IsWow64Process"));
    if (isWow64Process == nullptr) return false;
    BOOL wow64 = FALSE;
    return isWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

// Untouched covers a native process, a missing function and a failed call alike.
// RestoreFsRedirection does nothing for it, so a caller can hand back whatever state it got
// without checking.
RedirectionState SwitchOffFsRedirection() {
    if (!IsWow64() || win::Api.Wow64DisableWow64FsRedirection == nullptr) return RedirectionState::Untouched;
    PVOID previous = nullptr;
    if (!win::Api.Wow64DisableWow64FsRedirection(&previous)) return RedirectionState::Untouched;
    return previous == nullptr ? RedirectionState::SwitchedPreviousZero : RedirectionState::SwitchedPreviousNonZero;
}

void RestoreFsRedirection(RedirectionState state) {
    if (state == RedirectionState::Untouched || win::Api.Wow64RevertWow64FsRedirection == nullptr) return;
    PVOID previous = state == RedirectionState::SwitchedPreviousZero
                         ? nullptr
                         : reinterpret_cast<PVOID>(~static_cast<ULONG_PTR>(0));
    win::Api.Wow64RevertWow64FsRedirection(previous);
}

std::string GetModuleFileNameNative(HMODULE module) {
    std::string result;
    RedirectionState state = SwitchOffFsRedirection();
    try {
        // A path of MAX_PATH characters or more comes back cut to the buffer (with
        // the count equal to its size): try again with a larger one, up to the
        // longest path Windows has.
        for (DWORD size = kPathChars;; size *= 2) {
            // Sizes run 260, 520, 1040 and so on up to 33280, the first to reach
            // kLongestPathChars, where the loop ends even if the path was cut. A failed call
            // returns 0, which is below size, so it ends the loop at once with an empty result.
            std::vector<char> buffer(size, '\0');
            DWORD count = win::Api.GetModuleFileNameA(module, buffer.data(), size);
            if (count > 0 && count < size) result.assign(buffer.data(), count);
            if (count < size || size >= kLongestPathChars) break;
        }
    } catch (...) {
        // The buffer or the string may fail to allocate; the thread must not leave with
        // redirection still off.
        RestoreFsRedirection(state);
        throw;
    }
    RestoreFsRedirection(state);
    return result;
}

// When the module path is empty, FolderOfPath turns it into a lone backslash, so this never
// returns an empty string.
std::string GetModuleFolder(HMODULE module) { return FolderOfPath(GetModuleFileNameNative(module)); }

std::string ReadEnvironmentVariable(const std::string& name) {
    DWORD size = ::GetEnvironmentVariableA(name.c_str(), nullptr, 0);
    if (size == 0) return std::string();
    std::vector<char> buffer(size + 1, '\0');
    DWORD got = ::GetEnvironmentVariableA(name.c_str(), buffer.data(), size);
    // The first call counts the terminating zero, the second does not: a value of 4 characters
    // gives size 5, then got 4. A got of size or more means the variable grew between the two
    // calls, and its text is not used.
    if (got == 0 || got >= size) return std::string();
    return std::string(buffer.data());
}

std::string GetShellFolderFromRegistry(int csidl, const std::string& cleanSubFolder) {
    HKEY root;
    const char* valueName;
    if (csidl == CSIDL_APPDATA_VALUE) {
        root = HKEY_CURRENT_USER;
        valueName = "AppData";
    } else if (csidl == CSIDL_COMMON_APPDATA_VALUE) {
        root = HKEY_LOCAL_MACHINE;
        valueName = "Common AppData";
    } else {
        return std::string();
    }
    win::UniqueRegKey key;
    if (::RegOpenKeyExA(root, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                        KEY_READ, key.put()) != ERROR_SUCCESS) {
        return std::string();
    }
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExA(key.get(), valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return std::string();
    }
    // Only string values name a folder; any other type counts as missing, and
    // the next step of the chain is tried. Environment references stay as stored.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();
    // One byte more than the stored data, already zero, because a registry string may lack its
    // terminator.
    std::vector<char> data(size + 1, '\0');
    if (::RegQueryValueExA(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS) {
        return std::string();
    }
    std::string folder(data.data());
    if (folder.empty()) return std::string();
    return WithTrailingBackslash(folder) + cleanSubFolder;
}

std::string GetSpecialFolder(int csidl, const std::string& subFolder, bool fallBackToProgramFolder) {
    std::string result;
    // Backslashes and colons become blanks too, so the sub-folder stays a single level: "A\B"
    // turns into "A B".
    const std::string clean = ReplaceInvalidChars(subFolder, ' ');
    std::vector<char> buffer(kPathChars, '\0');

    win::UniqueLibrary shell(win::Api.LoadLibraryA("shell32.dll"));
    auto getFolderPath = shell ? win::ProcAs<SHGetSpecialFolderPathAFn>(
                                     win::Api.GetProcAddress(shell.get(), "SHGetSpecialFolderPathA"))
                               : nullptr;
    if (getFolderPath != nullptr) {
        // FALSE: the folder is not created when it is missing.
        if (getFolderPath(nullptr, buffer.data(), csidl, FALSE)) {
            buffer.back() = '\0';
            result = WithTrailingBackslash(buffer.data()) + clean;
        } else {
            result = GetShellFolderFromRegistry(csidl, clean);
        }
        // Reached with an empty result when the registry had no usable value, or when csidl is
        // neither of the two it handles.
        if (result.empty()) {
            std::string common = ReadEnvironmentVariable("CommonProgramFiles");
            if (!common.empty()) result = WithTrailingBackslash(common) + clean;
        }
    }
    // Without the shell function, neither the registry nor the environment is asked.
    if (result.empty() && fallBackToProgramFolder) result = GetModuleFolder(nullptr);
    // An empty result must stay empty to signal failure; WithTrailingBackslash would make it "\".
    if (!result.empty()) result = WithTrailingBackslash(result);
    return result;
}

}  // namespace env
