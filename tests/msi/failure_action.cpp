// A custom action that fails: the package tests put it into a later version's
// package after every other step of its install, for an upgrade that fails after
// the earlier version's removal.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

extern "C" __declspec(dllexport) UINT __stdcall FailOnPurpose(MSIHANDLE) { return ERROR_INSTALL_FAILURE; }
