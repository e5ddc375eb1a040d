// What a bug report says: the exception, the program, every thread with its
// registers and a stack dump, and the loaded modules.
#pragma once
#include <windows.h>

#include <string>

#include "crash/common/crash_event.h"
#include "crash/common/module_settings.h"
#include "crash/common/text.h"

namespace crash {

// Whether the program can go on after this exception. Going on means ending the
// thread it happened on: returning into the faulting code would only raise it
// again. That is sound only for a worker thread and an exception that allows it;
// the main thread and the service thread carry the program (the console run, the
// service control dispatcher that the service control manager talks to, the
// supervisor of the application), so an exception there cannot be continued.
bool IsContinuable(bool cppException, DWORD code, DWORD flags, bool carriesProgram);

// "module.exe + 0x1234" for a code address, or "unknown module".
std::string DescribeCodeAddress(ULONG_PTR address);

ExceptionFacts DescribeException(const CrashEvent& event);

// Reads beforehand what the report's head needs from the loader (the program's
// path, the system's version, the look-up of a mapped file's name), so that the
// head is built without the loader's lock. Runs once, with the catching's set-up.
void PrepareReportFacts();

// The head's lines about the exception: class, message, code, address with its
// module and offset, thread. Built without the loader's lock.
std::string ExceptionHeadLines(const CrashEvent& event, const ExceptionFacts& facts);

// The same lines, those that identify the place first (code, address, thread):
// for a short text that stands in for an unsaved report.
std::string ExceptionSummaryLines(const CrashEvent& event, const ExceptionFacts& facts);

// The report's head, from its first line to the empty line after the exception's
// lines: built and saved before the rest, without the loader's lock.
std::string BuildBugReportHead(const CrashEvent& event, const ExceptionFacts& facts,
                               const ModuleSettingsRecord& settings);
// The rest: the threads, the exception's first, and the loaded modules (the part
// that needs the loader's lock).
std::string BuildBugReportBody(const CrashEvent& event, const ModuleSettingsRecord& settings, DWORD reporterThread);

// The whole report (head and rest), ending in an empty line. reporterThread is left out of the
// thread list; the exception's thread is listed first with its recorded registers.
std::string BuildBugReport(const CrashEvent& event, const ExceptionFacts& facts, const ModuleSettingsRecord& settings,
                           DWORD reporterThread);

}  // namespace crash
