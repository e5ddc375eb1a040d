// A small service for the administration tests: how it starts and stops is set
// by the words after the program path in its service entry.
//
//   start-ms=N     stays start pending for N milliseconds, then runs (default 0)
//   start=hang     never leaves start pending, moving its checkpoint all the while
//   start=stall    never leaves start pending and never moves its checkpoint
//   start=fail     leaves start pending for stopped (with a service-specific error)
//   stop-ms=N      stays stop pending for N milliseconds after a stop request (default 0)
//   stop=hang      never leaves stop pending, moving its checkpoint all the while
//   stop=stall     never leaves stop pending and never moves its checkpoint
//   stop=refuse    accepts no stop request
//   hint-ms=N      the wait hint of its pending reports (default 2000)
//
// More words may come from a file beside the program named as the program file
// plus ".behaviour", for entries whose command line the test does not write
// (the program's own installation, with the test service copied over it).
//
// Whatever it does, setting the event "Global\OrvenTestServiceQuit-" + its service
// name makes it report stopped and end, so that a test can always clean up.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Behaviour {
    DWORD startMs = 0;
    DWORD stopMs = 0;
    DWORD waitHint = 2000;
    bool startHangs = false;
    bool startStalls = false;
    bool startFails = false;
    bool stopHangs = false;
    bool stopStalls = false;
    bool stopRefused = false;
} behaviour;

SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status = {};
bool stopping = false;  // once set, only stop pending and stopped are reported
CRITICAL_SECTION statusLock;
HANDLE stopRequested = nullptr;  // set by the control handler
HANDLE quitRequested = nullptr;  // set by a test

constexpr DWORD kStepMs = 100;

void Report(DWORD state, DWORD win32ExitCode = NO_ERROR, DWORD specificExitCode = 0, bool stopRequest = false) {
    EnterCriticalSection(&statusLock);
    stopping = stopping || stopRequest;
    if (stopping && state != SERVICE_STOP_PENDING && state != SERVICE_STOPPED) {
        LeaveCriticalSection(&statusLock);
        return;
    }
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    if (status.dwCurrentState != state) status.dwCheckPoint = 0;
    status.dwCurrentState = state;
    status.dwControlsAccepted = behaviour.stopRefused || state == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP;
    status.dwWin32ExitCode = win32ExitCode;
    status.dwServiceSpecificExitCode = specificExitCode;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = pending ? behaviour.waitHint : 0;
    SetServiceStatus(statusHandle, &status);
    LeaveCriticalSection(&statusLock);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            if (behaviour.stopRefused) return ERROR_CALL_NOT_IMPLEMENTED;
            Report(SERVICE_STOP_PENDING, NO_ERROR, 0, true);
            SetEvent(stopRequested);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Stays in the pending state for ms milliseconds (for ever when hang), reporting
// progress unless it stalls; false when a test asked it to quit meanwhile.
bool StayPending(DWORD state, DWORD ms, bool hang, bool stall, HANDLE alsoEndOn) {
    HANDLE events[2] = {quitRequested, alsoEndOn};
    const DWORD count = alsoEndOn ? 2 : 1;
    for (DWORD waited = 0; hang || waited < ms; waited += kStepMs) {
        DWORD got = WaitForMultipleObjects(count, events, FALSE, kStepMs);
        if (got == WAIT_OBJECT_0) return false;
        if (got == WAIT_OBJECT_0 + 1) return true;
        if (!stall) Report(state);
    }
    return true;
}

void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
    std::string name = argc > 0 && argv[0] ? argv[0] : "OrvenModbusGateway";
    statusHandle = RegisterServiceCtrlHandlerExA(name.c_str(), Handler, nullptr);
    if (statusHandle == nullptr) return;
    stopRequested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    quitRequested = CreateEventA(nullptr, TRUE, FALSE, ("Global\\OrvenTestServiceQuit-" + name).c_str());
    // The event lives on while any process holds it: one already there was set for
    // an earlier service of this name whose process is still ending, not for this
    // one. Left set, it made this start report stopped at once, and the service
    // control manager then refused the start.
    if (quitRequested != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) ResetEvent(quitRequested);

    Report(SERVICE_START_PENDING);
    bool quit = !StayPending(SERVICE_START_PENDING, behaviour.startMs, behaviour.startHangs || behaviour.startStalls,
                             behaviour.startStalls, stopRequested);
    if (!quit && WaitForSingleObject(stopRequested, 0) != WAIT_OBJECT_0) {
        if (behaviour.startFails) {
            Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 1);
            return;
        }
        Report(SERVICE_RUNNING);
        HANDLE events[2] = {quitRequested, stopRequested};
        quit = WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0;
    }
    if (!quit) StayPending(SERVICE_STOP_PENDING, behaviour.stopMs, behaviour.stopHangs || behaviour.stopStalls,
                            behaviour.stopStalls, nullptr);
    Report(SERVICE_STOPPED);
}

DWORD NumberAfter(const std::string& word, const char* prefix) {
    return static_cast<DWORD>(std::strtoul(word.c_str() + std::string(prefix).size(), nullptr, 10));
}

void TakeWord(const std::string& word) {
    if (word.rfind("start-ms=", 0) == 0) behaviour.startMs = NumberAfter(word, "start-ms=");
    if (word.rfind("stop-ms=", 0) == 0) behaviour.stopMs = NumberAfter(word, "stop-ms=");
    if (word.rfind("hint-ms=", 0) == 0) behaviour.waitHint = NumberAfter(word, "hint-ms=");
    if (word == "start=hang") behaviour.startHangs = true;
    if (word == "start=stall") behaviour.startStalls = true;
    if (word == "start=fail") behaviour.startFails = true;
    if (word == "stop=hang") behaviour.stopHangs = true;
    if (word == "stop=stall") behaviour.stopStalls = true;
    if (word == "stop=refuse") behaviour.stopRefused = true;
}

void TakeWordsFromFile() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::ifstream file(std::string(path) + ".behaviour");
    std::string word;
    while (file >> word) TakeWord(word);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) TakeWord(argv[i]);
    TakeWordsFromFile();
    InitializeCriticalSection(&statusLock);
    // An own-process service: the dispatcher runs this one entry whatever name
    // the entry was installed under.
    char tableName[] = "OrvenTestService";
    SERVICE_TABLE_ENTRYA table[] = {{tableName, ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
