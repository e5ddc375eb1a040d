// Placeholders until service administration lands.
#include "admin/dependencies.h"
#include "admin/install.h"
#include "admin/service_state.h"

namespace admin {
// The four bool operations refuse without doing anything, which RunSwitches turns into exit code
// 1.
bool InstallService(char, bool) { return false; }
bool UninstallService() { return false; }
bool ChangeServiceState(bool) { return false; }
bool RestartService() { return false; }
// No result to return, so RunSwitches carries on as after success.
void AddServiceDependency(const std::string&) {}
void RemoveServiceDependency(const std::string&) {}
void ChangeServiceStartType(const std::string&, char) {}
}  // namespace admin
