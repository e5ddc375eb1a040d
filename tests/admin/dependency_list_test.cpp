// Reading, editing and writing back a dependency list, without a service.
#include <gtest/gtest.h>

#include <string>

#include "admin/dependencies.h"
#include "zeros.h"

using admin::DependencyList;
using admintest::Zeros;

// Checks the steps of a dependency edit on plain memory: bytes are parsed into entries, a name is
// added or removed, and the entries are turned back into bytes. Each step is tested alone, with a
// bar standing for a zero byte. Parsing has to respect maxBytes: an entry whose zero lies outside
// it is dropped, so "A|BCD" with 5 bytes gives only A.
TEST(DependencyList, ParseReadsEntriesUpToTheFirstEmptyOneAndNeverPastTheBuffer) {
    struct Case {
        const char* what;
        std::string bytes;  // the buffer
        std::size_t maxBytes;
        DependencyList expected;
    } cases[] = {
        {"empty list", Zeros("|"), 1, {}},
        {"order, case and groups kept", Zeros("Alpha|+Grp|beta||"), 17, {"Alpha", "+Grp", "beta"}},
        {"stops at the first empty entry", Zeros("A||B||"), 6, {"A"}},
        {"no zero before the buffer ends", "ABCD", 4, {}},
        {"last entry cut by the buffer end", Zeros("A|BCD"), 5, {"A"}},
        {"entry ended at the last byte", Zeros("A|B|"), 4, {"A", "B"}},
        {"no room at all", Zeros("A||"), 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(admin::ParseDependencyList(c.bytes.data(), c.maxBytes), c.expected) << c.what;
    EXPECT_TRUE(admin::ParseDependencyList(nullptr, 4096).empty());
}

TEST(DependencyList, AddAppendsEvenWhenPresentAndRemoveTakesEveryAsciiCaseMatch) {
    EXPECT_EQ(admin::WithDependencyAdded({}, "OrvenModbusGateway"), (DependencyList{"OrvenModbusGateway"}));
    EXPECT_EQ(admin::WithDependencyAdded({"A", "+G", "OrvenModbusGateway"}, "OrvenModbusGateway"),
              (DependencyList{"A", "+G", "OrvenModbusGateway", "OrvenModbusGateway"}));

    // Whole entries are compared, so the group "+OrvenModbusGateway" and the longer
    // "OrvenModbusGateway2" both survive.
    DependencyList mixed = {"orvenmodbusgateway", "A",  "OrvenModbusGateway", "+OrvenModbusGateway",
                            "ORVENMODBUSGATEWAY", "OrvenModbusGateway2", "b"};
    EXPECT_EQ(admin::WithDependencyRemoved(mixed, "OrvenModbusGateway"),
              (DependencyList{"A", "+OrvenModbusGateway", "OrvenModbusGateway2", "b"}));
    // Only a to z are folded: other letters must match byte for byte.
    const DependencyList accented = {"\xc4rger", "STRA\xdf" "E"};
    // C4 and E4 are the two cases of one letter in Windows-1252, but they count as different, so
    // nothing is removed.
    EXPECT_EQ(admin::WithDependencyRemoved(accented, "\xe4rger"), accented);
    EXPECT_EQ(admin::WithDependencyRemoved({"STRA\xdf" "E"}, "stra\xdf" "e"), DependencyList{});
}

TEST(DependencyList, SerialiseEndsWithTwoZerosAndAnEmptyListIsTwoZeros) {
    // An entry brings its own zero and the list adds one more; with no entries a second zero has
    // to be written as well.
    EXPECT_EQ(admin::SerializeDependencyList({}), Zeros("||"));
    EXPECT_EQ(admin::SerializeDependencyList({"A"}), Zeros("A||"));
    EXPECT_EQ(admin::SerializeDependencyList({"A", "+G", "b"}), Zeros("A|+G|b||"));
}
