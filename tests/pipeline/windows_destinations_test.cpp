// Which destination texts name a printer (or nothing) to Windows, and which could name a file.
#include "monitor/windows_destinations.h"

#include <gtest/gtest.h>

namespace {

using monitor::WindowsDestination;

struct DestinationCase {
    const char* text;
    WindowsDestination expected;
};

TEST(WindowsDestinationTest, SortsOutOnlyWhatCanNameNothingButAPrinter) {
    const DestinationCase cases[] = {
        {"LPT1", WindowsDestination::Port},
        {"lpt1:", WindowsDestination::Port},
        {"COM9", WindowsDestination::Port},
        {"PRN", WindowsDestination::Port},
        {"\\\\.\\COM12", WindowsDestination::Port},
        {"\\\\.\\lpt3", WindowsDestination::Port},
        {"NUL", WindowsDestination::Nul},
        {"nul:", WindowsDestination::Nul},
        {"\\\\srv\\Zebra", WindowsDestination::SharedPrinter},
        {"\\\\192.168.0.20\\Zebra ZT230", WindowsDestination::SharedPrinter},
        // Everything else may name a file, a pipe or a disk.
        {"LPT0", WindowsDestination::Other},
        {"LPT10", WindowsDestination::Other},
        {"COM1.txt", WindowsDestination::Other},
        {"C:\\LPT1", WindowsDestination::Other},
        {"\\\\srv\\share\\a.bat", WindowsDestination::Other},
        {"\\\\srv\\Zebra\\", WindowsDestination::Other},
        {"\\\\srv\\Zebra/x", WindowsDestination::Other},
        {"\\\\srv\\x:stream", WindowsDestination::Other},
        {"C:\\Users\\x\\a.bat", WindowsDestination::Other},
        {"..\\x", WindowsDestination::Other},
        {"etiqueta.prn", WindowsDestination::Other},
        {"\\\\.\\pipe\\x", WindowsDestination::Other},
        {"\\\\.\\COM", WindowsDestination::Other},
        {"\\\\?\\C:\\x", WindowsDestination::Other},
        {"\\\\.\\PhysicalDrive0", WindowsDestination::Other},
        {"\\\\srv@80\\x", WindowsDestination::Other},
        {"\\\\srv@SSL@443\\x", WindowsDestination::Other},
        {"\\\\srv%40\\x", WindowsDestination::Other},
        {"\\\\\\x", WindowsDestination::Other},
        {"", WindowsDestination::Other},
    };
    for (const DestinationCase& c : cases) {
        EXPECT_EQ(monitor::ClassifyWindowsDestination(c.text), c.expected) << c.text;
    }
}

}  // namespace
