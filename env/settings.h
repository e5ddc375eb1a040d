// The program's constants and the process-wide settings that start-up fixes.
// A leaf header: every subsystem may read the settings; only start-up (and /L)
// writes them.
#pragma once
#include <string>

namespace env {

constexpr const char* ServiceName = "OrvenModbusGateway";
constexpr const char* ServiceDisplayName = "ORVEN Modbus Gateway service";
constexpr const char* ServiceDescription = "Converts MODBUS RTU to MODBUS TCP or vice versa in real-time";
constexpr const char* DataFolderName = "ORVEN Modbus Gateway";

// Written on the main thread during start-up, before any other thread exists,
// and read afterwards without locks. Only LogEnabled may change later, by /L,
// which also happens before any service thread exists.
struct ProgramSettingsRecord {
    std::string ServiceDependencies;  // always empty: installation passes an empty list
    std::string ExeFileName;          // program file name without folder
    std::string ExeFolder;            // program folder, ending in a backslash
    std::string DataFolder;           // data folder, ending in a backslash
    std::string DebugLogPath;         // DataFolder + ExeFileName with extension ".debug"
    bool LogEnabled = false;
    std::string UserModeAppFileName;  // ExeFileName less its last seven characters, + ".exe"
};

extern ProgramSettingsRecord ProgramSettings;

}  // namespace env
