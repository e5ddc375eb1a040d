// Names of the threads the program starts, so that a crash report can say which
// of its threads is which, on every Windows the program runs on.
#pragma once
#include <windows.h>

namespace win {

// Names the calling thread: recorded for crash reports, and given to debuggers
// where the system can (SetThreadDescription, Windows 10 version 1607 and later,
// looked up at run time, which takes the loader's lock). name must last as long
// as the process: a literal.
void NameThisThread(const wchar_t* name) noexcept;

// The name the thread with that id gave itself, or null. Thread ids are reused:
// a name belongs to the thread that gave it (the same id and creation time), not
// to a later thread with its id. Allocates nothing and takes no lock, so that the
// crash reporter may ask while other threads stand still.
const wchar_t* NameOfThread(DWORD threadId) noexcept;

}  // namespace win
