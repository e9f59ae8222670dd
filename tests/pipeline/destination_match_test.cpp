// How a batch file's destination finds its entry in a destination map: one rule for the Linux runner's map file and
// the Windows program's map in the registry, run natively and under Wine.
#include "monitor/destination_match.h"

#include <gtest/gtest.h>

namespace {

struct Match {
    const char* written;  // in the map
    const char* asked;    // by a batch file
    bool same;
};

TEST(DestinationMatchTest, FollowsHowWindowsComparesDestinations) {
    const Match cases[] = {
        {"LPT1", "LPT1", true},
        {"LPT1", "lpt1", true},
        {"LPT1", "LPT1:", true},
        {"lpt1:", "LPT1", true},
        {"LPT1", "\\\\.\\LPT1", true},
        {"\\\\.\\lpt1", "LPT1:", true},
        {"COM3", "com3:", true},
        {"PRN", "prn:", true},
        {"NUL", "nul:", true},
        {" LPT1\t", "LPT1", true},
        {"\\\\servidor\\Zebra", "\\\\SERVIDOR\\zebra", true},
        {"\\\\.\\COM12", "\\\\.\\com12", true},
        {"ZEBRA", "zebra", true},
        {"LPT1", "LPT2", false},
        {"LPT1", "LPT1::", false},
        {"\\\\.\\COM12", "COM12", false},
        {"\\\\servidor\\Zebra", "\\\\servidor\\Zebra2", false},
        {"\\\\servidor\\Zebra", "\\\\servidor\\Zebra:", false},
        {"ZEBRA", "ZEBRA:", false},
        {"C:", "C", false},
        {"/dev/usb/lp0", "/dev/usb/lp", false},
    };
    for (const Match& c : cases) {
        EXPECT_EQ(monitor::SameDestination(c.written, c.asked), c.same) << c.written << " / " << c.asked;
        EXPECT_EQ(monitor::SameDestination(c.asked, c.written), c.same) << c.asked << " / " << c.written;
    }
}

}  // namespace
