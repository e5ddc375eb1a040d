// Installing and removing the program's own service entry.
#pragma once
#include <windows.h>

namespace admin {

// The start type for a start-type letter, either case: A automatic, M manual,
// any other letter disabled.
DWORD StartTypeFromLetter(char startTypeLetter);

// Creates the service entry; letter A automatic, M manual, any other disabled.
bool InstallService(char startTypeLetter, bool interactive);
// Stops the service, then deletes its entry.
bool UninstallService();

}  // namespace admin
