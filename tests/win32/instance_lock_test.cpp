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

}  // namespace
