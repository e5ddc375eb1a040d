// What the test bed itself promises every other entry.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "fixture/fixture.h"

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

}  // namespace
