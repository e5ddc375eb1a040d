// The words the stages of a crash share: the exception as the catcher hands it
// over, the facts that the decisions, the report and the window need, and how the
// program goes on afterwards.
#pragma once
#include <windows.h>

#include <string>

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

// How the program goes on after an exception.
enum class CrashOutcome {
    ContinueThread,  // the faulting thread ends, the process goes on
    RestartProcess,  // the program is started again, this process ends
    CloseProcess,    // this process ends
};

}  // namespace crash
