// The installer's work on a service entry, against the prefix's service control
// manager: an entry read into a record comes back whole when made again from
// it; the package's own settings change nothing else, and a rollback puts them
// back; a deleted entry held open is waited for and never made anew while it is
// marked; start and stop take the services that depend on it along. Wine's manager keeps no delayed start,
// recovery, SID type or privileges (QueryServiceConfig2 answers 124 for them)
// and only the first dependency: the record then leaves them unset, as it
// would on a system without them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "service_helpers.h"
#include "setup/entry_record.h"
#include "setup/entry_scm.h"
#include "win/handle.h"

namespace {
using setup::EntryRecord;

const wchar_t kEntry[] = L"OrvenKeptEntry";
const char kEntryA[] = "OrvenKeptEntry";
const wchar_t kKey[] = L"SYSTEM\\CurrentControlSet\\Services\\OrvenKeptEntry";

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

void SetValue(const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    win::UniqueRegKey opened;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, opened.put(),
                                nullptr),
              ERROR_SUCCESS);
    if (name != nullptr) {
        ASSERT_EQ(::RegSetValueExW(opened.get(), name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
}

// An entry as an administrator leaves it: another account, manual start, a
// dependency, a pre-shutdown time-out, a note, parameters and an empty subkey
// under its key.
void CreateAdministeredEntry() {
    win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    win::UniqueServiceHandle service(::CreateServiceW(
        manager.get(), kEntry, L"Kept entry", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, L"\"C:\\Kept Entry\\program.exe\"", nullptr, nullptr, L"OrvenKeptDependency\0",
        L"NT AUTHORITY\\LocalService", L""));
    ASSERT_TRUE(service) << ::GetLastError();
    SERVICE_DESCRIPTIONW description = {const_cast<wchar_t*>(L"set by the package")};
    ASSERT_TRUE(::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description));
    SERVICE_PRESHUTDOWN_INFO preshutdown = {123456};
    ASSERT_TRUE(::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown));
    const wchar_t note[] = L"set by an administrator";
    SetValue(kKey, L"OrvenAdministratorNote", REG_SZ, note, sizeof note);
    const DWORD port = 502;
    SetValue(std::wstring(kKey) + L"\\Parameters", L"Port", REG_DWORD, &port, sizeof port);
    SetValue(std::wstring(kKey) + L"\\Parameters\\Empty", nullptr, 0, nullptr, 0);
}

EntryRecord Read(const wchar_t* name = kEntry) {
    EntryRecord r;
    r.name = name;
    std::wstring problem;
    EXPECT_TRUE(setup::ReadEntry(r, problem)) << std::string(problem.begin(), problem.end());
    return r;
}

// The settings without what changes by itself (state, running dependants).
std::wstring Settings(EntryRecord r) {
    r.currentState = 0;
    r.runningDependants.clear();
    return setup::EncodeRecord(r);
}

std::string Text(const std::wstring& text) { return std::string(text.begin(), text.end()); }

const setup::RegistryItem* Item(const EntryRecord& r, const std::wstring& key, const std::wstring& name) {
    for (const setup::RegistryItem& item : r.registry) {
        if (item.key == key && item.name == name) return &item;
    }
    return nullptr;
}

bool RunsUnderWine() { return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

// Wine's manager keeps no dependency lists in memory, so its
// EnumDependentServicesW lists nothing: under Wine the test answers for it with
// what Windows lists, the dependant while it is not stopped.
BOOL WINAPI ListKeptDependant(SC_HANDLE, DWORD, LPENUM_SERVICE_STATUSW buffer, DWORD size, LPDWORD needed,
                              LPDWORD count) {
    static wchar_t name[] = L"OrvenKeptDependant";
    const DWORD state = admintest::ServiceState("OrvenKeptDependant");
    *count = 0;
    *needed = 0;
    if (state == 0 || state == SERVICE_STOPPED) return TRUE;
    *needed = sizeof(ENUM_SERVICE_STATUSW);
    if (buffer == nullptr || size < sizeof(ENUM_SERVICE_STATUSW)) {
        ::SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    buffer[0] = ENUM_SERVICE_STATUSW();
    buffer[0].lpServiceName = name;
    buffer[0].lpDisplayName = name;
    buffer[0].ServiceStatus.dwCurrentState = state;
    *count = 1;
    return TRUE;
}

class EntryScm : public ::testing::Test {
protected:
    void SetUp() override { TearDown(); }
    void TearDown() override {
        for (const char* name : {kEntryA, "OrvenKeptDependant"}) admintest::RemoveServiceEntry(name);
    }
};

TEST_F(EntryScm, ReadsWhatTheEntryHoldsAndMakesItAgainFromTheRecord) {
    EntryRecord missing = Read();
    EXPECT_FALSE(missing.exists);
    CreateAdministeredEntry();
    const EntryRecord r = Read();
    ASSERT_TRUE(r.exists);
    EXPECT_EQ(r.startType, static_cast<uint32_t>(SERVICE_DEMAND_START));
    EXPECT_EQ(r.account, L"NT AUTHORITY\\LocalService");
    EXPECT_EQ(r.imagePath, L"\"C:\\Kept Entry\\program.exe\"");
    EXPECT_EQ(r.displayName, L"Kept entry");
    ASSERT_TRUE(r.description);
    EXPECT_EQ(*r.description, L"set by the package");
    ASSERT_TRUE(r.preshutdownTimeout);
    EXPECT_EQ(*r.preshutdownTimeout, 123456u);
    EXPECT_EQ(r.currentState, static_cast<uint32_t>(SERVICE_STOPPED));
    // The manager's own values are not registry items, the administrator's are.
    EXPECT_EQ(r.registry.size(), 3u) << Text(setup::Summary(r));
    ASSERT_TRUE(Item(r, L"", L"OrvenAdministratorNote"));
    ASSERT_TRUE(Item(r, L"Parameters", L"Port"));
    EXPECT_EQ(Item(r, L"Parameters", L"Port")->type, static_cast<uint32_t>(REG_DWORD));
    EXPECT_TRUE(Item(r, L"Parameters\\Empty", L"") && Item(r, L"Parameters\\Empty", L"")->keyOnly);
    EXPECT_FALSE(Item(r, L"", L"Start"));
    EXPECT_FALSE(Item(r, L"", L"ImagePath"));

    std::wstring problem;
    ASSERT_TRUE(setup::DeleteEntry(kEntry, problem)) << Text(problem);
    ASSERT_TRUE(admintest::WaitUntilGone(kEntryA));
    ASSERT_TRUE(setup::CreateFromRecord(r, problem)) << Text(problem);
    EXPECT_EQ(Text(Settings(Read())), Text(Settings(r)));
}

TEST_F(EntryScm, ThePackagesOwnSettingsChangeNothingElse) {
    CreateAdministeredEntry();
    const EntryRecord before = Read();
    setup::OwnedSettings owned;
    owned.name = kEntry;
    owned.displayName = L"ORVEN Modbus Gateway service";
    owned.description = L"Converts MODBUS RTU to MODBUS TCP or vice versa in real-time";
    owned.imagePath = L"\"C:\\Program Files\\ORVEN Modbus Gateway\\OrvenModbusGwSrv.exe\"";
    owned.startType = SERVICE_DISABLED;
    std::wstring problem;
    ASSERT_TRUE(setup::ConfigureOwned(owned, problem)) << Text(problem);
    EntryRecord after = Read();
    EXPECT_EQ(after.imagePath, owned.imagePath);
    EXPECT_EQ(after.displayName, owned.displayName);
    EXPECT_EQ(*after.description, owned.description);
    EXPECT_EQ(after.startType, static_cast<uint32_t>(SERVICE_DISABLED));
    // Everything else as it was.
    after.imagePath = before.imagePath;
    after.displayName = before.displayName;
    after.description = before.description;
    after.startType = before.startType;
    EXPECT_EQ(Text(Settings(after)), Text(Settings(before)));
    // A rollback puts the package's own settings back as they were.
    ASSERT_TRUE(setup::ApplyRecord(before, problem)) << Text(problem);
    EXPECT_EQ(Text(Settings(Read())), Text(Settings(before)));
}

// DeleteService only marks an entry while a handle to it is open: nothing can
// change or make it again until the last handle is closed. EnsureEntry leaves
// an entry that is there alone, waits for a marked one and makes it again.
TEST_F(EntryScm, EnsureEntryWaitsForADeletedEntryHeldOpenAndMakesItAgain) {
    CreateAdministeredEntry();
    const EntryRecord before = Read();
    std::wstring problem;
    bool made = true;
    setup::Presence presence = setup::Presence::Missing;
    ASSERT_TRUE(setup::EntryPresence(kEntry, presence, problem)) << Text(problem);
    EXPECT_EQ(presence, setup::Presence::Present);
    ASSERT_TRUE(setup::EnsureEntry(before, 2000, made, problem)) << Text(problem);
    EXPECT_FALSE(made);

    win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    win::UniqueServiceHandle held(::OpenServiceW(manager.get(), kEntry, SERVICE_QUERY_STATUS));
    ASSERT_TRUE(held);
    ASSERT_TRUE(setup::DeleteEntry(kEntry, problem)) << Text(problem);
    ASSERT_TRUE(setup::EntryPresence(kEntry, presence, problem)) << Text(problem);
    EXPECT_EQ(presence, setup::Presence::Marked);
    const DWORD begun = ::GetTickCount();
    EXPECT_FALSE(setup::EnsureEntry(before, 2000, made, problem));
    EXPECT_GE(::GetTickCount() - begun, 2000u) << "gave up before its time";
    EXPECT_NE(problem.find(L"marked for deletion"), std::wstring::npos) << Text(problem);
    EXPECT_FALSE(setup::CreateFromRecord(before, problem));
    EXPECT_NE(problem.find(L"1072"), std::wstring::npos) << Text(problem);
    held.reset();
    ASSERT_TRUE(setup::EnsureEntry(before, 10000, made, problem)) << Text(problem);
    EXPECT_TRUE(made);
    EXPECT_EQ(Text(Settings(Read())), Text(Settings(before)));
    EXPECT_TRUE(setup::DeleteEntry(L"OrvenNoSuchEntry", problem)) << "a missing entry is no failure";
    ASSERT_TRUE(setup::EntryPresence(L"OrvenNoSuchEntry", presence, problem));
    EXPECT_EQ(presence, setup::Presence::Missing);
}

// The record lists the services that depend on the entry and run; stopping
// takes them first, and they start again in their start order.
TEST_F(EntryScm, StopAndStartTakeTheRunningDependantsAlong) {
    struct Lister {
        decltype(setup::EnumDependentServicesCall) saved = setup::EnumDependentServicesCall;
        Lister() {
            if (RunsUnderWine()) setup::EnumDependentServicesCall = ListKeptDependant;
        }
        ~Lister() { setup::EnumDependentServicesCall = saved; }
    } lister;
    admintest::CreateTestService(kEntryA, "");
    admintest::CreateTestService("OrvenKeptDependant", "");
    {
        win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        win::UniqueServiceHandle dependant(::OpenServiceW(manager.get(), L"OrvenKeptDependant", SERVICE_CHANGE_CONFIG));
        ASSERT_TRUE(::ChangeServiceConfigW(dependant.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                           nullptr, nullptr, nullptr, L"OrvenKeptEntry\0", nullptr, nullptr, nullptr));
    }
    ASSERT_TRUE(admintest::StartAndWaitRunning(kEntryA));
    ASSERT_TRUE(admintest::StartAndWaitRunning("OrvenKeptDependant"));
    const EntryRecord running = Read();
    EXPECT_TRUE(setup::WasRunning(running));
    ASSERT_EQ(running.runningDependants.size(), 1u);
    EXPECT_EQ(running.runningDependants[0], L"OrvenKeptDependant");

    std::wstring problem;
    ASSERT_TRUE(setup::StopAndWait(kEntry, 60000, problem)) << Text(problem);
    EXPECT_EQ(admintest::ServiceState("OrvenKeptDependant"), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(admintest::ServiceState(kEntryA), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(setup::StopAndWait(kEntry, 60000, problem)) << "a stopped service is no failure";
    ASSERT_TRUE(setup::StartAndWait(kEntry, 60000, problem)) << Text(problem);
    ASSERT_TRUE(setup::StartAndWait(L"OrvenKeptDependant", 60000, problem)) << Text(problem);
    EXPECT_EQ(admintest::ServiceState("OrvenKeptDependant"), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(setup::StartAndWait(kEntry, 60000, problem)) << "a running service is no failure";
    // Deleting a running entry stops it (and its dependants) first.
    ASSERT_TRUE(setup::DeleteEntry(kEntry, problem)) << Text(problem);
    EXPECT_TRUE(admintest::WaitUntilGone(kEntryA));
    EXPECT_EQ(admintest::ServiceState("OrvenKeptDependant"), static_cast<DWORD>(SERVICE_STOPPED));
}

}  // namespace
