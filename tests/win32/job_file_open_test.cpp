// Job files are what they say: a batch or data file that is a link to another file is refused; the logo may be one.
#include "monitor/job_files.h"
#include "monitor/logo_merge.h"
#include "platform/files.h"
#include "platform/win32/files.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

using monitor::FileErrorKind;
using monitor::FileStamp;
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

// The stamp a job file's own read handle gives is the one its name gives, while nobody writes it: the label checks
// through the handle, at its end, that the data file it sent is still the one checked by name before the wait. A
// change of its times through a handle the deny-write open lets in shows in both.
TEST(JobFileOpen, TheStampThroughTheReadHandleIsTheStampByName) {
    TempFolder temp;
    temp.Write("x.txt", "^XA^FDetiqueta^FS^XZ");
    const auto files = platform::files::MakeNativeFileSystem();
    const auto data = files->OpenRead(temp.PathOf("x.txt"));

    const FileStamp byName = files->Stamp(temp.PathOf("x.txt")).value_or(FileStamp{});
    const FileStamp byHandle = data->StampNow();
    EXPECT_EQ(byHandle.size, 20u);
    EXPECT_NE(byHandle.file, 0u);
    EXPECT_EQ(byHandle.links, 1u);
    EXPECT_EQ(byHandle, byName);

    ASSERT_TRUE(testing_support::SetModifiedTime(temp.PathOf("x.txt"), 116444736000000000LL));
    const FileStamp touched = data->StampNow();
    EXPECT_NE(touched.modified, byHandle.modified);
    EXPECT_EQ(touched, files->Stamp(temp.PathOf("x.txt")).value_or(FileStamp{}));
    EXPECT_NE(data->NativeHandle(), 0);
}

// A job file's second name shows in its stamp, by name and through its handle: a job folder others may write refuses
// such a file, which may be one of the user's own files linked in.
TEST(JobFileOpen, AHardLinkShowsAsASecondNameInTheStamp) {
    TempFolder temp;
    temp.Write("x.txt", "^XA^FDsegredo^FS^XZ");
    ASSERT_TRUE(
        CreateHardLinkW(FromUtf8(temp.PathOf("y.txt")).c_str(), FromUtf8(temp.PathOf("x.txt")).c_str(), nullptr))
        << GetLastError();
    const auto files = platform::files::MakeNativeFileSystem();
    EXPECT_EQ(files->Stamp(temp.PathOf("y.txt")).value_or(FileStamp{}).links, 2u);
    EXPECT_EQ(files->OpenRead(temp.PathOf("y.txt"))->StampNow().links, 2u);
}

// On a system that makes symbolic links (Windows with developer mode or the
// privilege to create them), through the file layer: the job's batch and
// data files are refused, and so is a logo: it would splice the file it names into every label.
TEST(JobFileOpen, RealSymbolicLinksAreRefusedForJobFilesAndForTheLogo) {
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
    temp.Write("Logomarca.prn", "LOGO");
    monitor::LogoMerge merge(*files, temp.PathOf("Logomarca.prn"));
    EXPECT_THROW(merge.InserirLogomarca(temp.PathOf("0.txt"), files->Stamp(temp.PathOf("0.txt")).value_or(FileStamp{})),
                 monitor::JobFileRefused)
        << "the merge took the link for the data file";
    try {
        files->ReadAndHold(temp.PathOf("0.txt"), 1024);
        ADD_FAILURE() << "a logo that is a link was read";
    } catch (const monitor::FileError& error) {
        EXPECT_EQ(error.Failure().refusal, monitor::Refusal::Link) << error.Failure().detail;
    }
}

}  // namespace
