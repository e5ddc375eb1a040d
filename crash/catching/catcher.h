// Catching: the unhandled-exception filter for structured exceptions of every
// thread, the terminate handler for C++ exceptions nothing caught, and what
// happens with each exception afterwards.
#pragma once
#include <windows.h>

#include <string>

#include "crash/common/catching_start.h"
#include "crash/common/crash_event.h"
#include "crash/common/process_facts.h"
#include "crash/sending/upload.h"

namespace crash {

// How long the failing thread gives the reporter to build and save the report,
// which normally takes well under a second. A reporter still at it after this is
// stuck: the exception came while the failing thread, or another one that failed
// meanwhile, held a lock the reporter needs (the loader's lock, which every
// thread takes to start and to end, or the heap's). The process then ends
// instead of hanging with nobody told.
constexpr DWORD ReportSavedWaitMs = 30000;

// How long one save of the report's head or of the whole report may take. A save
// still at it after this waits for a file that someone holds (on Windows any
// local user who can open the bug report file can take an opportunistic lock on
// it and never acknowledge its break): the waiting failing thread cancels the
// reporter's file calls, and the reporter, its save failed, tells the event log
// within the rest of ReportSavedWaitMs.
constexpr DWORD ReportFileWorkMs = 10000;
static_assert(2 * ReportFileWorkMs + 5000 <= ReportSavedWaitMs, "both saves and the notice fit the reporter's time");

// Once the report is saved, how long the reporter may take to decide while no
// window of it answers messages: a little more than the time it gives an upload
// in progress. While its window answers, a person may be reading it, and the
// wait goes on.
constexpr DWORD DecisionWaitMs = SendWaitMs + 5000;

// How long a thread that fails while another exception is being dealt with waits
// for its turn without an answering crash window: the whole of the first one's
// handling, after which that one has long ended the process or gone on.
constexpr DWORD TurnWaitMs = ReportSavedWaitMs + DecisionWaitMs;

// Called with a time bound just before the crash reporter ends the process, so
// that the program's own work in flight (the debug log's waiting lines) can
// finish within it. Set once at start-up; none by default.
using ProcessEndHook = void (*)(DWORD boundMs);
void SetProcessEndHook(ProcessEndHook hook);
// The bound it gets.
constexpr DWORD ProcessEndHookMs = 2000;

// The reporter: a thread started with the catching, which waits for exceptions
// to deal with. It exists beforehand because a thread that fails while it holds
// the loader's lock (in a library's start-up code) keeps every new thread from
// starting. It gets this name for debuggers too.
constexpr const wchar_t* ReporterThreadName = L"crash reporter";

// Called on the reporter's thread when a report could not be saved, or not whole,
// in a process whose crash window nobody can see, before the process ends:
// headSaved tells that the bug report file holds the report's head, text is what
// the head says about the exception (its code and message, address with module
// and offset, thread). Start-up installs one that writes the event log; until
// then nothing is told.
using UnsavedReportNotice = void (*)(bool headSaved, const std::string& text);
void SetUnsavedReportNotice(UnsavedReportNotice notice);

// The top-level filter that the system calls for an exception no frame handled.
LONG WINAPI CrashExceptionFilter(EXCEPTION_POINTERS* pointers);
// The handler std::terminate calls.
[[noreturn]] void CrashTerminateHandler();

// What the crash reporter does once the report is saved.
enum class CrashPlan {
    WindowWithCountdown,     // window; its automatic action continues after AutoDelay
    WindowWithoutCountdown,  // window; it waits for a button
    EndProcess,              // no window can be seen: end
};

// The decision table. The window's only automatic action is "continue", and only
// for an exception that can be continued. Where no window can be seen (a service
// without an interactive window station), nothing is continued and nothing waits:
// a thread ended in the middle of its work leaves its locks held (the debug
// log's, the service status's), so the next log line or status report would
// block for ever and the service could no longer be stopped; and waiting for a
// button would leave the process hanging, out of reach of the service control
// manager's recovery. Such a process ends once the report is saved.
CrashPlan PlanFor(bool continuable, bool autoContinue, bool windowCanBeSeen);

}  // namespace crash
