#include "env/settings.h"

namespace env {

ProgramSettingsRecord ProgramSettings;

}  // namespace env
