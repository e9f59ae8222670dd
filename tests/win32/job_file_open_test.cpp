// Job files are what they say: a batch or data file that is a link to another file is refused; the logo may be one.
#include "platform/files.h"
#include "platform/win32/files.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

using monitor::FileErrorKind;
using platform::files::win32::OpenJobFile;
using testing_support::FromUtf8;
using testing_support::TempFolder;

std::string ReadAll(HANDLE file) {
    std::string bytes;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

// Wine makes no reparse points, so what the handle reports is stood in for
// here, as Windows documents it for a name opened with
// FILE_FLAG_OPEN_REPARSE_POINT: the attribute and the point's tag.
platform::files::win32::AttributeTagQuery ReportingTag(DWORD tag) {
    return [tag](HANDLE file, FILE_ATTRIBUTE_TAG_INFO& info) {
        if (!platform::files::win32::SystemAttributeTagQuery(file, info)) return FALSE;
        info.FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        info.ReparseTag = tag;
        return TRUE;
    };
}

TEST(JobFileOpen, ALinkToAnotherFileIsRefusedAndAPointThatHoldsTheFilesOwnDataIsRead) {
    TempFolder temp;
    temp.Write("x.txt", "^XA^FDetiqueta^FS^XZ");
    const struct {
        const char* what;
        DWORD tag;
        bool refused;
        const char* named;  // what the refusal calls it
    } cases[] = {
        {"symbolic link", IO_REPARSE_TAG_SYMLINK, true, "link simbólico"},
        {"junction or mount point", IO_REPARSE_TAG_MOUNT_POINT, true, "junção"},
        {"another name surrogate (a WSL link)", 0xA000001D, true, "0xA000001D"},
        {"cloud placeholder", IO_REPARSE_TAG_CLOUD, false, ""},
        {"deduplicated file", IO_REPARSE_TAG_DEDUP, false, ""},
        {"compressed file", IO_REPARSE_TAG_WOF, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const auto file = OpenJobFile(temp.PathOf("x.txt"), ReportingTag(c.tag));
            EXPECT_FALSE(c.refused) << "opened";
            EXPECT_EQ(ReadAll(file.Get()), "^XA^FDetiqueta^FS^XZ");
        } catch (const monitor::FileError& error) {
            EXPECT_TRUE(c.refused) << error.what() << ": " << error.Failure().detail;
            EXPECT_EQ(error.Failure().kind, FileErrorKind::Refused);
            EXPECT_EQ(error.Path(), temp.PathOf("x.txt"));
            EXPECT_NE(error.Failure().detail.find(c.named), std::string::npos) << error.Failure().detail;
        }
    }
}

TEST(JobFileOpen, APlainFileIsReadAndAFailedQueryKeepsItsCode) {
    TempFolder temp;
    temp.Write("x.bat", "copy x.txt > LPT1");
    EXPECT_EQ(ReadAll(OpenJobFile(temp.PathOf("x.bat")).Get()), "copy x.txt > LPT1");
    try {
        OpenJobFile(temp.PathOf("x.bat"), [](HANDLE, FILE_ATTRIBUTE_TAG_INFO&) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        });
        FAIL() << "a file nobody could look at was opened";
    } catch (const monitor::FileError& error) {
        EXPECT_EQ(error.Failure().systemCode, ERROR_INVALID_FUNCTION);
    }
}

// On a system that makes symbolic links (Windows with developer mode or the
// privilege to create them), through the file layer: the job's batch and
// data files are refused, the logo follows its link.
TEST(JobFileOpen, RealSymbolicLinksAreRefusedForJobFilesAndFollowedForTheLogo) {
    TempFolder temp;
    temp.Write("segredo.txt", "dados de outra pessoa");
    const std::wstring link = FromUtf8(temp.PathOf("0.txt")).wstring();
    const std::wstring target = FromUtf8(temp.PathOf("segredo.txt")).wstring();
    CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system makes no symbolic links here (Wine reports success and makes nothing)";
    }
    const auto files = platform::files::MakeNativeFileSystem();
    try {
        files->OpenRead(temp.PathOf("0.txt"));
        ADD_FAILURE() << "the link was followed";
    } catch (const monitor::FileError& error) {
        EXPECT_EQ(error.Failure().kind, FileErrorKind::Refused);
        EXPECT_NE(error.Failure().detail.find("link simbólico"), std::string::npos) << error.Failure().detail;
    }
    try {
        files->BeginRewrite(temp.PathOf("0.txt"), temp.PathOf(".etiquetas-tmp-0.txt"));
        ADD_FAILURE() << "the merge took the link for the data file";
    } catch (const monitor::FileError& error) {
        EXPECT_EQ(error.Failure().kind, FileErrorKind::Refused) << error.Failure().detail;
    }
    EXPECT_EQ(files->ReadAndHold(temp.PathOf("0.txt"), 1024)->Bytes(), "dados de outra pessoa");
}

}  // namespace
