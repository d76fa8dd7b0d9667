#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

#include "error_message.h"
#include "temp_dir.h"
#include "util/file.h"
#include "util/lock.h"

namespace mevo {
namespace {

UniqueFd OpenDirectoryAgain(const TempDir& dir, int flags = O_RDONLY) {
    return UniqueFd(::open(dir.path().c_str(), flags | O_DIRECTORY | O_CLOEXEC));
}

TEST(LockDirectory, HoldsTheLockUntilTheDescriptorCloses) {
    TempDir dir;
    UniqueFd first = OpenDirectoryAgain(dir);
    auto held = LockDirectory(first.get(), "conf");
    ASSERT_TRUE(held) << Message(held.error());
    EXPECT_TRUE(*held);

    UniqueFd other = OpenDirectoryAgain(dir);
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "another run must wait";
    first.Close();
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(LockDirectory, WaitsForTheHolderToLetGo) {
    TempDir dir;
    UniqueFd holder = OpenDirectoryAgain(dir);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::flock(holder.get(), LOCK_UN);
    });
    UniqueFd waiting = OpenDirectoryAgain(dir);
    auto held = LockDirectory(waiting.get(), "conf");
    release.join();
    ASSERT_TRUE(held) << Message(held.error());
    EXPECT_TRUE(*held);
}

TEST(LockDirectory, ADirectoryOpenedOnlyForItsPathGoesUnlocked) {
    TempDir dir;
    UniqueFd pathOnly = OpenDirectoryAgain(dir, O_PATH);
    auto held = LockDirectory(pathOnly.get(), "conf");
    ASSERT_TRUE(held) << Message(held.error());
    EXPECT_FALSE(*held);
}

}  // namespace
}  // namespace mevo
