// Directory part, file name and data path rules, for both path styles on every build.
#include "monitor/paths.h"

#include <gtest/gtest.h>

namespace {

using monitor::PathStyle;

// One table row. The style is part of the row, so a single table can mix both sets of rules and no
// case depends on the platform the test runs on.
struct PathCase {
    PathStyle style;
    const char* input;
    const char* expected;
    // GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
    // failing row would show up as raw bytes.
    friend void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }
};

class DirectoryPartTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DirectoryPartTest, FollowsTheFolderRule) {
    const PathCase& c = GetParam();
    EXPECT_EQ(monitor::DirectoryPart(c.input, c.style), c.expected) << c.input;
}

// One closing delimiter is dropped ("C:\\EtiquetasTermicas\\" keeps its folder name), otherwise
// the last component goes ("C:\\Pasta\\Sub" gives "C:\\Pasta"). Roots stay whole, a doubled
// closing delimiter is kept, and a drive's colon also ends the folder, so "C:x" gives "C:". Each
// style ignores the other's slash: "/home/x/" has no folder under Windows rules.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryPartTest,
    ::testing::Values(PathCase{PathStyle::Windows, "C:\\EtiquetasTermicas\\", "C:\\EtiquetasTermicas"},
                      PathCase{PathStyle::Windows, "C:\\Pasta\\Sub", "C:\\Pasta"},
                      PathCase{PathStyle::Windows, "C:\\", "C:\\"}, PathCase{PathStyle::Windows, "C:", "C:"},
                      PathCase{PathStyle::Windows, "C:x", "C:"}, PathCase{PathStyle::Windows, "\\Pasta", "\\"},
                      PathCase{PathStyle::Windows, "\\\\servidor\\fila", "\\\\servidor"},
                      PathCase{PathStyle::Windows, "C:\\a\\\\", "C:\\a\\\\"},
                      PathCase{PathStyle::Windows, "semPasta", ""}, PathCase{PathStyle::Windows, "", ""},
                      PathCase{PathStyle::Windows, "/home/x/", ""},
                      PathCase{PathStyle::Posix, "/home/u/EtiquetasTermicas/", "/home/u/EtiquetasTermicas"},
                      PathCase{PathStyle::Posix, "/home/u/Pasta", "/home/u"}, PathCase{PathStyle::Posix, "/", "/"},
                      PathCase{PathStyle::Posix, "/Pasta", "/"}, PathCase{PathStyle::Posix, "rel/dir/", "rel/dir"},
                      PathCase{PathStyle::Posix, "C:\\x", ""}));

// Needs its own fixture: a table runs through every TEST_P of its class, so sharing one would
// check these rows against DirectoryPart too.
class DataPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DataPathTest, ReplacesOnlyTheLastExtension) {
    const PathCase& c = GetParam();
    EXPECT_EQ(monitor::DataPath(c.input, c.style), c.expected) << c.input;
}

// A dot counts only after the last delimiter: in "C:\\E.d\\semext" it belongs to the folder, so
// ".txt" is appended. Under POSIX rules a backslash is part of the name, hence "a\\b.bat" becomes
// "a\\b.txt".
INSTANTIATE_TEST_SUITE_P(Cases, DataPathTest,
                         ::testing::Values(PathCase{PathStyle::Windows, "C:\\E\\X.bat", "C:\\E\\X.txt"},
                                           PathCase{PathStyle::Windows, "C:\\E\\X.BAT", "C:\\E\\X.txt"},
                                           PathCase{PathStyle::Windows, "C:\\E\\a.b.bat", "C:\\E\\a.b.txt"},
                                           PathCase{PathStyle::Windows, "C:\\E.d\\semext", "C:\\E.d\\semext.txt"},
                                           PathCase{PathStyle::Windows, "C:semext", "C:semext.txt"},
                                           PathCase{PathStyle::Posix, "/e/X.Bat", "/e/X.txt"},
                                           PathCase{PathStyle::Posix, "/e.d/semext", "/e.d/semext.txt"},
                                           PathCase{PathStyle::Posix, "/e/a\\b.bat", "/e/a\\b.txt"}));

TEST(FileNamePart, TakesTheTextAfterTheLastDelimiter) {
    EXPECT_EQ(monitor::FileNamePart("C:\\E\\X.bat", PathStyle::Windows), "X.bat");
    // A drive's colon ends the folder part even with no backslash after it.
    EXPECT_EQ(monitor::FileNamePart("C:X.bat", PathStyle::Windows), "X.bat");
    EXPECT_EQ(monitor::FileNamePart("/e/X.bat", PathStyle::Posix), "X.bat");
    EXPECT_EQ(monitor::FileNamePart("X.bat", PathStyle::Posix), "X.bat");
}

// The temporary file sits in the data file's own folder, is hidden, keeps one
// name for one data file across runs (so a leftover is found again) and
// differs between data files.
TEST(TemporaryPathFor, StaysBesideItsFileAndTellsFilesApart) {
    const std::string a = monitor::TemporaryPathFor("C:\\E\\a.txt", PathStyle::Windows);
    EXPECT_EQ(monitor::FolderWithDelimiter(a, PathStyle::Windows), "C:\\E\\");
    // With start position 0, rfind can match only at the very beginning, so 0 means the name
    // starts with the prefix.
    EXPECT_EQ(monitor::FileNamePart(a, PathStyle::Windows).rfind(monitor::kTemporaryPrefix, 0), 0u);
    // Any random, time or process part in the name would break this equality.
    EXPECT_EQ(monitor::TemporaryPathFor("C:\\E\\a.txt", PathStyle::Windows), a);
    EXPECT_NE(monitor::TemporaryPathFor("C:\\E\\b.txt", PathStyle::Windows), a);
    // A bare name must stay bare; a delimiter put in front would move the temporary file to the
    // root folder.
    EXPECT_EQ(monitor::FolderWithDelimiter(monitor::TemporaryPathFor("a.txt", PathStyle::Posix), PathStyle::Posix), "");
    EXPECT_EQ(monitor::FolderWithDelimiter(monitor::TemporaryPathFor("/j/a.txt", PathStyle::Posix), PathStyle::Posix),
              "/j/");
}

}  // namespace
