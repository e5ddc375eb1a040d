// Another service's dependency list and start type.
//
// Wine's service control manager keeps only the first entry of a list it is
// given and always reads back an empty list, so the list editing is checked by
// providing the read and capturing the list written through the function table;
// one run of the program checks a one-entry add and remove in the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admin/dependencies.h"
#include "diag/error_text.h"
#include "fixture/fixture.h"
#include "service_helpers.h"
#include "zeros.h"

using admin::DependencyList;
using admintest::RunAdmin;
using admintest::Zeros;

// The operations in this process, against a real throw-away service, with the
// read provided and the write captured.
namespace {
// Checks the switches that edit another service's dependency list and start type, in two groups.
// The in-process tests call the admin functions directly, with the query and change entries of
// win::Api replaced: the query serves a list out of the shared calls record and the change stores
// its arguments there. A test fills in calls, runs an operation, then compares the captured
// arguments and the console text. The other group runs the program with switches and reads the
// result back from the service control manager and the registry. Both work on throw-away services
// that have to exist before an edit can succeed.
constexpr const char* kDependent = "OrvenDependent";

struct ConfigCalls {
    bool provideNull = false;  // the read gives a null lpDependencies
    std::string readList;      // the list the read provides
    DWORD queryError = 0;      // the read fails with this code
    DWORD changeError = 0;     // the write fails with this code
    DWORD querySize = 0;
    // The two counters add up over a whole test; a test that wants a count per operation has to
    // set them back itself.
    int queries = 0;
    int changes = 0;
    DWORD serviceType = 0, startType = 0, errorControl = 0;
    // ChangeServiceConfigA takes a null pointer as "leave this setting alone", so true means that
    // path, group, tag, account, password and display name were all left alone. The dependency
    // list has its own flag because only the list edits pass one.
    bool otherArgumentsNull = false;
    bool dependenciesNull = false;
    std::string written;  // up to and including the two closing zeros
} calls;

// Stands in for QueryServiceConfigA. It records the offered size before anything can fail, then
// either fails with queryError or fills the caller's buffer from readList.
BOOL WINAPI ProvidedQuery(SC_HANDLE, LPQUERY_SERVICE_CONFIGA config, DWORD size, LPDWORD needed) {
    ++calls.queries;
    calls.querySize = size;
    // On failure the buffer stays untouched and the size reported as needed, 5000, is larger than
    // the 4096 bytes the operations offer.
    if (calls.queryError) {
        *needed = 5000;
        ::SetLastError(calls.queryError);
        return FALSE;
    }
    // Laid out as the system does it: the strings follow the record in the buffer.
    std::memset(config, 0, size);
    // Both values differ from SERVICE_NO_CHANGE, so an edit that wrote back what it had read,
    // instead of leaving the types alone, would show up in the captured arguments.
    config->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    config->dwStartType = SERVICE_DEMAND_START;
    char* strings = reinterpret_cast<char*>(config + 1);
    // The list holds zero bytes, so it is copied by its size and not as a C string. It must fit
    // behind the record within the offered size. An empty readList still reads as an empty list,
    // because the buffer was zeroed first.
    std::memcpy(strings, calls.readList.data(), calls.readList.size());
    config->lpDependencies = calls.provideNull ? nullptr : strings;
    return TRUE;
}

// Stands in for ChangeServiceConfigA and changes nothing in the system. The arguments are stored
// before changeError is looked at, so a refused write is counted and captured too.
BOOL WINAPI CapturedChange(SC_HANDLE, DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPath,
                           LPCSTR group, LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR password,
                           LPCSTR displayName) {
    ++calls.changes;
    calls.serviceType = serviceType;
    calls.startType = startType;
    calls.errorControl = errorControl;
    calls.otherArgumentsNull = !binaryPath && !group && !tag && !account && !password && !displayName;
    calls.dependenciesNull = dependencies == nullptr;
    // Without this, a call with a null list would leave the previous call's list looking like its
    // own.
    calls.written.clear();
    if (dependencies) {
        // Looks for the first two zeros in a row, starting at index 1 so that i - 1 is valid. For
        // "A" and two zeros it stops at i = 2 and three bytes are kept; for an empty list it stops
        // at once and both zeros are kept.
        std::size_t i = 1;
        while (dependencies[i - 1] != '\0' || dependencies[i] != '\0') ++i;
        calls.written.assign(dependencies, i + 1);
    }
    if (calls.changeError) {
        ::SetLastError(calls.changeError);
        return FALSE;
    }
    return TRUE;
}

class DependenciesInProcess : public admintest::ServiceEntryTest {
protected:
    DependenciesInProcess() : ServiceEntryTest({kDependent}) {}
    void SetUp() override {
        ServiceEntryTest::SetUp();
        // Only the query and the change are replaced; opening the service still goes to the real
        // service control manager, so the entry has to exist.
        admintest::CreateTestService(kDependent, "");
        // The record is global and outlives each test, so counters, error codes and the list are
        // set back here.
        calls = ConfigCalls();
        win::Api.QueryServiceConfigA = ProvidedQuery;
        win::Api.ChangeServiceConfigA = CapturedChange;
    }
    // As a member it is constructed before SetUp replaces the table entries and lives until the
    // test object goes, so it spans each change made to the table.
    fixture::ApiOverride restore_;
};
}  // namespace

TEST_F(DependenciesInProcess, EditsTheListEntryByEntryAndWritesItBackWhole) {
    // A bar in these texts stands for a zero byte: "A|B||" is the entries A and B, each with its
    // zero, and then the closing zero.
    struct Case {
        const char* what;
        bool add;
        std::string read;
        std::string written;
    } cases[] = {
        {"add to no dependencies", true, Zeros("||"), Zeros("OrvenModbusGateway||")},
        {"add after A and B", true, Zeros("A|B||"), Zeros("A|B|OrvenModbusGateway||")},
        {"a group keeps its place", true, Zeros("A|+Grp|b||"), Zeros("A|+Grp|b|OrvenModbusGateway||")},
        {"add when present gives it twice", true, Zeros("OrvenModbusGateway||"),
         Zeros("OrvenModbusGateway|OrvenModbusGateway||")},
        {"remove every match in any case", false,
         Zeros("orvenmodbusgateway|A|OrvenModbusGateway|+G|ORVENMODBUSGATEWAY||"), Zeros("A|+G||")},
        {"remove without a match writes the list back", false, Zeros("Alpha|+Grp|Beta||"), Zeros("Alpha|+Grp|Beta||")},
        {"remove the only one leaves two zeros", false, Zeros("OrvenModbusGateway||"), Zeros("||")},
        {"remove from no dependencies", false, Zeros("||"), Zeros("||")},
    };
    for (const Case& c : cases) {
        calls.readList = c.read;
        calls.changes = 0;
        // A new capture for each case, so text printed by one case can't be blamed on the next.
        fixture::ConsoleCapture console;
        if (c.add) {
            admin::AddServiceDependency(kDependent);
        } else {
            admin::RemoveServiceDependency(kDependent);
        }
        EXPECT_EQ(console.text(), "") << c.what;
        // One write is expected in each case, even when a removal finds no match and the list goes
        // back as it was.
        EXPECT_EQ(calls.changes, 1) << c.what;
        EXPECT_EQ(calls.written, c.written) << c.what;
    }
}

TEST_F(DependenciesInProcess, OneReadOf4096BytesAndOnlyTheListChanges) {
    calls.provideNull = true;  // a null list counts as empty
    fixture::ConsoleCapture console;
    admin::AddServiceDependency("orvendependent");  // names are compared without regard to case
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(calls.queries, 1);
    EXPECT_EQ(calls.querySize, 4096u);
    EXPECT_EQ(calls.written, Zeros("OrvenModbusGateway||"));
    EXPECT_EQ(calls.serviceType, static_cast<DWORD>(SERVICE_NO_CHANGE));
    EXPECT_EQ(calls.startType, static_cast<DWORD>(SERVICE_NO_CHANGE));
    EXPECT_EQ(calls.errorControl, static_cast<DWORD>(SERVICE_NO_CHANGE));
    EXPECT_TRUE(calls.otherArgumentsNull);

    // This second write overwrites the captured fields, so the checks below describe the start
    // type change alone. The query count stays at 1 from the add above.
    admin::ChangeServiceStartType(kDependent, 'a');
    EXPECT_EQ(calls.queries, 1);  // the start type needs no read
    EXPECT_EQ(calls.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(calls.serviceType, static_cast<DWORD>(SERVICE_NO_CHANGE));
    EXPECT_EQ(calls.errorControl, static_cast<DWORD>(SERVICE_NO_CHANGE));
    // Null keeps the existing list, whereas a list of just two zeros would clear it.
    EXPECT_TRUE(calls.dependenciesNull);
    EXPECT_TRUE(calls.otherArgumentsNull);
}

TEST_F(DependenciesInProcess, FailedReadOrWritePrintsOneLineWithItsPrefix) {
    {
        calls.queryError = ERROR_INSUFFICIENT_BUFFER;
        fixture::ConsoleCapture console;
        admin::AddServiceDependency(kDependent);
        EXPECT_EQ(console.text(), "Query service config failed: " + diag::DescribeError(122) + "\r\n");
        // Without a list read there is nothing to build the new one from; a write here would
        // replace the service's real dependencies.
        EXPECT_EQ(calls.changes, 0);
        admin::RemoveServiceDependency(kDependent);
        EXPECT_EQ(calls.changes, 0);
    }
    // Lets the read succeed again so that the failures below come from the write. Removing from a
    // list that holds only A still writes, and so reaches the error too.
    calls.queryError = 0;
    calls.readList = Zeros("A||");
    calls.changeError = ERROR_CIRCULAR_DEPENDENCY;
    fixture::ConsoleCapture console;
    admin::AddServiceDependency(kDependent);
    admin::RemoveServiceDependency(kDependent);
    calls.changeError = ERROR_SERVICE_MARKED_FOR_DELETE;
    admin::ChangeServiceStartType(kDependent, 'M');
    EXPECT_EQ(console.text(),
              "Change service config failed: ERROR_CIRCULAR_DEPENDENCY\r\n"
              "Change service config failed: ERROR_CIRCULAR_DEPENDENCY\r\n"
              "Change service config failed: ERROR_SERVICE_MARKED_FOR_DELETE\r\n");
}

// The program itself against Wine's service control manager.
namespace {
class DependencySwitches : public admintest::ServiceEntryTest {
protected:
    // Names each service that the tests below create.
    DependencySwitches() : ServiceEntryTest({kDependent, "Orven Blank Name", "OrvenLongConfig"}) {}
};
}  // namespace

TEST_F(DependencySwitches, OneEntryAddAndRemoveReachTheRegistry) {
    admintest::CreateTestService(kDependent, "");
    fixture::ProcessResult r = RunAdmin("/SI=OrvenDependent");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitCode, 0u);
    bool exists = false;
    EXPECT_EQ(admintest::DependOnServiceValue(kDependent, &exists), Zeros("OrvenModbusGateway||"));
    EXPECT_TRUE(exists);

    // Switch and service name are both in lower case here, yet must reach the entry created as
    // OrvenDependent.
    r = RunAdmin("/sr=orvendependent");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitCode, 0u);
    // An empty list clears the dependencies: the value goes.
    EXPECT_EQ(admintest::DependOnServiceValue(kDependent, &exists), "");
    // The flag tells a missing value from one that is present but empty, which the returned text
    // alone would not show.
    EXPECT_FALSE(exists);
}

TEST_F(DependencySwitches, StartTypeLetters) {
    admintest::CreateTestService(kDependent, "");
    // The letter after /C picks the type: A is automatic, M is manual and the others tried are
    // disabled. One character after it is skipped whatever it is, as /CMxOrvenDependent shows.
    // Neighbouring cases expect different types, so from the second one on a switch that did
    // nothing would fail; keep that when adding cases.
    struct Case {
        const char* arguments;
        DWORD startType;
    } cases[] = {
        {"/CA=OrvenDependent", SERVICE_AUTO_START},  {"/CM=OrvenDependent", SERVICE_DEMAND_START},
        {"/CD=OrvenDependent", SERVICE_DISABLED},    {"/ca=orvendependent", SERVICE_AUTO_START},
        {"/CI=OrvenDependent", SERVICE_DISABLED},    {"/cm=OrvenDependent", SERVICE_DEMAND_START},
        {"/CX=OrvenDependent", SERVICE_DISABLED},    {"/CMxOrvenDependent", SERVICE_DEMAND_START},
    };
    for (const Case& c : cases) {
        fixture::ProcessResult r = RunAdmin(c.arguments);
        EXPECT_EQ(r.output, "") << c.arguments;
        EXPECT_EQ(r.exitCode, 0u) << c.arguments;
        admintest::ServiceConfig config = admintest::QueryConfig(kDependent);
        EXPECT_EQ(config.startType, c.startType) << c.arguments;
        // Changing the start type must leave the quoted program path as it was.
        EXPECT_EQ(config.binaryPath, "\"" + admintest::TestServicePath() + "\"") << c.arguments;
    }
}

TEST_F(DependencySwitches, ServiceNameWithBlanks) {
    admintest::CreateTestService("Orven Blank Name", "");
    // The quotes enclose each whole switch, so the blanks stay inside one argument and both
    // switches run in the same call.
    fixture::ProcessResult r = RunAdmin("\"/CA=Orven Blank Name\" \"/SI=Orven Blank Name\"");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(admintest::QueryConfig("Orven Blank Name").startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(admintest::DependOnServiceValue("Orven Blank Name"), Zeros("OrvenModbusGateway||"));
}

TEST_F(DependencySwitches, BadServiceNamesGiveOpenServiceFailedAndExitCodeZero) {
    const std::string longName(300, 'n');
    struct Case {
        std::string arguments;
        // The name is put in upper case, a to z only, and cut to 255 characters: 300 times n is
        // opened as 255 times N, while the byte E4 stays as it is.
        std::string openedName;  // what the program hands to the service control manager
    } cases[] = {
        {"/SI=NoSuchService", "NOSUCHSERVICE"},
        {"/SR=NoSuchService", "NOSUCHSERVICE"},
        {"/CA=NoSuchService", "NOSUCHSERVICE"},
        {"/SI=", ""},
        {"/SR=" + longName, std::string(255, 'N')},
        {"\"/SI=No Such Service\"", "NO SUCH SERVICE"},
        {"/CM=Dienst\xe4", "DIENST\xe4"},
    };
    for (const Case& c : cases) {
        // The test opens the same name itself to learn the expected code, since an empty or
        // overlong name may fail differently from an unknown one. The assertion that follows makes
        // sure the name really can't be opened.
        const DWORD code = admintest::OpenServiceError(c.openedName);
        ASSERT_NE(code, 0u) << c.arguments;
        fixture::ProcessResult r = RunAdmin(c.arguments);
        EXPECT_EQ(r.output, "Open service failed: " + diag::DescribeError(code) + "\r\n") << c.arguments;
        EXPECT_EQ(r.exitCode, 0u) << c.arguments;
    }
    // The form of the description for a code without a name.
    fixture::ProcessResult r = RunAdmin("/SI=NoSuchService");
    // Hexadecimal 424 is 1060, ERROR_SERVICE_DOES_NOT_EXIST. Only the start of the line is
    // compared, so the system's own message text is left open.
    EXPECT_EQ(r.output.rfind("Open service failed: 0x00000424 - ", 0), 0u) << r.output;
}

TEST_F(DependencySwitches, FailuresNeitherStopTheSwitchesNorChangeTheExitCode) {
    admintest::CreateTestService(kDependent, "");
    // The one valid switch comes last, so its effect on the start type proves that neither the
    // failed open nor the unknown switch ended the run.
    fixture::ProcessResult r = RunAdmin("/SI=NoSuchService /X /CA=OrvenDependent");
    EXPECT_EQ(r.output, "Open service failed: " + diag::DescribeError(ERROR_SERVICE_DOES_NOT_EXIST) +
                            "\r\n"
                            "Unknown parameter: /X\r\n"
                            "Use OrvenModbusGwSrv.exe /? to show short help\r\n");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(admintest::QueryConfig(kDependent).startType, static_cast<DWORD>(SERVICE_AUTO_START));
}

TEST_F(DependencySwitches, ConfigurationLargerThanTheBufferIsNotChanged) {
    // A long program path makes the configuration need more than 4096 bytes.
    admintest::CreateTestService("OrvenLongConfig", std::string(4200, 'x'));
    fixture::ProcessResult r = RunAdmin("/SI=OrvenLongConfig");
    EXPECT_EQ(r.output, "Query service config failed: " + diag::DescribeError(ERROR_INSUFFICIENT_BUFFER) + "\r\n");
    EXPECT_EQ(r.exitCode, 0u);
    // Starts as true so that the check below passes only if the helper has found the value
    // missing.
    bool exists = true;
    admintest::DependOnServiceValue("OrvenLongConfig", &exists);
    EXPECT_FALSE(exists);
}
