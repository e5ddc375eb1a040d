// What the test bed itself promises every other entry.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <cstdlib>
#include <string>

#include "fixture/fixture.h"
#include "win/api.h"

namespace {

// The Linux personality flag that fixes the address layout (ADDR_NO_RANDOMIZE).
constexpr unsigned long kFixedLayout = 0x0040000;

// A randomized layout lets the Unix heap of Wine's loader cover the address of the
// shared user data page about once in 8000 process starts, and that start fails
// with 1359 (scripts/wine.sh): every process of the bed must run with it fixed.
TEST(TestBed, WineProcessesRunWithTheAddressLayoutFixed) {
    if (!fixture::RunsUnderWine()) GTEST_SKIP() << "Windows maps the shared user data page itself: no Wine loader here";
    char layout[16] = {};
    if (::GetEnvironmentVariableA("ORVEN_WINE_LAYOUT", layout, sizeof layout) != 0 &&
        std::string(layout) == "random") {
        GTEST_SKIP() << "this kernel refuses to fix the address layout (scripts/wine.sh)";
    }
    // Read by a Linux program this process starts, which inherits its personality:
    // Z:\proc\self read from here would be the wineserver's, which opens files for
    // its clients.
    const std::string text = fixture::UnixCommandOutput("cat /proc/self/personality");
    ASSERT_NE(text.find('\n'), std::string::npos) << "cat /proc/self/personality wrote \"" << text << "\"";
    const unsigned long personality = std::strtoul(text.c_str(), nullptr, 16);
    EXPECT_NE(personality & kFixedLayout, 0u) << "personality " << std::hex << personality;
}

// Tests of windows that only a visible desktop shows skip elsewhere, naming why:
// here on the visible station the helper finds none; moved to a station of its
// own (which no one sees) the program is told so.
TEST(TestBed, AStationNobodySeesIsTheReasonToSkipAWindowTest) {
    EXPECT_EQ(fixture::WhyNoVisibleDesktop(), "");
    HWINSTA visible = ::GetProcessWindowStation();
    HWINSTA unseen = ::CreateWindowStationW(L"OrvenBedUnseenStation", 0, WINSTA_ALL_ACCESS, nullptr);
    ASSERT_NE(unseen, nullptr) << ::GetLastError();
    ASSERT_TRUE(::SetProcessWindowStation(unseen));
    const std::string why = fixture::WhyNoVisibleDesktop();
    ASSERT_TRUE(::SetProcessWindowStation(visible));
    ::CloseWindowStation(unseen);
    EXPECT_NE(why.find("window station OrvenBedUnseenStation, session "), std::string::npos) << why;
    EXPECT_NE(why.find(": the station is not visible"), std::string::npos) << why;
}

// What GetSecurityInfo shows of the scratch folder, as Windows would keep it.
const char* shownDescriptor = nullptr;
DWORD WINAPI ShownSecurity(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID*, PACL* access, PACL*,
                           PSECURITY_DESCRIPTOR* descriptor) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(shownDescriptor, SDDL_REVISION_1, descriptor, nullptr)) {
        return ::GetLastError();
    }
    BOOL present = FALSE, defaulted = FALSE;
    ::GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
    ::GetSecurityDescriptorDacl(*descriptor, &present, access, &defaulted);
    // "NO_ACCESS_CONTROL" is no list at all (Wine reads it as an empty one).
    if (!present || std::string(shownDescriptor).find("NO_ACCESS_CONTROL") != std::string::npos) *access = nullptr;
    return ERROR_SUCCESS;
}

// The tests' service programs run as LocalSystem from the scratch folder: only
// SYSTEM and the Administrators may change it. A folder found there is used only
// when Windows would show an access list of that kind.
TEST(TestBed, TheScratchFolderIsForSystemAndAdministratorsAlone) {
    const std::string root = fixture::kScratchRoot;
    fixture::MakeTestFolder("bed-scratch");
    if (!fixture::RunsUnderWine()) {
        EXPECT_EQ(fixture::ScratchAccessProblem(root), "") << "as made here";
    }
    fixture::ApiOverride restore;
    win::Api.GetSecurityInfo = ShownSecurity;
    const std::string asMade = std::string("O:BA") + fixture::kScratchAccess;
    const struct {
        const char* descriptor;
        const char* problem;
    } cases[] = {
        // As the folder is made, owned by whom an administrator's objects belong to.
        {asMade.c_str(), ""},
        {"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(D;OICI;FA;;;BG)", ""},
        // A folder any user made in C:\, which passes on Modify for every user
        // who is logged on.
        {"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIID;0x1301bf;;;AU)",
         "belongs to S-1-5-21-1-2-3-1001, who may change its access list"},
        {"O:BAD:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIID;0x1301bf;;;AU)",
         "takes what its parent folder's access list passes on"},
        {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", "lets S-1-5-32-545 in"},
        {"O:BAD:NO_ACCESS_CONTROL", "has no access list: everyone may do anything in it"},
    };
    for (const auto& c : cases) {
        shownDescriptor = c.descriptor;
        EXPECT_EQ(fixture::ScratchAccessProblem(root), c.problem) << c.descriptor;
    }
    // A link in its place, whatever its access list.
    shownDescriptor = cases[0].descriptor;
    win::Api.GetFileInformationByHandle = fixture::InfoOfAReparsePoint;
    EXPECT_EQ(fixture::ScratchAccessProblem(root), "is a link");
}

}  // namespace
