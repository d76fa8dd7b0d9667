#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "error_message.h"
#include "temp_dir.h"
#include "util/file.h"
#include "util/lock.h"

namespace mevo {
namespace {

class SaveLockTest : public testing::Test {
protected:
    Expected<SaveLock> Take() {
        Directory directory = TRY(OpenDirectory(dir.path().string(), {"open", "conf"}));
        return SaveLock::Take(directory, "conf", "conf");
    }
    UniqueFd OpenLockFile() { return UniqueFd(::open((dir / ".conf.lock").c_str(), O_RDONLY | O_CLOEXEC)); }

    TempDir dir;
};

TEST_F(SaveLockTest, HoldsAnFlockOnTheLockFileWhileItLives) {
    {
        auto lock = Take();
        ASSERT_TRUE(lock) << Message(lock.error());
        EXPECT_TRUE(lock->held());
        EXPECT_EQ(Status(dir / ".conf.lock").st_mode & 07777, 0600u);
        UniqueFd other = OpenLockFile();
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "another run must wait";
    }
    {
        UniqueFd other = OpenLockFile();
        EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "released at the end of its scope";
    }
    EXPECT_TRUE(Take()) << "the lock file stays and serves again";
}

TEST_F(SaveLockTest, WaitsForTheHolderToLetGo) {
    WriteFile(dir / ".conf.lock", "");
    ::chmod((dir / ".conf.lock").c_str(), 0600);
    UniqueFd holder = OpenLockFile();
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::flock(holder.get(), LOCK_UN);
    });
    auto lock = Take();
    release.join();
    ASSERT_TRUE(lock) << Message(lock.error());
    EXPECT_TRUE(lock->held());
}

TEST_F(SaveLockTest, WhatIsNotTheUsersOwnRegularFileGoesUnused) {
    ASSERT_EQ(::mkfifo((dir / ".conf.lock").c_str(), 0600), 0);
    auto lock = Take();
    ASSERT_TRUE(lock) << Message(lock.error());
    EXPECT_FALSE(lock->held());

    ::unlink((dir / ".conf.lock").c_str());
    ASSERT_EQ(::symlink("elsewhere", (dir / ".conf.lock").c_str()), 0);
    lock = Take();
    ASSERT_TRUE(lock) << Message(lock.error());
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere")) << "a link there is not followed";
}

}  // namespace
}  // namespace mevo
