#include "util/lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mevo {
namespace {

// How long a run waits for another's save, and how the wait's end reads.
constexpr std::chrono::seconds kWait{10};
constexpr std::string_view kHeldTooLong = "held by another run for 10 seconds";
constexpr std::string_view kNotALockFile = "not a lock file of root's or the saving user's";

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Where the user may not create the lock file, or may not open root's, a
// save goes on without a lock, as it must where only root may save.
bool MayNotHaveLockFile(int errnum) { return errnum == EACCES || errnum == EPERM || errnum == EROFS; }

// A lock file is a regular file with no other name, of root's or the
// saving user's own: anything else at its name was put there by someone who
// may write the directory, and locking it would let them hold up saves.
bool IsLockFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && (status.st_uid == 0 || status.st_uid == ::geteuid());
}

// flock has no timeout of its own; polling with a growing pause keeps a
// queue of waiting runs cheap and bounds the wait.
Expected<> WaitForLock(int fd, std::string_view displayPath) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0)
            return {};
        if (errno != EWOULDBLOCK)
            return SystemError("lock", displayPath, errno);
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return PathError("lock", displayPath, kHeldTooLong);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

// The lock file at name, created when nothing is there yet; -1 with errno
// when it can be neither created nor opened, and with EEXIST where what is
// there is no lock file, which is then left unopened.
int OpenLockFile(int directory, const char* name) {
    // Created only where nothing is at the name: what another user put
    // there is never taken for one's own.
    int fd = RetryOnInterrupt([&] { return ::openat(directory, name, kOpenFlags | O_CREAT | O_EXCL, 0600); });
    if (fd >= 0 || errno != EEXIST)
        return fd;
    struct stat status;
    if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!IsLockFile(status)) {
        errno = EEXIST;
        return -1;
    }
    return RetryOnInterrupt([&] { return ::openat(directory, name, kOpenFlags); });
}

}  // namespace

Expected<SaveLock> SaveLock::Take(const Directory& directory, std::string_view name, std::string_view displayPath) {
    char lockName[NAME_MAX + 1];
    if (name.size() + 6 > NAME_MAX)
        return SystemError("lock", displayPath, ENAMETOOLONG);
    lockName[0] = '.';
    std::copy_n(".lock", 6, std::copy(name.begin(), name.end(), lockName + 1));

    SaveLock lock;
    lock.fd_ = UniqueFd(OpenLockFile(directory.fd.get(), lockName));
    if (!lock.fd_ && MayNotHaveLockFile(errno))
        return lock;
    // What took the name's place since it was looked at (a link, ELOOP)
    // is no lock file either.
    if (!lock.fd_)
        return errno == EEXIST || errno == ELOOP ? PathError("lock", displayPath, kNotALockFile)
                                                  : SystemError("lock", displayPath, errno);
    struct stat status;
    if (RetryOnInterrupt([&] { return ::fstat(lock.fd_.get(), &status); }) != 0)
        return SystemError("lock", displayPath, errno);
    if (!IsLockFile(status))
        return PathError("lock", displayPath, kNotALockFile);
    // One made by hand that others may open would let them hold up every
    // save; from now on it is the owner's alone.
    if ((status.st_mode & 077) != 0)
        ::fchmod(lock.fd_.get(), status.st_mode & 0700);
    TRY(WaitForLock(lock.fd_.get(), displayPath));
    return lock;
}

}  // namespace mevo
