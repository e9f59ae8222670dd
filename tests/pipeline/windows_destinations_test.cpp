// Which destination texts name a printer (or nothing) to Windows, which could name a file, and which a shared job
// folder may print to.
#include "monitor/windows_destinations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// What the user has installed or connected, as EnumPrinters names it.
const std::vector<std::string> kPrinters{"Zebra ZT230", "\\\\servidor\\Zebra", "\\\\192.168.0.20\\Balcão",
                                         "\\\\srv\\ÉTIQUETAS Ç"};

struct SharedCase {
    const char* text;
    bool allowed;
};

// A job in a shared folder names any host it likes; only a printer the user
// set up may be a host's, and only ports and NUL besides.
TEST(WindowsDestinationTest, ASharedFolderPrintsOnlyToPortsNulAndTheUsersOwnPrinters) {
    const SharedCase cases[] = {
        {"LPT1", true},
        {"lpt9:", true},
        {"COM1", true},
        {"PRN", true},
        {"\\\\.\\COM3", true},
        {"NUL", true},
        {"\\\\servidor\\Zebra", true},
        {"\\\\SERVIDOR\\zebra", true},
        {"\\\\192.168.0.20\\BALCÃO", true},
        {"\\\\srv\\étiquetas ç", true},
        // A host or a name the user never connected to: refused before any open.
        {"\\\\atacante\\Zebra", false},
        {"\\\\servidor\\Zebra2", false},
        {"\\\\servidor\\Zebr", false},
        {"\\\\servidor.empresa.local\\Zebra", false},
        {"\\\\servidor@SSL\\Zebra", false},
        // An installed printer's own name is no path Windows would print to.
        {"Zebra ZT230", false},
        {"\\\\servidor\\Zebra\\x", false},
        {"C:\\Users\\a\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\a.bat", false},
        {"\\\\.\\pipe\\x", false},
        {"LPT10", false},
        {"", false},
    };
    for (const SharedCase& c : cases) {
        EXPECT_EQ(monitor::SharedFolderMayPrintTo(c.text, kPrinters), c.allowed) << c.text;
    }
    EXPECT_FALSE(monitor::SharedFolderMayPrintTo("\\\\servidor\\Zebra", {})) << "no printer listed";
    EXPECT_TRUE(monitor::SharedFolderMayPrintTo("LPT1", {})) << "ports need no list";
}

TEST(WindowsDestinationTest, PrinterNamesCompareWithLetterCaseIgnored) {
    EXPECT_TRUE(monitor::SamePrinterName("Impressão Balcão", "IMPRESSÃO BALCÃO"));
    EXPECT_TRUE(monitor::SamePrinterName("Łódź Ÿ ÿ", "łÓDŹ ÿ Ÿ"));
    EXPECT_TRUE(monitor::SamePrinterName("Принтер", "ПРИНТЕР"));
    EXPECT_FALSE(monitor::SamePrinterName("Impressao", "Impressão"));
    EXPECT_FALSE(monitor::SamePrinterName("Zebra", "Zebra "));
    EXPECT_FALSE(monitor::SamePrinterName("a\xC3", "A\xC3\xA3"));
}

}  // namespace
