// Every member of the function table has the type of the system's own declaration
// of the function it stands for. Members that start out null (entry points looked
// up at run time) are not checked by their initialiser, the others only as far as
// a conversion goes; a new member adds its line here.
#include "win/api_check.h"

#include "win/api.h"

#define ORVEN_TABLE_ENTRY_AS_DECLARED(member, function) \
    ORVEN_SAME_AS_DECLARED(decltype(win::ApiTable::member), function)
#define ORVEN_TABLE_ENTRY(function) ORVEN_TABLE_ENTRY_AS_DECLARED(function, ::function)

ORVEN_TABLE_ENTRY(GetProcAddress);
ORVEN_TABLE_ENTRY(LoadLibraryA);
ORVEN_TABLE_ENTRY(Wow64DisableWow64FsRedirection);
ORVEN_TABLE_ENTRY(Wow64RevertWow64FsRedirection);
ORVEN_TABLE_ENTRY(RegCreateKeyExA);
ORVEN_TABLE_ENTRY(RegSetValueExA);
ORVEN_TABLE_ENTRY(RegisterEventSourceA);
ORVEN_TABLE_ENTRY(ReportEventA);
ORVEN_TABLE_ENTRY(DeregisterEventSource);
ORVEN_TABLE_ENTRY(StartServiceCtrlDispatcherA);
ORVEN_TABLE_ENTRY(QueryServiceConfigA);
ORVEN_TABLE_ENTRY(ChangeServiceConfigA);
ORVEN_TABLE_ENTRY(QueryServiceStatus);
ORVEN_TABLE_ENTRY(GetTickCount);
ORVEN_TABLE_ENTRY(RegisterServiceCtrlHandlerA);
ORVEN_TABLE_ENTRY(SetServiceStatus);
ORVEN_TABLE_ENTRY(CreateEventA);
ORVEN_TABLE_ENTRY(ExitProcess);
ORVEN_TABLE_ENTRY(GetExitCodeProcess);
ORVEN_TABLE_ENTRY(TerminateProcess);
ORVEN_TABLE_ENTRY_AS_DECLARED(CloseProcessHandle, ::CloseHandle);
ORVEN_TABLE_ENTRY(CreateJobObjectA);
ORVEN_TABLE_ENTRY(SetInformationJobObject);
ORVEN_TABLE_ENTRY(AssignProcessToJobObject);
ORVEN_TABLE_ENTRY(GetModuleFileNameA);
ORVEN_TABLE_ENTRY(GetFileInformationByHandle);
ORVEN_TABLE_ENTRY(CreateFileW);
ORVEN_TABLE_ENTRY(NtCreateFile);
ORVEN_TABLE_ENTRY(NtSetInformationFile);
ORVEN_TABLE_ENTRY(CreateMutexExA);
ORVEN_TABLE_ENTRY(GetSecurityInfo);
ORVEN_TABLE_ENTRY(WriteFile);
ORVEN_TABLE_ENTRY(ReadFile);
ORVEN_TABLE_ENTRY(CancelSynchronousIo);
ORVEN_TABLE_ENTRY(PostMessageW);
ORVEN_TABLE_ENTRY(BitBlt);
ORVEN_TABLE_ENTRY(getaddrinfo);

// A member added to the table fails here until its line above is written and it
// is counted.
static_assert(sizeof(win::ApiTable) == 37 * sizeof(void*), "check the new member's type above and count it here");
