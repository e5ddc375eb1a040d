// ORVEN Modbus Gateway service host: administration tool with switches, the
// service itself without them.
#include "app/command_line.h"
#include "app/startup.h"
#include "diag/debug_log.h"

int main() {
    app::RunStartupSequence();
    app::ProcessCommandLine();
    // The log's writer gets a bounded moment for the lines still waiting.
    diag::FlushDebugLog(diag::DebugLogFlushMs);
    return app::ProcessExitCode;
}
