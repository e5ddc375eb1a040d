// The crash reporter's settings, their interfaces, and what start-up hands them.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "app/version.h"
#include "crash/catching/catcher.h"
#include "crash/common/module_settings.h"
#include "diag/crash_config.h"

namespace {

// Checks the crash reporter's settings at three levels: the compiled-in values, changes made
// through the settings interface, and what start-up and the upload configuration write. The live
// settings are shared by the whole process, so the fixture restores the compiled-in ones before
// and after each of its tests; otherwise results would depend on test order. Tests change settings
// through crash::ModuleSettings and read them back through crash::SettingsSnapshot. The field
// list, day serial and build age tests work on values of their own and need no fixture.
class CrashSettings : public ::testing::Test {
protected:
    void SetUp() override { crash::RestoreCompiledSettings(); }
    void TearDown() override { crash::RestoreCompiledSettings(); }
};

// Turns the fields into plain pairs in list order, so that one comparison covers names, values,
// order and count.
std::vector<std::pair<std::wstring, std::wstring>> Fields(const std::vector<crash::AdditionalField>& fields) {
    std::vector<std::pair<std::wstring, std::wstring>> list;
    for (const auto& f : fields) list.emplace_back(f.name, f.value);
    return list;
}

using FieldList = std::vector<std::pair<std::wstring, std::wstring>>;

}  // namespace

// A changed default shows here first, not as a puzzling failure in a test that builds on it, such
// as the delay of 60 expected again after a restore.
TEST_F(CrashSettings, CompiledInValuesAreWhatTheProgramReliesOn) {
    const crash::ModuleSettingsRecord& s = crash::CompiledSettings();
    EXPECT_TRUE(s.Enabled);
    EXPECT_FALSE(s.CheckFreeze);
    EXPECT_TRUE(s.AutoSave);
    EXPECT_FALSE(s.AutoSend);
    EXPECT_FALSE(s.AutoSendBox);
    EXPECT_FALSE(s.AutoShowBugRep);
    EXPECT_TRUE(s.AutoContinue);
    EXPECT_EQ(s.AutoRestart, 0);
    EXPECT_EQ(s.AutoClose, 0);
    EXPECT_EQ(s.AutoDelay, 60);  // the reporter's default until start-up sets it
    EXPECT_TRUE(s.SendBtnVis && s.ShowBtnVis && s.ContinueBtnVis && s.RestartBtnVis && s.CloseBtnVis);
    EXPECT_FALSE(s.SaveBtnVis || s.PrintBtnVis);
    EXPECT_EQ(s.FocusedBtn, crash::FocusSend);
    EXPECT_EQ(s.BugRepFile, L"bugreport.txt");
    EXPECT_TRUE(s.AppendBugReps);
    EXPECT_EQ(s.BugRepFileSize, 100000u);
    EXPECT_TRUE(s.NoDupExcepts);
    EXPECT_TRUE(s.UploadViaHttp);
    EXPECT_EQ(s.HttpServer, crash::UploadEndpoint());
    EXPECT_FALSE(s.HttpSsl);
    EXPECT_EQ(s.HttpPort, 80);
    EXPECT_TRUE(s.HttpAccount.empty() && s.HttpPassword.empty());
    EXPECT_TRUE(s.DelBugRepFile);
    EXPECT_EQ(s.BugRepSendAs, L"bugreport.txt");
    EXPECT_TRUE(s.ListThreads && s.CpuRegs && s.StackDump);
    EXPECT_FALSE(s.ShowDisAsm);
    EXPECT_EQ(s.CrashMessage, L"An error occurred in the application.");
    EXPECT_EQ(s.SendFailedText, L"Sorry, sending the bug report didn't work.");
    EXPECT_TRUE(s.AddFields.empty());
    // The endpoint is plain HTTP, as the reporter speaks nothing else.
    EXPECT_EQ(std::wstring(crash::UploadEndpoint()).compare(0, 7, L"http://"), 0);
}

TEST_F(CrashSettings, TheFilterIsInstalledBeforeAnyTestRuns) {
    // Windows hands out the current filter only as the result of setting another one, so null is
    // set for a moment and the filter found is put back at once, before any check can fail.
    LPTOP_LEVEL_EXCEPTION_FILTER current = ::SetUnhandledExceptionFilter(nullptr);
    ::SetUnhandledExceptionFilter(current);
    EXPECT_EQ(current, &crash::CrashExceptionFilter);
    EXPECT_NE(crash::MainThreadId(), 0u);
}

TEST(CrashFieldList, ReplaceAppendAndRemoveOnEmpty) {
    struct Step {
        const wchar_t* name;
        const wchar_t* value;
        FieldList expected;
    } steps[] = {
        {L"tpl", L"eureka", {{L"tpl", L"eureka"}}},
        {L"product", L"P 1", {{L"tpl", L"eureka"}, {L"product", L"P 1"}}},
        {L"tpl", L"other", {{L"tpl", L"other"}, {L"product", L"P 1"}}},  // replaced in place
        {L"TPL", L"x", {{L"tpl", L"other"}, {L"product", L"P 1"}, {L"TPL", L"x"}}},  // names are exact
        {L"tpl", L"", {{L"product", L"P 1"}, {L"TPL", L"x"}}},                     // empty removes
        {L"missing", L"", {{L"product", L"P 1"}, {L"TPL", L"x"}}},                 // nothing to remove
    };
    // One list goes through all the steps, so each expected value is the sum of the steps so far
    // and their order matters.
    std::vector<crash::AdditionalField> fields;
    for (const Step& step : steps) {
        crash::SetAdditionalField(fields, step.name, step.value);
        EXPECT_EQ(Fields(fields), step.expected) << "after setting " << ::testing::PrintToString(std::wstring(step.name));
    }
}

TEST_F(CrashSettings, InterfaceChangesTheLiveSettingsOfTheProgramOnly) {
    // The settings are changed through this object but read back through a snapshot and fresh
    // ModuleSettings() objects, which shows that the object refers to the shared settings and
    // holds no private copy.
    crash::IMEModuleSettings own = crash::ModuleSettings();
    ASSERT_TRUE(own.IsValid());
    own.SetAutoDelay(7);
    own.SetBugRepFile(L"C:\\x\\y.txt");
    own.SetAutoShowBugRep(true);
    own.SetAutoSend(true);
    own.SetAutoSendBox(true);
    own.SetUploadViaHttp(false);
    own.SetHttpServer(L"http://127.0.0.1:1/u");
    crash::ModuleSettings().AdditionalFields().Set(L"a", L"1");

    // A library module of the process has no settings: changes through it are lost.
    crash::IMEModuleSettings other = crash::ModuleSettings(::GetModuleHandleW(L"kernel32.dll"));
    EXPECT_FALSE(other.IsValid());
    other.SetAutoDelay(99);
    other.AdditionalFields().Set(L"b", L"2");
    // The count stays 0 even right after Set, so the lost field is not kept in the object either.
    EXPECT_EQ(other.AdditionalFields().Count(), 0u);

    crash::ModuleSettingsRecord s = crash::SettingsSnapshot();
    EXPECT_EQ(s.AutoDelay, 7);
    EXPECT_EQ(s.BugRepFile, L"C:\\x\\y.txt");
    EXPECT_TRUE(s.AutoShowBugRep && s.AutoSend && s.AutoSendBox);
    EXPECT_FALSE(s.UploadViaHttp);
    EXPECT_EQ(s.HttpServer, L"http://127.0.0.1:1/u");
    // Exactly one field: b, set through the other module, must not have ended up in the program's
    // list.
    EXPECT_EQ(Fields(s.AddFields), (FieldList{{L"a", L"1"}}));
    EXPECT_EQ(crash::ModuleSettings().AdditionalFields().Get(L"a"), L"1");
    // GetModuleHandleW(nullptr) is the handle of the running program, so naming it outright must
    // lead to the same settings as giving no module.
    EXPECT_EQ(crash::ModuleSettings(::GetModuleHandleW(nullptr)).AdditionalFields().Count(), 1u);

    // Every process starts from the compiled-in settings again.
    crash::RestoreCompiledSettings();
    EXPECT_EQ(crash::SettingsSnapshot().AutoDelay, 60);
}

TEST_F(CrashSettings, StartUpSetsDelayBugReportFileAndUploadFields) {
    // Runs the real start-up steps on top of the compiled-in settings, so the delay of 5 below can
    // only come from them: it was 60 before.
    app::RunStartupSequence();
    crash::ModuleSettingsRecord s = crash::SettingsSnapshot();
    EXPECT_EQ(s.AutoDelay, 5);
    // The test program's own name, with its extension, in the data folder.
    EXPECT_EQ(app::ProgramSettings.DataFolder, "C:\\ProgramData\\ORVEN Modbus Gateway\\");
    // The expected path holds the test program's file name, so renaming the executable makes this
    // check fail.
    EXPECT_EQ(s.BugRepFile, L"C:\\ProgramData\\ORVEN Modbus Gateway\\crash_tests.exe.bugreport.txt");
    EXPECT_TRUE(s.UploadViaHttp);
    EXPECT_EQ(s.HttpServer, crash::UploadEndpoint());
    EXPECT_EQ(Fields(s.AddFields),
              (FieldList{{L"tpl", L"eureka"}, {L"product", L"ORVEN Modbus Gateway service " ORVEN_VERSION_TEXT}}));
    // The shipped program's name gives its bug report file.
    EXPECT_EQ(app::BugReportPathFor(app::ProgramSettings.DataFolder, "OrvenModbusGwSrv.exe"),
              "C:\\ProgramData\\ORVEN Modbus Gateway\\OrvenModbusGwSrv.exe.bugreport.txt");
}

TEST(CrashConfig, DaySerialCountsFrom30December1899) {
    // SYSTEMTIME puts the day of the week between month and day: {2021, 8, 4, 12} is Thursday, 12
    // August 2021. The last four numbers are hour, minute, second and millisecond.
    SYSTEMTIME buildDay = {2021, 8, 4, 12, 0, 0, 0, 0};
    EXPECT_EQ(diag::DaySerial(buildDay), 44420.0);
    // The time of day is the fraction of the serial, so noon adds 12 / 24 = 0.5.
    SYSTEMTIME noon = {2021, 8, 4, 12, 12, 0, 0, 0};
    EXPECT_EQ(diag::DaySerial(noon), 44420.5);
    SYSTEMTIME serialStart = {1899, 12, 6, 30, 0, 0, 0, 0};
    EXPECT_EQ(diag::DaySerial(serialStart), 0.0);
}

TEST(CrashConfig, BuildAgeRuleAroundItsBoundary) {
    // BuildDay 44420 is 12 August 2021; day 44630 (+210) is 10 March 2022.
    struct Case {
        // The rule compares with the fraction included: 44420 + 210 = 44630.0 is still allowed,
        // while one millisecond more, about 0.00000001 of a day, is already too old. A double near
        // 44630 still resolves such a step.
        SYSTEMTIME time;
        int buildDay;
        bool tooOld;
    } cases[] = {
        {{2021, 8, 4, 12, 0, 0, 0, 0}, diag::BuildDay, false},
        {{2022, 3, 3, 9, 23, 59, 59, 999}, diag::BuildDay, false},  // day +209, last moment
        {{2022, 3, 4, 10, 0, 0, 0, 0}, diag::BuildDay, false},      // day +210 at midnight: equal is not older
        {{2022, 3, 4, 10, 0, 0, 1, 0}, diag::BuildDay, true},       // one second later
        {{2022, 3, 4, 10, 0, 0, 0, 1}, diag::BuildDay, true},       // one millisecond later
        {{2030, 1, 2, 1, 12, 0, 0, 0}, diag::BuildDay, true},
        {{2030, 1, 2, 1, 12, 0, 0, 0}, 0, false},                   // 0 switches the rule off
    };
    for (const Case& c : cases) {
        EXPECT_EQ(diag::IsBuildTooOld(diag::DaySerial(c.time), c.buildDay), c.tooOld)
            << c.time.wYear << "-" << c.time.wMonth << "-" << c.time.wDay << " " << c.time.wHour << ":"
            << c.time.wMinute << ":" << c.time.wSecond << "." << c.time.wMilliseconds << " build day " << c.buildDay;
    }
}

TEST_F(CrashSettings, UploadIsConfiguredWhetherOrNotTheBuildIsTooOld) {
    const FieldList expectedFields = {{L"tpl", L"eureka"}, {L"product", L"ORVEN Modbus Gateway service 1.0.0"}};
    struct Case {
        // The time is passed in as a day serial, so the outcome does not depend on the clock.
        // 44630.0 is exactly 210 days after BuildDay and not too old; 44630.5 is past it.
        double now;
        int buildDay;
        bool switchedOff;
    } cases[] = {
        {44630.0, diag::BuildDay, false},
        {44630.5, diag::BuildDay, true},
        {99999.0, 0, false},
    };
    for (const Case& c : cases) {
        crash::RestoreCompiledSettings();
        // Set the three the rule switches off, so that its effect shows.
        crash::ModuleSettings().SetAutoShowBugRep(true);
        crash::ModuleSettings().SetAutoSend(true);
        crash::ModuleSettings().SetAutoSendBox(true);
        // Upload and server are already set in the compiled-in settings, so they are cleared
        // first; otherwise the checks below would pass even if the call did nothing.
        crash::ModuleSettings().SetUploadViaHttp(false);
        crash::ModuleSettings().SetHttpServer(L"");
        // Leak checking may have been stopped before this case runs, as the case with 44630.5
        // expects it to be stopped, so the others compare with the earlier state instead of
        // expecting false.
        const bool leakStoppedBefore = crash::LeakCheckingStopped();
        diag::ConfigureCrashReportUploadAt(nullptr, "ORVEN Modbus Gateway service", "1.0.0", c.now, c.buildDay);
        crash::ModuleSettingsRecord s = crash::SettingsSnapshot();
        EXPECT_EQ(s.AutoShowBugRep, !c.switchedOff) << c.now;
        EXPECT_EQ(s.AutoSend, !c.switchedOff) << c.now;
        EXPECT_EQ(s.AutoSendBox, !c.switchedOff) << c.now;
        if (c.switchedOff) EXPECT_TRUE(crash::LeakCheckingStopped() && crash::FreezeWatchingStopped());
        if (!c.switchedOff) EXPECT_EQ(crash::LeakCheckingStopped(), leakStoppedBefore);
        EXPECT_TRUE(s.UploadViaHttp) << c.now;
        EXPECT_EQ(s.HttpServer, crash::UploadEndpoint()) << c.now;
        EXPECT_EQ(Fields(s.AddFields), expectedFields) << c.now;
    }
    // Configuring again replaces the values: the list stays exactly two fields.
    diag::ConfigureCrashReportUploadAt(nullptr, "Other", "2.0", 44000, diag::BuildDay);
    // Both names exist already, so product gets its new value in place and keeps its position
    // after tpl.
    EXPECT_EQ(Fields(crash::SettingsSnapshot().AddFields), (FieldList{{L"tpl", L"eureka"}, {L"product", L"Other 2.0"}}));
}

TEST_F(CrashSettings, AModuleWithoutSettingsLeavesTheUploadUnconfigured) {
    // Cleared for the same reason as above: the compiled-in values would look like a configured
    // upload.
    crash::ModuleSettings().SetUploadViaHttp(false);
    crash::ModuleSettings().SetHttpServer(L"");
    // Day 44000 lies before BuildDay, so the age rule plays no part here. What keeps the settings
    // untouched is the module alone, as kernel32.dll has none.
    diag::ConfigureCrashReportUploadAt(::GetModuleHandleW(L"kernel32.dll"), "P", "1", 44000, diag::BuildDay);
    crash::ModuleSettingsRecord s = crash::SettingsSnapshot();
    EXPECT_FALSE(s.UploadViaHttp);
    EXPECT_EQ(s.HttpServer, L"");
    EXPECT_TRUE(s.AddFields.empty());
}
