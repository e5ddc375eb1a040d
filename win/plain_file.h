// Files in a folder that other users may create: the service writes there as
// LocalSystem, so a link planted as the folder or in place of a file would make it
// write, truncate or delete a file of someone else's choosing. These calls open a
// file only when it is the plain file at the path asked for: the folder is opened
// and checked once, the file is opened relative to that folder handle (no part of
// the path is looked up again), checked on its own handle, and all later use goes
// through that same handle.
#pragma once
#include <windows.h>

#include <string>

#include "win/handle.h"

namespace win {

// The error a refused open leaves: the path is a link, is reached through one,
// or names a file that has a second name elsewhere.
constexpr DWORD ERROR_NOT_PLAIN_FILE = ERROR_CANT_ACCESS_FILE;

// Why a file or its folder was refused.
enum class PlainFileRefusal {
    Link,           // a reparse point (a symbolic link, a junction, a mount point)
    SecondName,     // a file with more than one name (a hard link)
    OtherRealPath,  // the object opened is not at the path asked for
};

// Called on every refusal (on the thread that asked) with the file's full path.
// The program installs one at start-up; win/ itself reports nowhere.
using PlainFileRefusalReporter = void (*)(const std::wstring& fullPath, PlainFileRefusal reason);
void SetPlainFileRefusalReporter(PlainFileRefusalReporter reporter);

// Opens path with CreateFile's access and share mode when it is a plain file of
// a plain folder: neither is a reparse point, the file has one name only, and
// the final paths of both are the ones asked for (the folder checked again once
// the file is open, for a mount point set on it meanwhile). disposition is
// OPEN_EXISTING, or OPEN_ALWAYS: create when absent, never truncate; a file this
// call created in the wrong place is deleted again through its own handle.
UniqueKernelHandle OpenPlainFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition);
UniqueKernelHandle OpenPlainFile(const std::string& ansiPath, DWORD access, DWORD share, DWORD disposition);

// True when path names an existing plain file as above; false for a missing
// path, a folder, and a link or a file reached through one.
bool IsPlainFile(const std::string& ansiPath);

// Puts content in the place of the plain file at path in one step: it is written
// to a new file made beside it (in the folder, opened and checked as above) and
// renamed over path relative to that same folder handle. current, the caller's
// handle of the file, is closed just before the rename (Windows replaces no file
// that is open). False when any step fails: the file at path is then as it was
// and the new file is gone; current is closed only when the rename was tried.
bool ReplacePlainFile(const std::wstring& path, UniqueKernelHandle& current, const std::string& content);

// Deletes the open file when its last handle closes; the handle needs DELETE access.
bool DeleteOpenFile(HANDLE file);

}  // namespace win
