// The printed register's lookup, expiry arithmetic and removal order.
#include "monitor/printed_register.h"

#include <gtest/gtest.h>

namespace {

struct AgeCase {
    const char* name;
    std::uint32_t stamp;
    std::uint32_t now;
    bool expired;
    friend void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }
};

class ExpiryTest : public ::testing::TestWithParam<AgeCase> {};

TEST_P(ExpiryTest, PurgesOnlyEntriesOlderThanTheRetention) {
    EXPECT_EQ(monitor::IsExpired(GetParam().stamp, GetParam().now), GetParam().expired);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpiryTest,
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
    reg.Add("C:\\E\\X.bat", 7);
    EXPECT_TRUE(reg.Contains("C:\\E\\X.bat"));
    EXPECT_FALSE(reg.Contains("C:\\E\\x.bat"));
    EXPECT_FALSE(reg.Contains("C:\\E\\X.ba"));
    EXPECT_EQ(reg.Entries().front().Text(), "C:\\E\\X.bat|7");
}

TEST(PrintedRegister, RemovalVisitsLastToFirstAndKeepsTheRestInOrder) {
    monitor::PrintedRegister reg;
    for (const char* path : {"a", "b", "c", "d", "e"}) reg.Add(path, 1);
    std::vector<std::string> visited;
    reg.RemoveExpired([&](const monitor::RegisterEntry& entry) {
        visited.push_back(entry.path);
        return entry.path == "b" || entry.path == "d";
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"e", "d", "c", "b", "a"}));
    std::vector<std::string> left;
    for (const auto& entry : reg.Entries()) left.push_back(entry.path);
    EXPECT_EQ(left, (std::vector<std::string>{"a", "c", "e"}));
    EXPECT_FALSE(reg.Contains("b"));
    EXPECT_TRUE(reg.Contains("e"));
}

}  // namespace
