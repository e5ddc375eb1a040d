// The program's settings as the entry point and the dispatcher see them: the
// shared ones (env/settings.h, which the lower subsystems include) and the
// process exit code and version that only the top knows.
#pragma once
#include "app/version.h"
#include "env/settings.h"

namespace app {

using env::DataFolderName;
using env::ProgramSettings;
using env::ProgramSettingsRecord;
using env::ServiceDescription;
using env::ServiceDisplayName;
using env::ServiceName;

constexpr const char* ProductVersion = ORVEN_VERSION_TEXT;

// The process exit code that the dispatcher leaves: 0, or 1 after a failed
// administrative operation.
extern int ProcessExitCode;

}  // namespace app
