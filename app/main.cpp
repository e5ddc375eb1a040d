// ORVEN Modbus Gateway service host: administration tool with switches, the
// service itself without them.
#include "app/command_line.h"
#include "app/startup.h"

int main() {
    app::RunStartupSequence();
    app::ProcessCommandLine();
    return app::ProcessExitCode;
}
