#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.h"
#include "util/system/system.h"

namespace mevo {
namespace {

// Written by the SIGALRM handler: how many times it interrupted the wait,
// and the pipe that tells the lock's holder to let go after a few.
volatile std::sig_atomic_t interruptions = 0;
int releaseLock = -1;

void OnAlarm(int) {
    int saved = errno;
    interruptions = interruptions + 1;
    if (interruptions == 3 && ::write(releaseLock, "x", 1) != 1)
        ::_exit(2);
    errno = saved;
}

// A wait for a lock that a signal interrupts (no SA_RESTART) again and again
// still ends holding the lock: the holder lets go only after the third
// interruption, so a call that gave up at EINTR would fail.
TEST(System, InterruptedCallsAreMadeAgain) {
    TempDir dir;
    std::string path = dir / "lock";
    WriteFile(path, "");
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    releaseLock = release[1];
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open(path.c_str(), O_RDONLY);
        char byte;
        if (::flock(fd, LOCK_EX) != 0 || ::write(held[1], "h", 1) != 1 || ::read(release[0], &byte, 1) != 1)
            ::_exit(1);
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);

    struct sigaction alarm {};
    alarm.sa_handler = OnAlarm;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &alarm, &previous), 0);
    itimerval every{{0, 2000}, {0, 2000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
    auto fd = sys::Openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd);
    auto locked = sys::Flock(fd->get(), LOCK_EX);
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);

    // Should the wait have given up early, the holder still lets go.
    if (interruptions < 3) {
        ASSERT_EQ(::write(release[1], "x", 1), 1);
    }
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(locked) << locked.error().operation << ": " << std::strerror(locked.error().errnum);
    EXPECT_GE(interruptions, 3);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int end : {release[0], release[1], held[0], held[1]})
        ::close(end);
}

// A failure names the call and its errno, and no path: the caller knows
// what the call was for.
TEST(System, FailuresNameTheCallAndItsErrno) {
    TempDir dir;
    std::string missing = dir / "missing";
    auto opened = sys::Openat(AT_FDCWD, missing.c_str(), O_RDONLY);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().operation, "openat");
    EXPECT_EQ(opened.error().errnum, ENOENT);
    EXPECT_TRUE(opened.error().path.empty());

    auto status = sys::Fstatat(AT_FDCWD, missing.c_str(), AT_SYMLINK_NOFOLLOW);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().operation, "fstatat");
    auto synced = sys::Fsync(-1);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().operation, "fsync");
    EXPECT_EQ(synced.error().errnum, EBADF);
}

TEST(System, StatusOfAnOpenFileIsTheNamedOne) {
    TempDir dir;
    std::string path = dir / "file";
    WriteFile(path, "abc");
    UniqueFd fd = sys::Openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC).value();
    struct stat opened = sys::Fstat(fd.get()).value();
    struct stat named = sys::Fstatat(AT_FDCWD, path.c_str(), 0).value();
    EXPECT_EQ(opened.st_ino, named.st_ino);
    EXPECT_EQ(opened.st_size, 3);
}

}  // namespace
}  // namespace mevo
