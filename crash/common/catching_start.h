// The start of the catching, which the settings unit's initialisation calls: the
// crash reporter is active from the moment the program starts. Declared here, in
// the leaf, so that the settings need not include the catching stage.
#pragma once

namespace crash {

// Installs the filter and the terminate handler and notes the main thread. Runs
// once, before main, from the settings unit's initialisation.
void InstallCrashCatching();

}  // namespace crash
