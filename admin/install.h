// Installing and removing the program's own service entry.
#pragma once

namespace admin {

// Creates the service entry; letter A automatic, M manual, any other disabled.
bool InstallService(char startTypeLetter, bool interactive);
// Stops the service, then deletes its entry.
bool UninstallService();

}  // namespace admin
