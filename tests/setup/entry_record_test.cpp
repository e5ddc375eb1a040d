// The installer's record of a service entry: its text form (the custom actions'
// CustomActionData) carries every field, awkward characters included, and
// refuses what it cannot have written; the rules about accounts and the service
// control manager's own registry values.
#include "setup/entry_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using setup::EntryRecord;

EntryRecord FullRecord() {
    EntryRecord r;
    r.name = L"OrvenModbusGateway";
    r.exists = true;
    r.serviceType = 0x10;
    r.startType = 2;
    r.errorControl = 1;
    r.imagePath = L"\"C:\\Program Files (x86)\\ORVEN Modbus Gateway\\OrvenModbusGwSrv.exe\"";
    r.loadOrderGroup = L"Group | with = signs";
    r.dependencies = {L"Serial", L"+Comms"};
    r.account = L"NT SERVICE\\OrvenModbusGateway";
    r.displayName = L"ORVEN Modbus Gateway service";
    r.description = std::wstring(L"two\nlines\\and a bar |\r");
    r.delayedAutoStart = true;
    setup::FailureActions f;
    f.resetPeriod = 86400;
    f.rebootMessage = L"";
    f.command = L"cmd.exe /c \"notify|all\"";
    f.actions = {{1, 60000}, {1, 120000}, {0, 0}};
    r.failureActions = f;
    r.failureActionsOnNonCrashFailures = false;
    r.sidType = 1;
    r.requiredPrivileges = std::vector<std::wstring>{L"SeChangeNotifyPrivilege", L"SeCreateGlobalPrivilege"};
    r.preshutdownTimeout = 180000;
    r.securityDescriptor = {1, 0, 4, 0x80, 0, 0, 0xff, 0x10};
    setup::RegistryItem value;
    value.name = L"Environment";
    value.type = 7;  // REG_MULTI_SZ with its zero characters, as raw bytes
    value.data = {'A', 0, '=', 0, '1', 0, 0, 0, 0, 0};
    setup::RegistryItem nested;
    nested.key = L"Parameters\\Port|1";
    nested.name = L"Name with = and \\";
    nested.type = 4;
    nested.data = {0x2a, 0, 0, 0};
    setup::RegistryItem empty;
    empty.key = L"Empty";
    empty.keyOnly = true;
    r.registry = {value, nested, empty};
    r.currentState = 4;
    r.runningDependants = {L"Logger", L"Alarm"};
    return r;
}

TEST(EntryRecord, TextFormCarriesEveryField) {
    const EntryRecord r = FullRecord();
    EntryRecord back;
    ASSERT_TRUE(setup::DecodeRecord(setup::EncodeRecord(r), back));
    EXPECT_EQ(setup::EncodeRecord(back), setup::EncodeRecord(r));
    EXPECT_EQ(back.loadOrderGroup, r.loadOrderGroup);
    EXPECT_EQ(*back.description, *r.description);
    EXPECT_EQ(back.failureActions->command, r.failureActions->command);
    ASSERT_EQ(back.failureActions->actions.size(), 3u);
    EXPECT_EQ(back.failureActions->actions[1].delay, 120000u);
    EXPECT_EQ(back.registry[1].key, L"Parameters\\Port|1");
    EXPECT_EQ(back.registry[1].name, L"Name with = and \\");
    EXPECT_EQ(back.registry[0].data, r.registry[0].data);
    EXPECT_TRUE(back.registry[2].keyOnly);
    EXPECT_EQ(back.securityDescriptor, r.securityDescriptor);
    EXPECT_EQ(back.runningDependants, r.runningDependants);
}

TEST(EntryRecord, SettingsThisSystemLacksStayUnset) {
    EntryRecord r;
    r.name = L"OrvenModbusGateway";
    r.exists = true;
    r.preshutdownTimeout = 0;
    r.failureActions = setup::FailureActions();  // read, and empty: put back as empty
    EntryRecord back;
    ASSERT_TRUE(setup::DecodeRecord(setup::EncodeRecord(r), back));
    EXPECT_FALSE(back.description);
    EXPECT_FALSE(back.delayedAutoStart);
    EXPECT_FALSE(back.requiredPrivileges);
    EXPECT_FALSE(back.sidType);
    ASSERT_TRUE(back.preshutdownTimeout);
    EXPECT_EQ(*back.preshutdownTimeout, 0u);
    ASSERT_TRUE(back.failureActions);
    EXPECT_TRUE(back.failureActions->actions.empty());
    EXPECT_TRUE(back.securityDescriptor.empty());
}

TEST(EntryRecord, RefusesTextItCannotHaveWritten) {
    const std::wstring good = setup::EncodeRecord(FullRecord());
    const wchar_t* const broken[] = {
        L"name=x",                            // no line break at the end
        L"colour=blue\n",                     // unknown key
        L"name=a\\qb\n",                      // unknown escape
        L"name=a\\\n",                        // escape at the end
        L"start=4294967296\n",                // beyond 32 bits
        L"start=-1\n",                        // not a number
        L"exists=2\n",                        // not a flag
        L"action=1|60000\n",                  // an action before its recovery settings
        L"privilege=SeDebugPrivilege\n",      // a privilege before its list
        L"failure=86400|msg\n",               // a part missing
        L"sd=0a1\n",                          // odd hexadecimal
        L"sd=\n",                             // an empty descriptor is never written
        L"reg=|Note|1|zz\n",                  // not hexadecimal
        L"line without an equals sign\n"};
    for (const wchar_t* text : broken) {
        EntryRecord r;
        EXPECT_FALSE(setup::DecodeRecord(text, r)) << std::string(text, text + wcslen(text));
    }
    EntryRecord r;
    EXPECT_TRUE(setup::DecodeRecord(good, r));
    EXPECT_TRUE(setup::DecodeRecord(L"", r)) << "an empty record (no entry) is valid";
    EXPECT_FALSE(r.exists);
}

TEST(EntryRecord, AccountsThatNeedAPassword) {
    struct Case {
        const wchar_t* account;
        bool needsPassword;
    } cases[] = {{L"", false},
                 {L"LocalSystem", false},
                 {L"localsystem", false},
                 {L"NT AUTHORITY\\LocalService", false},
                 {L"nt authority\\networkservice", false},
                 {L"NT AUTHORITY\\NETWORK SERVICE", false},
                 {L"NT SERVICE\\OrvenModbusGateway", false},
                 {L"CONTOSO\\gateway-gmsa$", false},
                 {L".\\gateway", true},
                 {L"CONTOSO\\gateway", true},
                 {L"gateway@contoso.example", true},
                 {L"NT SERVICEX\\gateway", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(setup::AccountNeedsPassword(c.account), c.needsPassword)
            << std::string(c.account, c.account + wcslen(c.account));
    }
}

TEST(EntryRecord, ServiceControlManagersOwnValues) {
    for (const wchar_t* name : {L"Start", L"start", L"ImagePath", L"ObjectName", L"DelayedAutostart", L"FailureActions",
                                L"DependOnService", L"DeleteFlag", L"WOW64", L"Description"}) {
        EXPECT_TRUE(setup::IsManagerValue(name)) << std::string(name, name + wcslen(name));
    }
    for (const wchar_t* name : {L"Environment", L"OrvenAdministratorNote", L"Parameters", L""}) {
        EXPECT_FALSE(setup::IsManagerValue(name)) << std::string(name, name + wcslen(name));
    }
    EXPECT_TRUE(setup::IsManagerSubkey(L"Security"));
    EXPECT_TRUE(setup::IsManagerSubkey(L"SECURITY"));
    EXPECT_FALSE(setup::IsManagerSubkey(L"Parameters"));
    EXPECT_FALSE(setup::IsManagerSubkey(L"TriggerInfo"));
}

TEST(EntryRecord, RunningMeansAnyStateButStopped) {
    EntryRecord r;
    r.exists = true;
    for (uint32_t state = 1; state <= 7; ++state) {
        r.currentState = state;
        EXPECT_EQ(setup::WasRunning(r), state != 1) << state;
    }
    r.exists = false;
    r.currentState = 4;
    EXPECT_FALSE(setup::WasRunning(r));
}

TEST(EntryRecord, SummaryNamesNoRegistryData) {
    const std::wstring s = setup::Summary(FullRecord());
    EXPECT_NE(s.find(L"(delayed)"), std::wstring::npos);
    EXPECT_NE(s.find(L"\"Environment\""), std::wstring::npos);
    EXPECT_NE(s.find(L"\"Logger\""), std::wstring::npos);
    EXPECT_EQ(s.find(L"A="), std::wstring::npos) << "a registry value's data is in the log";
}

}  // namespace
