// Application event-log entries and the event-source registration.
#include <gtest/gtest.h>

#include "app/settings.h"
#include "app/version.h"
#include "diag/event_log.h"
#include "env/paths.h"
#include "fixture/fixture.h"
#include "win/handle.h"

namespace {
// The same text is the source name handed to each report and the last part of the registry key
// below, so the helpers look at the key the report registers.
const std::string kSource = "ORVEN Modbus Gateway service";
const std::string kKey = std::string(diag::EventLogSourceKeyPrefix) + kSource;

// The result is ignored because the key may well be absent, as it is when a test has already
// deleted it.
void DeleteSourceKey() { ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey.c_str()); }

bool SourceKeyExists() {
    win::UniqueRegKey key;
    return ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// Failures come back as bracketed words instead of an empty string, so a failed comparison shows
// whether the key, the value or the type was wrong.
std::string ReadString(const char* name) {
    char data[1024] = {};
    // One byte less than the zeroed buffer is offered, so the text stays terminated even if the
    // stored value has no terminator of its own.
    DWORD size = sizeof data - 1;
    DWORD type = 0;
    win::UniqueRegKey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return "<no key>";
    if (::RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
        return "<no value>";
    return type == REG_SZ ? std::string(data) : "<wrong type>";
}

// A missing key, a missing value and a wrong type all give 0, which cannot be mistaken for the 7
// the tests expect.
DWORD ReadDword(const char* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    win::UniqueRegKey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return 0;
    if (::RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return 0;
    return value;
}

int storeCalls = 0;
// Takes the place of RegSetValueExA: the key can still be created, but no value gets into it. The
// counter shows how many stores were tried.
LSTATUS WINAPI FailingStore(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD) {
    ++storeCalls;
    return ERROR_ACCESS_DENIED;
}
int createCalls = 0;
// Takes the place of RegCreateKeyExA, so registration already fails at the key, before any value
// is stored.
LSTATUS WINAPI RefusedKey(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD) {
    ++createCalls;
    return ERROR_ACCESS_DENIED;
}
HANDLE WINAPI NoSource(LPCSTR, LPCSTR) { return nullptr; }

// Whether the source has been registered is remembered inside diag for the life of the process, so
// tests would influence each other without a reset. SetUp therefore clears both halves of the
// state, the registry key and the remembered registration, and zeroes the call counters.
struct EventLog : ::testing::Test {
    fixture::EventCapture capture;
    void SetUp() override {
        DeleteSourceKey();
        diag::ResetEventLogRegistration();
        storeCalls = createCalls = 0;
    }
    // Leaves registration pending again, so a test that used it up or replaced registry functions
    // does not decide what a later one sees.
    void TearDown() override { diag::ResetEventLogRegistration(); }
};
}  // namespace

// The top two bits of an identifier are its severity: 0x4 is information, 0x8 warning, 0xC error.
// Kinds 3 and 255 are the first and last values past the known ones, and both must fall back to
// the same pair as kind 0.
TEST(EventKindMapping, UnknownKindsAreInformation) {
    struct Case {
        unsigned char kind;
        WORD type;
        DWORD id;
    } cases[] = {{0, EVENTLOG_INFORMATION_TYPE, 0x40000001}, {1, EVENTLOG_WARNING_TYPE, 0x80000002},
                 {2, EVENTLOG_ERROR_TYPE, 0xC0000003},       {3, EVENTLOG_INFORMATION_TYPE, 0x40000001},
                 {255, EVENTLOG_INFORMATION_TYPE, 0x40000001}};
    for (const Case& c : cases) {
        diag::EventTypeAndId mapped = diag::MapEventKind(c.kind);
        EXPECT_EQ(mapped.type, c.type) << int(c.kind);
        EXPECT_EQ(mapped.id, c.id) << int(c.kind);
    }
}

// An empty text has to be turned away before registration is considered; otherwise the key would
// appear, or the one registration would be used up without an entry.
TEST_F(EventLog, EmptyTextDoesNothingAtAll) {
    diag::ReportToEventLog(diag::EventError, kSource, "");
    EXPECT_TRUE(capture.events().empty());
    EXPECT_FALSE(SourceKeyExists());
    // The registration is still pending for the first real report.
    diag::ReportToEventLog(diag::EventError, kSource, "x");
    EXPECT_TRUE(SourceKeyExists());
}

TEST_F(EventLog, FirstReportRegistersTheSourceOnce) {
    diag::ReportToEventLog(diag::EventInformation, kSource, "Restarting application");
    EXPECT_EQ(ReadString("EventMessageFile"), env::GetModuleFileNameNative());
    // 7 is the sum of the error (1), warning (2) and information (4) type bits.
    EXPECT_EQ(ReadDword("TypesSupported"), 7u);

    // With the key gone, a second registration would show itself by creating it again. The entry
    // is still expected in full, since reporting does not depend on the key being there.
    DeleteSourceKey();
    diag::ReportToEventLog(diag::EventError, kSource, "Unknown process exit code [5]");
    EXPECT_FALSE(SourceKeyExists()) << "a later report must not touch the registry";

    std::vector<fixture::CapturedEvent> events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(events[0].id, 0x40000001u);
    EXPECT_EQ(events[0].source, kSource);
    EXPECT_EQ(events[0].text, "Restarting application");
    EXPECT_EQ(events[1].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(events[1].id, 0xC0000003u);
    EXPECT_EQ(events[1].text, "Unknown process exit code [5]");
}

TEST_F(EventLog, ValueThatCannotBeStoredStillSendsTheEntryAndRetriesNextTime) {
    // Only the storing of values fails here. Two reports with two values each make four calls,
    // which shows that a failure on the first value does not stop the second, and that a failed
    // registration stays pending.
    win::Api.RegSetValueExA = FailingStore;
    diag::ReportToEventLog(diag::EventError, kSource, "SetServiceStatus");
    diag::ReportToEventLog(diag::EventError, kSource, "SetServiceStatus");
    EXPECT_EQ(capture.events().size(), 2u);
    EXPECT_EQ(storeCalls, 4) << "both reports try to store both values";

    // With the real function back, the third report completes the pending registration without any
    // reset in between.
    win::Api.RegSetValueExA = ::RegSetValueExA;
    diag::ReportToEventLog(diag::EventError, kSource, "third");
    EXPECT_EQ(ReadDword("TypesSupported"), 7u);
}

// Unlike a value that cannot be stored, a refused key settles the matter: the second report makes
// no further attempt, so the counter stays at 1. Both entries are sent all the same.
TEST_F(EventLog, KeyThatCannotBeOpenedIsNotTriedAgain) {
    win::Api.RegCreateKeyExA = RefusedKey;
    diag::ReportToEventLog(diag::EventInformation, kSource, "one");
    diag::ReportToEventLog(diag::EventInformation, kSource, "two");
    EXPECT_EQ(createCalls, 1);
    EXPECT_EQ(capture.events().size(), 2u);
}

// Without a handle there is nothing to send through; the call must simply return, and the capture
// stays empty.
TEST_F(EventLog, NoEventSourceHandleLosesTheEntryQuietly) {
    win::Api.RegisterEventSourceA = NoSource;
    diag::ReportToEventLog(diag::EventError, kSource, "lost");
    EXPECT_TRUE(capture.events().empty());
}

// Compares the resources of two built executables, the program under test and the one in the win32
// folder, with bytes put together by hand. A changed identifier, entry length or offset would show
// as a difference.
TEST(MessageTable, ProgramFilesCarryTheExactTableVersionAndManifest) {
    // The 88-byte MESSAGE_RESOURCE_DATA: three one-identifier blocks, each entry
    // "%1" CR LF in UTF-16.
    const unsigned char entry[16] = {0x10, 0, 1, 0, '%', 0, '1', 0, 0x0d, 0, 0x0a, 0, 0, 0, 0, 0};
    std::string expected;
    // Appends the value lowest byte first, as it lies in the file: 3 becomes 03 00 00 00.
    auto put32 = [&](DWORD v) {
        for (int i = 0; i < 4; ++i) expected += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put32(3);
    // Each block holds its lowest identifier, its highest and the offset of its entry from the
    // start of the table. The count takes 4 bytes and three blocks 12 each, so the first entry
    // starts at 40 (0x28) and the others follow 16 bytes apart, at 0x38 and 0x48.
    put32(0x40000001), put32(0x40000001), put32(0x28);
    put32(0x80000002), put32(0x80000002), put32(0x38);
    put32(0xC0000003), put32(0xC0000003), put32(0x48);
    // An entry is 4 bytes of length and flags, 8 bytes of text and 4 zero bytes, which gives 16.
    // Three of them after the 40 bytes above make 88.
    for (int i = 0; i < 3; ++i) expected.append(reinterpret_cast<const char*>(entry), sizeof entry);
    ASSERT_EQ(expected.size(), 88u);

    for (const std::string& path : {fixture::ProgramPath(), fixture::OutDir() + "..\\win32\\OrvenModbusGwSrv.exe"}) {
        SCOPED_TRACE(path);
        // Loaded as data, the file is only mapped and none of its code runs, so an executable of
        // another bitness can be examined as well.
        win::UniqueLibrary module(
            ::LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
        ASSERT_TRUE(module.valid());
        // FindResourceExA takes the type before the name: type 11 is a message table, 1 its name
        // and 1033 US English.
        HRSRC table = ::FindResourceExA(module.get(), MAKEINTRESOURCEA(11), MAKEINTRESOURCEA(1), 1033);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(::SizeofResource(module.get(), table), 88u);
        const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(module.get(), table)));
        EXPECT_EQ(std::string(bytes, 88), expected);

        // FindResourceA takes the name before the type, the reverse of the call above. Type 16 is
        // the version resource and 24, further down, the manifest.
        HRSRC version = ::FindResourceA(module.get(), MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16));
        ASSERT_NE(version, nullptr);
        const char* v = static_cast<const char*>(::LockResource(::LoadResource(module.get(), version)));
        // The length is passed explicitly because the block is full of zero bytes, at which a
        // plain C string would end.
        std::string versionBytes(v, ::SizeofResource(module.get(), version));
        // Version strings are stored as UTF-16. Adding a zero byte after each character gives that
        // form for ASCII text, which is all that is searched for here.
        auto wide = [](const std::string& s) {
            std::string w;
            for (char c : s) w += c, w += '\0';
            return w;
        };
        EXPECT_NE(versionBytes.find(wide("ORVEN Modbus Gateway service")), std::string::npos);
        EXPECT_NE(versionBytes.find(wide(ORVEN_VERSION_TEXT)), std::string::npos);

        HRSRC manifest = ::FindResourceA(module.get(), MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
        ASSERT_NE(manifest, nullptr);
        const char* m = static_cast<const char*>(::LockResource(::LoadResource(module.get(), manifest)));
        std::string manifestText(m, ::SizeofResource(module.get(), manifest));
        EXPECT_NE(manifestText.find("level=\"asInvoker\""), std::string::npos);
        EXPECT_NE(manifestText.find("supportedOS"), std::string::npos);
    }
}
