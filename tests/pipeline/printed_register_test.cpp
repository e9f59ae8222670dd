// The printed register's lookup, expiry arithmetic and removal order.
#include "monitor/printed_register.h"

#include <gtest/gtest.h>

namespace {

// Both ticks are unsigned 32-bit values, so an age taken as now minus stamp stays right when the
// counter wraps past zero between them.
struct AgeCase {
    const char* name;
    std::uint32_t stamp;
    std::uint32_t now;
    bool expired;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
    // instead of its raw bytes.
    friend void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }
};

class ExpiryTest : public ::testing::TestWithParam<AgeCase> {};

TEST_P(ExpiryTest, PurgesOnlyEntriesOlderThanTheRetention) {
    EXPECT_EQ(monitor::IsExpired(GetParam().stamp, GetParam().now), GetParam().expired);
}

// The limit is strict: 115000 - 100000 = 15000 survives and 15001 goes. Across the wrap,
// 0x00002B00 - 0xFFFFF000 is 0x3B00, or 15104, so that entry goes, while 0x00000100 gives 0x1100,
// or 4352, and stays. Stamp 0 is outside the arithmetic: it counts as expired even at age 0.
INSTANTIATE_TEST_SUITE_P(Cases, ExpiryTest,
                         ::testing::Values(AgeCase{"Fresh", 100000, 100001, false},
                                           AgeCase{"AgedExactly15000Survives", 100000, 115000, false},
                                           AgeCase{"Aged15001Goes", 100000, 115001, true},
                                           AgeCase{"StampZeroGoesAtOnce", 0, 1, true},
                                           AgeCase{"StampZeroGoesEvenAtTickZero", 0, 0, true},
                                           AgeCase{"BeforeWrapStillYoung", 0xFFFFF000u, 0x00000100u, false},
                                           AgeCase{"BeforeWrapOldEnough", 0xFFFFF000u, 0x00002B00u, true},
                                           AgeCase{"WithinFirstSecondsAfterBoot", 5, 15005, false},
                                           AgeCase{"WithinFirstSecondsAfterBootOld", 5, 15006, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrintedRegister, LookupIsExactAndCaseSensitive) {
    monitor::PrintedRegister reg;
    // The empty braces value-initialise the remaining fields, which play no part in a lookup by
    // path.
    reg.Add({"C:\\E\\X.bat", 7, {}, {}});
    EXPECT_TRUE(reg.Contains("C:\\E\\X.bat"));
    EXPECT_FALSE(reg.Contains("C:\\E\\x.bat"));
    EXPECT_FALSE(reg.Contains("C:\\E\\X.ba"));
    // Find returns null for an unknown path, so this must stop the test before the next line
    // dereferences it.
    ASSERT_NE(reg.Find("C:\\E\\X.bat"), nullptr);
    EXPECT_EQ(reg.Find("C:\\E\\X.bat")->stamp, 7u);
}

// A job written again under the same name and sent again replaces its entry;
// the lookups and the order of the others must not notice the hole it leaves.
TEST(PrintedRegister, ASecondSendOfOnePathReplacesItsEntry) {
    monitor::PrintedRegister reg;
    for (const char* path : {"a", "b", "c"}) reg.Add({path, 1, {}, {}});
    // The new "b" goes to the end rather than into its old place: a, b, c becomes a, c, b, still
    // three entries.
    reg.Add({"b", 2, {}, {}});
    EXPECT_EQ(reg.Count(), 3u);
    std::vector<std::string> order;
    for (const auto& entry : reg.Entries()) order.push_back(entry.path + "@" + std::to_string(entry.stamp));
    EXPECT_EQ(order, (std::vector<std::string>{"a@1", "c@1", "b@2"}));
    // Removing the first entry moves "c" from position 1 to 0 and "b" from 2 to 1. A lookup that
    // kept old positions would return the wrong entry or none, hence the checks of stamp and path
    // below.
    reg.RemoveExpired([](const monitor::RegisterEntry& entry) { return entry.path == "a"; });
    ASSERT_NE(reg.Find("b"), nullptr);
    EXPECT_EQ(reg.Find("b")->stamp, 2u);
    ASSERT_NE(reg.Find("c"), nullptr);
    EXPECT_EQ(reg.Find("c")->path, "c");
    EXPECT_EQ(reg.Count(), 2u);
}

TEST(PrintedRegister, RemovalVisitsLastToFirstAndKeepsTheRestInOrder) {
    monitor::PrintedRegister reg;
    for (const char* path : {"a", "b", "c", "d", "e"}) reg.Add({path, 1, {}, {}});
    std::vector<std::string> visited;
    // The predicate also records its calls, so it shows that each entry is asked about exactly
    // once, even right after a neighbour was removed.
    reg.RemoveExpired([&](const monitor::RegisterEntry& entry) {
        visited.push_back(entry.path);
        return entry.path == "b" || entry.path == "d";
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"e", "d", "c", "b", "a"}));
    std::vector<std::string> left;
    for (const auto& entry : reg.Entries()) left.push_back(entry.path);
    EXPECT_EQ(left, (std::vector<std::string>{"a", "c", "e"}));
    EXPECT_FALSE(reg.Contains("b"));
    // "e" has moved from position 4 to 2 by now and must still be found.
    EXPECT_TRUE(reg.Contains("e"));
}

}  // namespace
