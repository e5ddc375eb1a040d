// Descriptions of Windows error codes.
#include <gtest/gtest.h>

#include "diag/error_text.h"

using diag::DescribeError;

// LastErrorText takes no argument and reads the calling thread's last error, so each code is
// planted with SetLastError directly before the call. The comparison is against the whole text:
// code 5 must give exactly ERROR_ACCESS_DENIED, with neither number nor message.
TEST(ErrorText, NamedCodesShowTheNameAlone) {
    struct Case {
        DWORD code;
        const char* name;
    } cases[] = {{5, "ERROR_ACCESS_DENIED"},           {6, "ERROR_INVALID_HANDLE"},
                 {52, "ERROR_DUP_NAME"},               {87, "ERROR_INVALID_PARAMETER"},
                 {1057, "ERROR_INVALID_SERVICE_ACCOUNT"}, {1059, "ERROR_CIRCULAR_DEPENDENCY"},
                 {1072, "ERROR_SERVICE_MARKED_FOR_DELETE"}};
    for (const Case& c : cases) {
        ::SetLastError(c.code);
        EXPECT_EQ(diag::LastErrorText(), c.name);
    }
}

TEST(ErrorText, OtherCodesShowEightHexDigitsAndTheTrimmedSystemMessage) {
    std::string message = diag::SystemErrorMessage(1060);
    ASSERT_FALSE(message.empty());
    // 1060 is 0x424, padded with zeros to eight digits, then " - " and the message as
    // SystemErrorMessage returns it.
    EXPECT_EQ(DescribeError(1060), "0x00000424 - " + message);
    const char last = message.back();
    EXPECT_TRUE(last != '.' && last != '\r' && last != '\n' && last != '\t');
    // Code 0 is not special.
    EXPECT_EQ(DescribeError(0).substr(0, 10), "0x00000000");
}

TEST(ErrorText, CodeWithoutMessageGivesTheHexFormAlone) {
    EXPECT_EQ(diag::SystemErrorMessage(0x2000F123), "");
    // Bit 29 marks application-defined codes, for which Windows has no message; the separator must
    // then go as well.
    EXPECT_EQ(DescribeError(0x2000F123), "0x2000F123");
    // The highest bit set: eight digits, no sign.
    std::string text = DescribeError(0xE0001234);
    EXPECT_EQ(text.substr(0, 10), "0xE0001234");
}

// Characters come off the end until one outside the set is met, so the inner tab of "a\tb\t" stays
// and ".\r\n." shrinks to nothing.
TEST(ErrorText, TrimRemovesOnlyTabsLineBreaksAndFullStopsFromTheEnd) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Access denied.\r\n", "Access denied"},
        {"Ends in a stop. \r\n", "Ends in a stop. "},  // the blank stops the trimming
        {"Several...\r\n", "Several"},
        {"a\tb\t", "a\tb"},
        {".\r\n.", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(diag::TrimMessage(c.in), c.out) << c.in;
}

TEST(ErrorText, LastErrorValueIsRestored) {
    for (DWORD code : {5ul, 1060ul, 0x2000F123ul, 0ul}) {
        ::SetLastError(code);
        // The returned text is ignored here; only the side effect counts. The codes cover a named
        // one, one with a system message, one without, and zero.
        diag::LastErrorText();
        EXPECT_EQ(::GetLastError(), code);
    }
}
