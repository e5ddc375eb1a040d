// The program file's path (read with WOW64 file-system redirection switched
// off) and special folders with the program's own sub-folder.
#pragma once
#include <windows.h>
#include <string>

namespace env {

constexpr int CSIDL_APPDATA_VALUE = 26;         // CSIDL_APPDATA
constexpr int CSIDL_COMMON_APPDATA_VALUE = 35;  // CSIDL_COMMON_APPDATA

enum class RedirectionState { Untouched, SwitchedPreviousZero, SwitchedPreviousNonZero };

bool IsWow64();
RedirectionState SwitchOffFsRedirection();
void RestoreFsRedirection(RedirectionState state);

// Full path of the module file (0: the program itself), whole however long it
// is; empty when the system call fails.
std::string GetModuleFileNameNative(HMODULE module = nullptr);
// The folder of that path, ending in a backslash.
std::string GetModuleFolder(HMODULE module = nullptr);

std::string ReadEnvironmentVariable(const std::string& name);
// Every character of " * / : < > ? \ | replaced by replacement; the length stays.
std::string ReplaceInvalidChars(const std::string& text, char replacement);
// The "Shell Folders" value for CSIDL 26 or 35, then the sub-folder; else empty.
std::string GetShellFolderFromRegistry(int csidl, const std::string& cleanSubFolder);
// The special folder with the sub-folder, ending in a backslash. Tries the shell,
// the Explorer "Shell Folders" key, then %CommonProgramFiles%; with fallback, the
// program's folder (without the sub-folder) when all of them give nothing.
std::string GetSpecialFolder(int csidl, const std::string& subFolder, bool fallBackToProgramFolder);

// Appends a backslash unless the text already ends in one.
std::string WithTrailingBackslash(std::string path);
// The folder part of a path, up to and including its last backslash or colon,
// ending in a backslash.
std::string FolderOfPath(const std::string& path);
// True for an existing file; false for a missing path, a folder, and a link or a
// file reached through one (the data folder is one that other users may create).
bool IsExistingFile(const std::string& path);

}  // namespace env
