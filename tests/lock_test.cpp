/*
 * Checks the lock that keeps two saves of one file apart: an flock on ".conf.lock" beside it, and
 * a second one on the file itself. An flock belongs to an open file description, so a second open
 * in this same process competes for it just as another process would. The tests take the lock
 * through the fixture and probe it from such a second open, without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "error_message.h"
#include "temp_dir.h"
#include "util/file.h"
#include "util/save/lock.h"

namespace mevo {
namespace {

class SaveLockTest : public testing::Test {
protected:
    // The Directory ends with this call while the lock it helped to take is handed on to the test.
    Expected<SaveLock> Take() {
        Directory directory = TRY(OpenDirectory(dir.path().string()));
        return InFile("conf", SaveLock::Take(directory, "conf"));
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
        // This scope also closes the probe, which holds the lock once its flock succeeds. Left
        // open, it would make the Take below wait for ever.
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
    // Take normally starts while the lock is held and has to wait about 100 ms. Should the thread
    // let go first, Take succeeds as well, so the test does not depend on the timing.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::flock(holder.get(), LOCK_UN);
    });
    auto lock = Take();
    // The join comes before the assertion: a failed ASSERT returns at once, and destroying a
    // thread not yet joined ends the program.
    release.join();
    ASSERT_TRUE(lock) << Message(lock.error());
    EXPECT_TRUE(lock->held());
}

// Something else at the lock file's name is left alone and fails the save.
TEST_F(SaveLockTest, WhatIsNotALockFileFailsTheSave) {
    // Each function puts something in the place of the lock file and returns 0 when that worked.
    // The last one makes a regular file with a link count of 2, so being a regular file is not
    // enough.
    std::vector<std::pair<std::string, std::function<int()>>> cases = {
        {"a FIFO", [&] { return ::mkfifo((dir / ".conf.lock").c_str(), 0600); }},
        {"a link", [&] { return ::symlink("elsewhere", (dir / ".conf.lock").c_str()); }},
        {"a directory", [&] { return ::mkdir((dir / ".conf.lock").c_str(), 0700); }},
        {"a second name of a file", [&] {
             WriteFile(dir / "other", "");
             return ::link((dir / "other").c_str(), (dir / ".conf.lock").c_str());
         }}};
    for (const auto& [name, plant] : cases) {
        // Clears what the case before left. It removes a link and not its target, and finding
        // nothing, as in the first round, is no error.
        std::filesystem::remove(dir / ".conf.lock");
        ASSERT_EQ(plant(), 0) << name;
        auto lock = Take();
        ASSERT_FALSE(lock) << name;
        EXPECT_EQ(Message(lock.error()), "lock conf: not a lock file of root's or the saving user's") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere")) << "a link there is not followed";
}

// The file's own flock outlives no save, though the file stays open and
// mapped after it (its text is printed from the mapping): another save
// waiting on it must not wait for the printing too.
TEST_F(SaveLockTest, LetsGoOfTheFileThoughItStaysOpenAndMapped) {
    WriteFile(dir / "conf", "a=1\n");
    UniqueFd file(::open((dir / "conf").c_str(), O_RDONLY | O_CLOEXEC));
    // The mapping keeps the open file description alive even after its descriptor is closed. An
    // flock on it therefore ends only when it is unlocked, not by closing the file.
    void* mapped = ::mmap(nullptr, 4, PROT_READ, MAP_SHARED, file.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    UniqueFd other(::open((dir / "conf").c_str(), O_RDONLY | O_CLOEXEC));
    {
        auto lock = Take();
        ASSERT_TRUE(lock) << Message(lock.error());
        auto held = lock->HoldFile(file.get());
        ASSERT_TRUE(held) << Message(held.error());
        // Moved into a variable of this scope, declared after the lock, so the file's flock is let
        // go first and the save lock after it.
        FileFlock flock = std::move(held).value();
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "another save must wait";
    }
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "still held after the save";
    ::munmap(mapped, 4);
}

}  // namespace
}  // namespace mevo
