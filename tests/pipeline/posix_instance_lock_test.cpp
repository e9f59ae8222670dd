// The one-monitor lock on POSIX: one holder per folder however its path is
// spelt, a hidden file only its owner can open, gone with its holder.
#include "platform/instance_lock.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <system_error>

namespace {

using testing_support::TempFolder;

// GoogleTest builds a new fixture object for each test, so "home" is made by the constructor
// before every test body.
class PosixInstanceLockTest : public ::testing::Test {
protected:
    PosixInstanceLockTest() { temp.MakeFolder("home"); }
    // Keep the final slash: tests append the lock file's name straight to this text.
    std::string Home() const { return temp.PathOf("home/"); }
    TempFolder temp;
};

TEST_F(PosixInstanceLockTest, EverySpellingOfTheFolderMeetsTheSameLock) {
    ASSERT_EQ(::symlink(temp.PathOf("home").c_str(), temp.PathOf("link").c_str()), 0);
    // Held in a named variable so the lock outlives the loop; a discarded result would leave
    // nothing for the other spellings to meet.
    const auto first = platform::instance::TryLockJobFolder(Home());
    ASSERT_TRUE(first);
    // "link/" reaches the folder only through the symbolic link, so comparing path texts, even
    // tidied ones, would miss that the lock is taken.
    for (const std::string& spelling : {temp.PathOf("home/"), temp.PathOf("/home/"), temp.PathOf("./home/"),
                                        temp.PathOf("home/../home/"), temp.PathOf("link/")}) {
        SCOPED_TRACE(spelling);
        EXPECT_FALSE(platform::instance::TryLockJobFolder(spelling));
    }
}

TEST_F(PosixInstanceLockTest, TheLockGoesWithItsHolder) {
    auto first = platform::instance::TryLockJobFolder(Home());
    ASSERT_TRUE(first);
    // Destroys the holder before the second try, which would otherwise be refused as in the test
    // above.
    first.reset();
    EXPECT_TRUE(platform::instance::TryLockJobFolder(Home()));
}

TEST_F(PosixInstanceLockTest, TheLockFileIsHiddenAndOnlyItsOwnerMayOpenIt) {
    const auto lock = platform::instance::TryLockJobFolder(Home());
    ASSERT_TRUE(lock);
    // lstat describes the name itself, so a symbolic link there would fail the S_ISREG check
    // instead of passing for its target.
    struct stat info {};
    ASSERT_EQ(::lstat((Home() + std::string(platform::instance::kLockFileName)).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so 0100600 gives 0600
    // while 0104600 would fail.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(platform::instance::kLockFileName.front(), '.');
}

TEST_F(PosixInstanceLockTest, ASymbolicLinkUnderTheLocksNameIsRefusedNotFollowed) {
    temp.Write("elsewhere", "x");
    const std::string planted = Home() + std::string(platform::instance::kLockFileName);
    // The target exists and is writable, so following the link would open it without an error and
    // reach FAIL.
    ASSERT_EQ(::symlink(temp.PathOf("elsewhere").c_str(), planted.c_str()), 0);
    try {
        platform::instance::TryLockJobFolder(Home());
        FAIL() << "a planted link was followed";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
    }
    EXPECT_EQ(temp.Read("elsewhere"), "x");
}

TEST_F(PosixInstanceLockTest, AMissingFolderKeepsItsSystemCode) {
    try {
        // An absent folder must throw; an empty result means that somebody else holds the lock.
        platform::instance::TryLockJobFolder(temp.PathOf("nada/"));
        FAIL() << "no error for a missing folder";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

}  // namespace
