#include "env/user_shell.h"

namespace env {

bool IsShellRunning() {
    return false;
}

void ListProcessPaths(std::vector<ProcessEntry>& list) {
    list.clear();
}

}  // namespace env
