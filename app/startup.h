// The start-up sequence: fixes ProgramSettings, configures the crash reporter and
// writes the first log lines.
#pragma once
#include <string>

#include "app/settings.h"
#include "win/plain_file.h"

namespace app {

// File name part of a path: the text after its last backslash or colon.
std::string FileNameOf(const std::string& path);
// The name with its extension (from the last dot after the last backslash or
// colon) replaced by extension; a name without a dot gets it appended.
std::string ReplaceExtension(const std::string& name, const std::string& extension);
// The user mode application's file name for the program file name: its last
// seven characters replaced by ".exe" (nothing removed from six or fewer).
std::string UserModeAppFileNameFor(const std::string& exeFileName);
// The bug report file for the program file name in the data folder.
std::string BugReportPathFor(const std::string& dataFolder, const std::string& exeFileName);

// The settings that follow from the program's full path and its data folder,
// with LogEnabled left false (pure: no file-system access). The start-up
// sequence takes its settings from here.
ProgramSettingsRecord ComputeSettings(const std::string& exeFullPath, const std::string& dataFolder);

// Makes a crash report that cannot be saved, where nobody can see the crash
// window, an error entry in the event log with what the report's head says about
// the exception. Part of the start-up sequence (the crash reporter itself knows
// nothing of the event log).
void InstallCrashReportNotice();

// The event-log text for a data file that was refused, naming it and the reason.
std::string RefusedDataFileText(const std::string& path, win::PlainFileRefusal reason);
// Sends that text as a warning the first time in the process that the file is
// refused: a log that stays refused would otherwise give one for every line.
// Installed by the start-up sequence as the refusal reporter of win/plain_file.
void ReportRefusedDataFile(const std::wstring& fullPath, win::PlainFileRefusal reason);

// Runs the whole start-up sequence up to the dispatcher, on the main thread.
void RunStartupSequence();

}  // namespace app
