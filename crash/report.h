// What a bug report says: the exception, the program, every thread with its
// registers and a stack dump, and the loaded modules.
#pragma once
#include <windows.h>

#include <string>

#include "crash/module_settings.h"

namespace crash {

// The exit code of a thread or process ended by a C++ exception that nothing
// caught: the code abort() leaves.
constexpr DWORD CppExceptionExitCode = 3;

// One exception as the catcher hands it over. The records belong to the thread
// that raised it, which waits until the exception has been dealt with.
struct CrashEvent {
    const EXCEPTION_RECORD* record = nullptr;  // null for a C++ exception
    const CONTEXT* context = nullptr;          // the thread's registers at the exception
    std::string cppType;                       // C++ exception: its type, demangled
    std::string cppWhat;                       // C++ exception: what() when it has one
    DWORD threadId = 0;
    bool mainThread = false;
    bool serviceThread = false;  // the thread that carries the service
};

// The facts about an exception that the decisions and the report need.
struct ExceptionFacts {
    std::string className;    // "access violation", or the C++ type
    std::string message;      // one line for the window and the report
    DWORD code = 0;           // the exception code, or CppExceptionExitCode
    ULONG_PTR address = 0;    // where it was raised (0 for a C++ exception)
    std::string duplicateKey; // equal for an exception that repeats this one
    bool continuable = false;
};

// Whether the program can go on after this exception. Going on means ending the
// thread it happened on: returning into the faulting code would only raise it
// again. That is sound only for a worker thread and an exception that allows it;
// the main thread and the service thread carry the program (the console run, the
// service control dispatcher that the service control manager talks to, the
// supervisor of the application), so an exception there cannot be continued.
bool IsContinuable(bool cppException, DWORD code, DWORD flags, bool carriesProgram);

// A value for one line of the report's head: carriage returns and line feeds
// shown as \r and \n, so that no value can break its line or forge the line
// that starts a report.
std::string OneLine(const std::string& value);
// One "name : value" line of the report's head, both made one line as above.
std::string HeadLine(const std::string& name, const std::string& value);

// "module.exe + 0x1234" for a code address, or "unknown module".
std::string DescribeCodeAddress(ULONG_PTR address);

ExceptionFacts DescribeException(const CrashEvent& event);

// Whether the class is in the comma-separated list (blanks around names ignored).
bool IsClassInList(const std::string& className, const std::wstring& list);

// Reads beforehand what the report's head needs from the loader (the program's
// path, the system's version, the look-up of a mapped file's name), so that the
// head is built without the loader's lock. Runs once, with the catching's set-up.
void PrepareReportFacts();

// The memory manager's name of a mapped file (GetMappedFileNameW), as
// PrepareReportFacts found it; null before that or where the system has none.
using MappedFileNameFn = DWORD(WINAPI*)(HANDLE, LPVOID, LPWSTR, DWORD);
MappedFileNameFn MappedFileNameFunction();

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

// The full file name of a loaded module (null: the program), however long; empty
// when it cannot be read.
std::wstring ModulePath(HMODULE module);

std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

}  // namespace crash
