// The one-monitor lock on Windows: a file in the job folder held open without sharing.
#include "platform/instance_lock.h"
#include "monitor/job_files.h"
#include "platform/files.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <system_error>

namespace {

using platform::instance::kLockFileName;
using platform::instance::TryLockJobFolder;
using testing_support::TempFolder;

class InstanceLockTest : public ::testing::Test {
protected:
    std::wstring LockPath() const {
        return testing_support::FromUtf8(temp.PathOf(std::string(kLockFileName))).wstring();
    }
    TempFolder temp;
};

TEST_F(InstanceLockTest, SecondTakerIsToldAnotherMonitorRunsUntilTheFirstLetsGo) {
    auto first = TryLockJobFolder(temp.Text());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(TryLockJobFolder(temp.Text()), nullptr);

    first.reset();
    EXPECT_NE(TryLockJobFolder(temp.Text()), nullptr) << "a lock file left behind must not keep the next monitor out";
}

TEST_F(InstanceLockTest, LockFileIsHiddenAndNobodyMayOpenOrDeleteItWhileHeld) {
    const auto lock = TryLockJobFolder(temp.Text());
    ASSERT_NE(lock, nullptr);

    const DWORD attributes = GetFileAttributesW(LockPath().c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);

    // What another session, user or machine would try.
    const HANDLE other =
        CreateFileW(LockPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    const DWORD openError = GetLastError();
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    EXPECT_FALSE(DeleteFileW(LockPath().c_str()));
}

TEST_F(InstanceLockTest, TheSameFolderSpeltInAnotherCaseIsTheSameLock) {
    const auto lock = TryLockJobFolder(temp.Text());
    ASSERT_NE(lock, nullptr);
    std::wstring upper = testing_support::FromUtf8(temp.Text()).wstring();
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    EXPECT_EQ(TryLockJobFolder(testing_support::ToUtf8(upper)), nullptr);
}

// Start-up's order: the folder is made the way a scan cycle makes it, then locked.
TEST_F(InstanceLockTest, MissingFolderPreparedFirstCanBeLocked) {
    const auto files = platform::files::MakeNativeFileSystem();
    const std::string folder = monitor::PrepareJobFolder(*files, temp.PathOf("a/EtiquetasTermicas/"));
    EXPECT_EQ(folder, temp.PathOf("a/EtiquetasTermicas/"));
    EXPECT_NE(TryLockJobFolder(folder), nullptr);
    EXPECT_TRUE(files->ListBatchFiles(folder).names.empty()) << "the lock file is never taken for a job";
}

TEST_F(InstanceLockTest, MissingFolderIsAnErrorWithItsCodeNotAnotherMonitor) {
    try {
        TryLockJobFolder(temp.PathOf("missing/"));
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ERROR_PATH_NOT_FOUND);
        EXPECT_NE(std::string(error.what()).find(std::string(kLockFileName)), std::string::npos);
    }
}

// In a folder others may write, a link planted under the lock file's name
// would have the lock create or open a file wherever it leads. The lock
// fails with its cause instead, and the file behind the link is untouched.
class PlantedLockFile : public InstanceLockTest {
protected:
    PlantedLockFile() {
        temp.MakeFolder("perfil");
        temp.Write("perfil/segredo.txt", "do usuário");
    }
    std::wstring Victim() const { return testing_support::FromUtf8(temp.PathOf("perfil/segredo.txt")).wstring(); }
    // The code the lock failed with, or 0.
    DWORD LockFailure() const {
        try {
            const auto lock = TryLockJobFolder(temp.Text());
            ADD_FAILURE() << "the lock was taken through a planted link";
            return 0;
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find(std::string(kLockFileName)), std::string::npos) << error.what();
            return static_cast<DWORD>(error.code().value());
        }
    }
    void ExpectVictimUntouched() const {
        EXPECT_EQ(temp.Read("perfil/segredo.txt"), "do usuário");
        const DWORD attributes = GetFileAttributesW(Victim().c_str());
        EXPECT_EQ(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << "the lock's attributes reached the file behind the link";
        const HANDLE open = CreateFileW(Victim().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(open, INVALID_HANDLE_VALUE) << "the file behind the link is still held: " << GetLastError();
        if (open != INVALID_HANDLE_VALUE) CloseHandle(open);
    }
};

TEST_F(PlantedLockFile, AHardLinkToAnotherFileIsRefusedAndThatFileLeftAlone) {
    ASSERT_TRUE(CreateHardLinkW(LockPath().c_str(), Victim().c_str(), nullptr)) << GetLastError();
    EXPECT_EQ(LockFailure(), static_cast<DWORD>(ERROR_TOO_MANY_LINKS));
    ExpectVictimUntouched();
}

// Making a symbolic link needs a right (or developer mode) that not every
// account has, and Wine reports success and makes nothing: then the case is
// skipped.
TEST_F(PlantedLockFile, ASymbolicLinkIsNeverFollowedNorIsItsTargetCreated) {
    const std::wstring missing = testing_support::FromUtf8(temp.PathOf("perfil/Startup.lnk")).wstring();
    CreateSymbolicLinkW(LockPath().c_str(), missing.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = GetFileAttributesW(LockPath().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system makes no symbolic links here";
    }
    EXPECT_EQ(LockFailure(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    EXPECT_FALSE(temp.Exists("perfil/Startup.lnk")) << "OPEN_ALWAYS created the file the link leads to";

    ASSERT_TRUE(DeleteFileW(LockPath().c_str()));
    ASSERT_TRUE(
        CreateSymbolicLinkW(LockPath().c_str(), Victim().c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    EXPECT_EQ(LockFailure(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    ExpectVictimUntouched();
}

}  // namespace
