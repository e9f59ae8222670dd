// libcups is opened by the first destination map that names a cups: queue
// and by no other, and a copy to such a queue without the library fails with
// the loader's reason. This program does not link libcups, so the library is
// in its memory only once the runner's code opened it.
#include "app/headless/cups_library.h"
#include "app/headless/destination_map.h"
#include "app/headless/printing_file_system.h"
#include "monitor/logo_merge.h"
#include "platform/posix/files_posix.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

using headless::PrintingFileSystem;
using testing_support::TempFolder;

bool CupsInMemory() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/libcups.so") != std::string::npos) return true;
    }
    return false;
}

headless::DestinationMap Parsed(const std::string& text) {
    auto reading = headless::ParseDestinationMap(text, "destinos.conf");
    EXPECT_TRUE(reading.map) << reading.error;
    return reading.map.value_or(headless::DestinationMap{});
}

class CupsLoading : public ::testing::Test {
protected:
    CupsLoading() { temp.Write("a.txt", "^XA^FDx^FS^XZ\r\n"); }

    monitor::CopyResult Copy(PrintingFileSystem& files, const std::string& destination) {
        return monitor::SendFile(files, temp.PathOf("a.txt"), destination);
    }

    TempFolder temp;
    std::unique_ptr<monitor::FileSystem> real = platform::files::MakePosixFileSystem(300);
};

// One test, in this order: the library cannot be unloaded once it is in.
TEST_F(CupsLoading, OnlyAMapNamingACupsQueueLoadsTheLibrary_AtStartOrAtAReload) {
    ASSERT_FALSE(CupsInMemory()) << "this program must not link libcups";
    PrintingFileSystem files(*real, Parsed("LPT1 = /dev/null\nLPT2 = socket://127.0.0.1:9100\n"));
    EXPECT_FALSE(CupsInMemory());
    EXPECT_FALSE(files.CupsProblem());

    files.ReplaceMap(Parsed("LPT1 = /dev/null\nZEBRA = cups:Zebra\n"));
    EXPECT_TRUE(CupsInMemory());
    EXPECT_FALSE(files.CupsProblem());
    // A map without a cups: queue read after it leaves it in place.
    files.ReplaceMap(Parsed("LPT1 = /dev/null\n"));
    EXPECT_TRUE(CupsInMemory());
}

struct Unusable {
    const char* library;
    const char* why;
};

class CupsMissing : public CupsLoading, public ::testing::WithParamInterface<Unusable> {};

// The copy fails, as a copy that may succeed later (the job stays and is
// tried again), naming the library and the loader's reason; the runner keeps
// going, and its log has the same line at start.
TEST_P(CupsMissing, ACopyToACupsQueueFailsWithTheLoadersReason) {
    const Unusable& unusable = GetParam();
    PrintingFileSystem files(*real, Parsed("ZEBRA = cups:Zebra\n"), {}, {}, unusable.library);
    const std::string loader = headless::LoadCups(unusable.library).error;
    ASSERT_FALSE(loader.empty());
    EXPECT_NE(loader.find(unusable.why), std::string::npos) << loader;

    const auto problem = files.CupsProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(unusable.library), std::string::npos) << *problem;
    EXPECT_NE(problem->find(loader), std::string::npos) << *problem;

    const auto copy = Copy(files, "ZEBRA");
    EXPECT_FALSE(copy.Delivered());
    ASSERT_TRUE(copy.failure);
    EXPECT_EQ(copy.failure->kind, monitor::FileErrorKind::Other);
    EXPECT_NE(copy.failure->detail.find("cups:Zebra"), std::string::npos) << copy.failure->detail;
    EXPECT_NE(copy.failure->detail.find(loader), std::string::npos) << copy.failure->detail;
}

INSTANTIATE_TEST_SUITE_P(Libraries, CupsMissing,
                         ::testing::Values(
                             // Not installed.
                             Unusable{"libcups-ausente.so.2", "libcups-ausente.so.2"},
                             // There, but not libcups: its functions are missing.
                             Unusable{"libc.so.6", "cupsServer"}));

}  // namespace
