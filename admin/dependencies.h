// Another service's dependency on this one, and another service's start type.
#pragma once
#include <string>

namespace admin {

void AddServiceDependency(const std::string& serviceName);
void RemoveServiceDependency(const std::string& serviceName);
void ChangeServiceStartType(const std::string& serviceName, char startTypeLetter);

}  // namespace admin
