#include "setup/entry_scm.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "win/handle.h"

namespace setup {

BOOL(WINAPI* EnumDependentServicesCall)(SC_HANDLE, DWORD, LPENUM_SERVICE_STATUSW, DWORD, LPDWORD,
                                        LPDWORD) = ::EnumDependentServicesW;

namespace {
const wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\";
constexpr DWORD kPollMs = 1000;
constexpr DWORD kStopWaitMs = 60000;

// A list of names as the service control manager takes it: each ends in a zero,
// the list in one more.
std::wstring MultiString(const std::vector<std::wstring>& names) {
    std::wstring out;
    for (const std::wstring& name : names) {
        out += name;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

std::vector<std::wstring> SplitMultiString(const wchar_t* list) {
    std::vector<std::wstring> names;
    if (list == nullptr) return names;
    for (const wchar_t* p = list; *p != L'\0'; p += wcslen(p) + 1) names.emplace_back(p);
    return names;
}

// A query that fills a buffer and answers ERROR_INSUFFICIENT_BUFFER with the
// size it needs: called again with that size (a few times, should the entry
// grow meanwhile). 0 on success, else the error.
template <typename Call>
DWORD QueryGrowing(std::vector<BYTE>& buffer, DWORD initial, Call call) {
    buffer.assign(initial, 0);
    DWORD error = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && error == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        DWORD needed = 0;
        if (call(buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) return 0;
        error = ::GetLastError();
        if (error == ERROR_INSUFFICIENT_BUFFER) buffer.assign(needed + 16, 0);
    }
    return error;
}

// QueryServiceConfig2W of one info level. Unsupported: the level is one this
// system's service control manager does not know.
enum class Query { Done, Unsupported, Failed };
Query QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>& buffer, DWORD& error) {
    error = QueryGrowing(buffer, 256, [&](BYTE* data, DWORD size, DWORD* needed) {
        return ::QueryServiceConfig2W(service, level, data, size, needed);
    });
    if (error == 0) return Query::Done;
    return error == ERROR_INVALID_LEVEL || error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED
               ? Query::Unsupported
               : Query::Failed;
}

bool QueryConfig(SC_HANDLE service, std::vector<BYTE>& buffer, std::wstring& problem) {
    const DWORD error = QueryGrowing(buffer, 1024, [&](BYTE* data, DWORD size, DWORD* needed) {
        return ::QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data), size, needed);
    });
    if (error != 0) problem = CallProblem(L"QueryServiceConfigW", error);
    return error == 0;
}

bool ReadOptional(SC_HANDLE service, EntryRecord& r, std::wstring& problem) {
    std::vector<BYTE> b;
    // One info level; false only for a failure other than an unknown level.
    const auto read = [&](DWORD level, const auto& take) {
        DWORD error = 0;
        switch (QueryConfig2(service, level, b, error)) {
            case Query::Done:
                take(b.data());
                return true;
            case Query::Unsupported:
                return true;
            case Query::Failed:
                break;
        }
        problem = CallProblem(L"QueryServiceConfig2W", error) + L" (info level " + std::to_wstring(level) + L")";
        return false;
    };
    return read(SERVICE_CONFIG_DESCRIPTION,
                [&](BYTE* p) {
                    const wchar_t* text = reinterpret_cast<SERVICE_DESCRIPTIONW*>(p)->lpDescription;
                    r.description = std::wstring(text != nullptr ? text : L"");
                }) &&
           read(SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                [&](BYTE* p) {
                    r.delayedAutoStart = reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(p)->fDelayedAutostart != FALSE;
                }) &&
           read(SERVICE_CONFIG_FAILURE_ACTIONS,
                [&](BYTE* p) {
                    const auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(p);
                    FailureActions actions;
                    actions.resetPeriod = f->dwResetPeriod;
                    actions.rebootMessage = f->lpRebootMsg != nullptr ? f->lpRebootMsg : L"";
                    actions.command = f->lpCommand != nullptr ? f->lpCommand : L"";
                    for (DWORD i = 0; f->lpsaActions != nullptr && i < f->cActions; ++i) {
                        actions.actions.push_back(
                            {static_cast<uint32_t>(f->lpsaActions[i].Type), f->lpsaActions[i].Delay});
                    }
                    r.failureActions = actions;
                }) &&
           read(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                [&](BYTE* p) {
                    r.failureActionsOnNonCrashFailures =
                        reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(p)->fFailureActionsOnNonCrashFailures != FALSE;
                }) &&
           read(SERVICE_CONFIG_SERVICE_SID_INFO,
                [&](BYTE* p) { r.sidType = reinterpret_cast<SERVICE_SID_INFO*>(p)->dwServiceSidType; }) &&
           read(SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO,
                [&](BYTE* p) {
                    r.requiredPrivileges = SplitMultiString(
                        reinterpret_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(p)->pmszRequiredPrivileges);
                }) &&
           read(SERVICE_CONFIG_PRESHUTDOWN_INFO, [&](BYTE* p) {
               r.preshutdownTimeout = reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(p)->dwPreshutdownTimeout;
           });
}

bool ReadSecurity(SC_HANDLE service, EntryRecord& r, std::wstring& problem) {
    std::vector<BYTE> b;
    const DWORD error = QueryGrowing(b, 512, [&](BYTE* data, DWORD size, DWORD* needed) {
        return ::QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, data, size, needed);
    });
    if (error != 0) {
        problem = CallProblem(L"QueryServiceObjectSecurity", error);
        return false;
    }
    const DWORD length = ::GetSecurityDescriptorLength(b.data());
    r.securityDescriptor.assign(b.begin(), b.begin() + (length <= b.size() ? length : b.size()));
    return true;
}

// EnumDependentServicesW lists every service that depends on this one, directly
// or not, in the reverse of their start order: the order to stop them in.
bool RunningDependants(SC_HANDLE service, std::vector<std::wstring>& names, std::wstring& problem) {
    names.clear();
    DWORD needed = 0, count = 0;
    if (EnumDependentServicesCall(service, SERVICE_ACTIVE, nullptr, 0, &needed, &count)) return true;
    DWORD error = ::GetLastError();
    if (error == ERROR_MORE_DATA) {
        std::vector<BYTE> b(needed + 16);
        auto* list = reinterpret_cast<ENUM_SERVICE_STATUSW*>(b.data());
        if (EnumDependentServicesCall(service, SERVICE_ACTIVE, list, static_cast<DWORD>(b.size()), &needed, &count)) {
            for (DWORD i = 0; i < count; ++i) names.emplace_back(list[i].lpServiceName);
            return true;
        }
        error = ::GetLastError();
    }
    problem = CallProblem(L"EnumDependentServicesW", error);
    return false;
}

// The values and subkeys under key (path below the entry's key), depth first;
// at the top, what the service control manager owns is left out.
bool ReadRegistry(HKEY key, const std::wstring& path, std::vector<RegistryItem>& items, std::wstring& problem) {
    DWORD subkeys = 0, maxSubkey = 0, values = 0, maxName = 0, maxData = 0;
    LONG e = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxName,
                                &maxData, nullptr, nullptr);
    if (e != ERROR_SUCCESS) {
        problem = CallProblem(L"RegQueryInfoKeyW", static_cast<DWORD>(e));
        return false;
    }
    if (!path.empty() && values == 0) {
        RegistryItem item;
        item.key = path;
        item.keyOnly = true;
        items.push_back(item);
    }
    for (DWORD i = 0; i < values; ++i) {
        std::vector<wchar_t> name(maxName + 2);
        std::vector<BYTE> data(maxData + 2);
        DWORD nameLength = static_cast<DWORD>(name.size()), dataLength = static_cast<DWORD>(data.size()), type = 0;
        e = ::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
        if (e != ERROR_SUCCESS) {
            problem = CallProblem(L"RegEnumValueW", static_cast<DWORD>(e));
            return false;
        }
        RegistryItem item;
        item.key = path;
        item.name.assign(name.data(), nameLength);
        if (path.empty() && IsManagerValue(item.name)) continue;
        item.type = type;
        item.data.assign(data.begin(), data.begin() + dataLength);
        items.push_back(item);
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        std::vector<wchar_t> name(maxSubkey + 2);
        DWORD nameLength = static_cast<DWORD>(name.size());
        e = ::RegEnumKeyExW(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (e != ERROR_SUCCESS) {
            problem = CallProblem(L"RegEnumKeyExW", static_cast<DWORD>(e));
            return false;
        }
        const std::wstring subkey(name.data(), nameLength);
        if (path.empty() && IsManagerSubkey(subkey)) continue;
        win::UniqueRegKey child;
        e = ::RegOpenKeyExW(key, subkey.c_str(), 0, KEY_READ, child.put());
        if (e != ERROR_SUCCESS) {
            problem = CallProblem(L"RegOpenKeyExW", static_cast<DWORD>(e));
            return false;
        }
        if (!ReadRegistry(child.get(), path.empty() ? subkey : path + L"\\" + subkey, items, problem)) return false;
    }
    return true;
}

bool WriteRegistry(const std::wstring& name, const std::vector<RegistryItem>& items, std::wstring& problem) {
    bool ok = true;
    for (const RegistryItem& item : items) {
        win::UniqueRegKey key;
        const std::wstring path = kServicesKey + name + (item.key.empty() ? L"" : L"\\" + item.key);
        LONG e = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                                   nullptr);
        if (e == ERROR_SUCCESS && !item.keyOnly) {
            e = ::RegSetValueExW(key.get(), item.name.c_str(), 0, item.type,
                                 item.data.empty() ? nullptr : item.data.data(), static_cast<DWORD>(item.data.size()));
        }
        if (e != ERROR_SUCCESS) {
            if (ok) problem = CallProblem(L"registry write", static_cast<DWORD>(e));
            ok = false;
        }
    }
    return ok;
}

// SC_ACTION_REBOOT among the recovery actions: ChangeServiceConfig2 wants the
// caller to hold SE_SHUTDOWN_NAME enabled. Enabled for the call, then put back.
class ShutdownPrivilege {
public:
    ShutdownPrivilege() {
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token_.put())) return;
        TOKEN_PRIVILEGES wanted = {};
        wanted.PrivilegeCount = 1;
        wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &wanted.Privileges[0].Luid)) return;
        DWORD size = sizeof previous_;
        adjusted_ = ::AdjustTokenPrivileges(token_.get(), FALSE, &wanted, sizeof previous_, &previous_, &size) != FALSE;
    }
    ~ShutdownPrivilege() {
        if (adjusted_) ::AdjustTokenPrivileges(token_.get(), FALSE, &previous_, 0, nullptr, nullptr);
    }
    ShutdownPrivilege(const ShutdownPrivilege&) = delete;
    ShutdownPrivilege& operator=(const ShutdownPrivilege&) = delete;

private:
    win::UniqueKernelHandle token_;
    TOKEN_PRIVILEGES previous_ = {};
    bool adjusted_ = false;
};

bool HasReboot(const FailureActions& f) {
    for (const FailureAction& a : f.actions) {
        if (a.type == SC_ACTION_REBOOT) return true;
    }
    return false;
}

// One failed step of an apply: the first problem is kept, the rest go on.
struct Steps {
    bool ok = true;
    std::wstring first;
    void Fail(const std::wstring& problem) {
        if (ok) first = problem;
        ok = false;
    }
    void Call(BOOL result, const wchar_t* call) {
        if (!result) Fail(CallProblem(call, ::GetLastError()));
    }
};

void ApplyOptional(SC_HANDLE service, const EntryRecord& r, Steps& steps) {
    if (r.description) {
        std::wstring text = *r.description;
        SERVICE_DESCRIPTIONW d = {&text[0]};
        steps.Call(::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &d), L"ChangeServiceConfig2W(description)");
    }
    if (r.delayedAutoStart) {
        SERVICE_DELAYED_AUTO_START_INFO d = {*r.delayedAutoStart ? TRUE : FALSE};
        steps.Call(::ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &d),
                   L"ChangeServiceConfig2W(delayed start)");
    }
    if (r.failureActions) {
        const FailureActions& f = *r.failureActions;
        std::vector<SC_ACTION> actions;
        for (const FailureAction& a : f.actions) actions.push_back({static_cast<SC_ACTION_TYPE>(a.type), a.delay});
        SC_ACTION none = {SC_ACTION_NONE, 0};
        std::wstring message = f.rebootMessage, command = f.command;
        // An empty message or command deletes it; no actions (with a non-null
        // array) delete the actions and the reset period.
        SERVICE_FAILURE_ACTIONSW info = {f.resetPeriod, &message[0], &command[0], static_cast<DWORD>(actions.size()),
                                         actions.empty() ? &none : actions.data()};
        // A reboot action needs the shutdown privilege (ChangeServiceConfig2).
        std::optional<ShutdownPrivilege> privilege;
        if (HasReboot(f)) privilege.emplace();
        steps.Call(::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &info),
                   L"ChangeServiceConfig2W(recovery)");
    }
    if (r.failureActionsOnNonCrashFailures) {
        SERVICE_FAILURE_ACTIONS_FLAG flag = {*r.failureActionsOnNonCrashFailures ? TRUE : FALSE};
        steps.Call(::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag),
                   L"ChangeServiceConfig2W(recovery on non-crash failures)");
    }
    if (r.sidType) {
        SERVICE_SID_INFO sid = {*r.sidType};
        steps.Call(::ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid),
                   L"ChangeServiceConfig2W(service SID type)");
    }
    if (r.requiredPrivileges) {
        std::wstring list = MultiString(*r.requiredPrivileges);
        SERVICE_REQUIRED_PRIVILEGES_INFOW privileges = {&list[0]};
        steps.Call(::ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &privileges),
                   L"ChangeServiceConfig2W(required privileges)");
    }
    if (r.preshutdownTimeout) {
        SERVICE_PRESHUTDOWN_INFO preshutdown = {*r.preshutdownTimeout};
        steps.Call(::ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown),
                   L"ChangeServiceConfig2W(pre-shutdown time-out)");
    }
}

// The state the service is in, or 0 when it cannot be read.
DWORD CurrentState(SC_HANDLE service, SERVICE_STATUS& status) {
    return ::QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// Waits while the service is in state pending: each report must move its
// checkpoint within its wait hint, and the whole wait ends after maxWaitMs.
DWORD WaitWhilePending(SC_HANDLE service, DWORD pending, DWORD maxWaitMs) {
    SERVICE_STATUS status = {};
    DWORD state = CurrentState(service, status);
    const DWORD begun = ::GetTickCount();
    DWORD lastMove = begun, checkPoint = status.dwCheckPoint;
    while (state == pending && ::GetTickCount() - begun < maxWaitMs) {
        DWORD pause = status.dwWaitHint / 10;
        pause = pause < kPollMs ? kPollMs : (pause > 10 * kPollMs ? 10 * kPollMs : pause);
        ::Sleep(pause);
        state = CurrentState(service, status);
        const DWORD now = ::GetTickCount();
        if (status.dwCheckPoint != checkPoint) {
            checkPoint = status.dwCheckPoint;
            lastMove = now;
        } else if (now - lastMove > status.dwWaitHint + kPollMs) {
            break;
        }
    }
    return state;
}

win::UniqueServiceHandle OpenManager(DWORD access, std::wstring& problem) {
    win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) problem = CallProblem(L"OpenSCManagerW", ::GetLastError());
    return manager;
}

std::wstring StateText(DWORD state) { return L"state " + std::to_wstring(state); }

bool StopOne(SC_HANDLE manager, const std::wstring& name, DWORD maxWaitMs, std::wstring& problem) {
    win::UniqueServiceHandle service(::OpenServiceW(manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) return true;
        problem = CallProblem(L"OpenServiceW", error) + L" (" + name + L")";
        return false;
    }
    SERVICE_STATUS status = {};
    if (CurrentState(service.get(), status) == SERVICE_STOPPED) return true;
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_SERVICE_NOT_ACTIVE) {
            problem = CallProblem(L"ControlService(stop)", error) + L" (" + name + L")";
            return false;
        }
    }
    const DWORD state = WaitWhilePending(service.get(), SERVICE_STOP_PENDING, maxWaitMs);
    if (state != SERVICE_STOPPED) {
        problem = name + L" did not stop: " + StateText(state);
        return false;
    }
    return true;
}
}  // namespace

std::wstring CallProblem(const wchar_t* call, DWORD error) {
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
        reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    win::UniqueLocalMemory owned(message);
    std::wstring text(message != nullptr ? message : L"", length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.' || text.back() == L' ')) {
        text.pop_back();
    }
    return std::wstring(call) + L" failed: error " + std::to_wstring(error) + (text.empty() ? L"" : L" (" + text + L")");
}

bool ReadEntry(EntryRecord& r, std::wstring& problem) {
    const std::wstring name = r.name;
    r = EntryRecord();
    r.name = name;
    win::UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT, problem);
    if (!manager) return false;
    win::UniqueServiceHandle service(::OpenServiceW(
        manager.get(), name.c_str(),
        SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL));
    if (!service) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) return true;
        problem = CallProblem(L"OpenServiceW", error);
        return false;
    }
    r.exists = true;
    std::vector<BYTE> b;
    if (!QueryConfig(service.get(), b, problem)) return false;
    const auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b.data());
    r.serviceType = c->dwServiceType;
    r.startType = c->dwStartType;
    r.errorControl = c->dwErrorControl;
    r.imagePath = c->lpBinaryPathName != nullptr ? c->lpBinaryPathName : L"";
    r.loadOrderGroup = c->lpLoadOrderGroup != nullptr ? c->lpLoadOrderGroup : L"";
    r.dependencies = SplitMultiString(c->lpDependencies);
    r.account = c->lpServiceStartName != nullptr ? c->lpServiceStartName : L"";
    r.displayName = c->lpDisplayName != nullptr ? c->lpDisplayName : L"";
    if (!ReadOptional(service.get(), r, problem)) return false;
    if (!ReadSecurity(service.get(), r, problem)) return false;
    SERVICE_STATUS status = {};
    if (!::QueryServiceStatus(service.get(), &status)) {
        problem = CallProblem(L"QueryServiceStatus", ::GetLastError());
        return false;
    }
    r.currentState = status.dwCurrentState;
    if (!RunningDependants(service.get(), r.runningDependants, problem)) return false;
    win::UniqueRegKey key;
    const LONG e = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServicesKey + name).c_str(), 0, KEY_READ, key.put());
    if (e != ERROR_SUCCESS) {
        problem = CallProblem(L"RegOpenKeyExW", static_cast<DWORD>(e));
        return false;
    }
    return ReadRegistry(key.get(), L"", r.registry, problem);
}

bool ApplyRecord(const EntryRecord& r, std::wstring& problem) {
    win::UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT, problem);
    if (!manager) return false;
    // SERVICE_START: recovery actions that restart the service need it on the handle.
    win::UniqueServiceHandle service(::OpenServiceW(manager.get(), r.name.c_str(),
                                                    SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START |
                                                        WRITE_DAC | READ_CONTROL));
    if (!service) {
        problem = CallProblem(L"OpenServiceW", ::GetLastError());
        return false;
    }
    Steps steps;
    const std::wstring dependencies = MultiString(r.dependencies);
    // The account only where no password goes with it: the password of a user's
    // account is kept by the service control manager and cannot be read back, so
    // it is never written either (the entry keeps the one it has).
    const bool account = !r.account.empty() && !AccountNeedsPassword(r.account);
    steps.Call(::ChangeServiceConfigW(service.get(), r.serviceType, r.startType, r.errorControl, r.imagePath.c_str(),
                                      r.loadOrderGroup.c_str(), nullptr, dependencies.c_str(),
                                      account ? r.account.c_str() : nullptr, account ? L"" : nullptr,
                                      r.displayName.c_str()),
               L"ChangeServiceConfigW");
    ApplyOptional(service.get(), r, steps);
    std::wstring registryProblem;
    if (!WriteRegistry(r.name, r.registry, registryProblem)) steps.Fail(registryProblem);
    // The access list last: one that locks the installer out must not keep the
    // other settings from being put back.
    if (!r.securityDescriptor.empty()) {
        std::vector<unsigned char> sd = r.securityDescriptor;
        steps.Call(::SetServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, sd.data()),
                   L"SetServiceObjectSecurity");
    }
    if (!steps.ok) problem = steps.first;
    return steps.ok;
}

bool CreateFromRecord(const EntryRecord& r, std::wstring& problem) {
    win::UniqueServiceHandle manager = OpenManager(SC_MANAGER_CREATE_SERVICE, problem);
    if (!manager) return false;
    const std::wstring dependencies = MultiString(r.dependencies);
    // A user's account is created without its password (it cannot be read): the
    // service then fails to log on until an administrator sets it again, rather
    // than running with other rights than were given to it.
    win::UniqueServiceHandle service(::CreateServiceW(
        manager.get(), r.name.c_str(), r.displayName.c_str(), SERVICE_QUERY_STATUS, r.serviceType, r.startType,
        r.errorControl, r.imagePath.c_str(), r.loadOrderGroup.empty() ? nullptr : r.loadOrderGroup.c_str(), nullptr,
        dependencies.c_str(), r.account.empty() ? nullptr : r.account.c_str(), L""));
    if (!service) {
        problem = CallProblem(L"CreateServiceW", ::GetLastError());
        return false;
    }
    service.reset();
    return ApplyRecord(r, problem);
}

bool ConfigureOwned(const OwnedSettings& o, std::wstring& problem) {
    win::UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT, problem);
    if (!manager) return false;
    win::UniqueServiceHandle service(::OpenServiceW(manager.get(), o.name.c_str(), SERVICE_CHANGE_CONFIG));
    if (!service) {
        problem = CallProblem(L"OpenServiceW", ::GetLastError());
        return false;
    }
    if (!::ChangeServiceConfigW(service.get(), o.serviceType, o.startType, o.errorControl, o.imagePath.c_str(), nullptr,
                                nullptr, nullptr, nullptr, nullptr, o.displayName.c_str())) {
        problem = CallProblem(L"ChangeServiceConfigW", ::GetLastError());
        return false;
    }
    std::wstring text = o.description;
    SERVICE_DESCRIPTIONW d = {&text[0]};
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &d)) {
        problem = CallProblem(L"ChangeServiceConfig2W(description)", ::GetLastError());
        return false;
    }
    return true;
}

bool AwaitEntryGone(const std::wstring& name, DWORD timeoutMs, std::wstring& problem) {
    win::UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT, problem);
    if (!manager) return false;
    const DWORD begun = ::GetTickCount();
    for (;;) {
        // Each look closes its handle at once: an open handle is what keeps a
        // deleted entry in the database.
        {
            win::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
            if (!service && ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
        }
        if (::GetTickCount() - begun >= timeoutMs) break;
        ::Sleep(kPollMs);
    }
    problem = L"the entry " + name + L" is still there after " + std::to_wstring(timeoutMs / 1000) +
              L" s: it is marked for deletion and a program holds it open (the Services console, a monitoring tool)";
    return false;
}

bool EntryPresence(const std::wstring& name, Presence& presence, std::wstring& problem) {
    win::UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT, problem);
    if (!manager) return false;
    win::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_CHANGE_CONFIG));
    if (!service) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_SERVICE_DOES_NOT_EXIST) {
            problem = CallProblem(L"OpenServiceW", error);
            return false;
        }
        presence = Presence::Missing;
        return true;
    }
    // A change of nothing: it fails only where the entry is marked.
    if (::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr)) {
        presence = Presence::Present;
        return true;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_SERVICE_MARKED_FOR_DELETE) {
        problem = CallProblem(L"ChangeServiceConfigW", error);
        return false;
    }
    presence = Presence::Marked;
    return true;
}

bool EnsureEntry(const EntryRecord& record, DWORD goneWaitMs, bool& made, std::wstring& problem) {
    made = false;
    Presence presence = Presence::Missing;
    if (!EntryPresence(record.name, presence, problem)) return false;
    if (presence == Presence::Present) return true;
    if (presence == Presence::Marked && !AwaitEntryGone(record.name, goneWaitMs, problem)) return false;
    if (!CreateFromRecord(record, problem)) return false;
    made = true;
    return true;
}

bool StartAndWait(const std::wstring& name, DWORD maxWaitMs, std::wstring& problem) {
    win::UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT, problem);
    if (!manager) return false;
    win::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service) {
        problem = CallProblem(L"OpenServiceW", ::GetLastError()) + L" (" + name + L")";
        return false;
    }
    SERVICE_STATUS status = {};
    DWORD state = CurrentState(service.get(), status);
    if (state == SERVICE_RUNNING) return true;
    if (state == SERVICE_STOP_PENDING) state = WaitWhilePending(service.get(), SERVICE_STOP_PENDING, maxWaitMs);
    if (state != SERVICE_START_PENDING && !::StartServiceW(service.get(), 0, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_SERVICE_ALREADY_RUNNING) {
            problem = CallProblem(L"StartServiceW", error) + L" (" + name + L")";
            return false;
        }
    }
    state = WaitWhilePending(service.get(), SERVICE_START_PENDING, maxWaitMs);
    if (state != SERVICE_RUNNING) {
        problem = name + L" did not start: " + StateText(state);
        return false;
    }
    return true;
}

bool StopAndWait(const std::wstring& name, DWORD maxWaitMs, std::wstring& problem) {
    win::UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT, problem);
    if (!manager) return false;
    std::vector<std::wstring> dependants;
    {
        win::UniqueServiceHandle service(
            ::OpenServiceW(manager.get(), name.c_str(), SERVICE_ENUMERATE_DEPENDENTS | SERVICE_QUERY_STATUS));
        if (!service) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_SERVICE_DOES_NOT_EXIST) return true;
            problem = CallProblem(L"OpenServiceW", error);
            return false;
        }
        if (!RunningDependants(service.get(), dependants, problem)) return false;
    }
    // A service with running dependants refuses to stop (1051): they go first.
    for (const std::wstring& dependant : dependants) {
        if (!StopOne(manager.get(), dependant, maxWaitMs, problem)) return false;
    }
    return StopOne(manager.get(), name, maxWaitMs, problem);
}

bool DeleteEntry(const std::wstring& name, std::wstring& problem) {
    // A running service would keep a deleted entry marked until it stopped.
    if (!StopAndWait(name, kStopWaitMs, problem)) return false;
    win::UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT, problem);
    if (!manager) return false;
    win::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), DELETE));
    if (!service) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) return true;
        problem = CallProblem(L"OpenServiceW", error);
        return false;
    }
    if (!::DeleteService(service.get())) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_MARKED_FOR_DELETE) return true;
        problem = CallProblem(L"DeleteService", error);
        return false;
    }
    return true;
}

}  // namespace setup
