#include "util/lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Where the user may not create the lock file (or it is root's), a save
// goes on without a lock, as it must where only root may save.
bool MayNotHaveLockFile(int errnum) { return errnum == EACCES || errnum == EPERM || errnum == EROFS; }

// Where something else is at the lock file's name (a link, a directory, a
// socket), or there is no room for it, the directory itself is locked: any
// reader of it can then hold up a save, but no two saves run at once.
bool LockFileCannotServe(int errnum) {
    return errnum == ENOSPC || errnum == EDQUOT || errnum == ELOOP || errnum == EISDIR || errnum == ENXIO;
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

}  // namespace

Expected<SaveLock> SaveLock::LockDirectory(const Directory& directory, std::string_view displayPath) {
    SaveLock lock;
    if (!directory.readable)
        return lock;
    // A description of its own, so that the lock ends with the value.
    lock.fd_ = UniqueFd(RetryOnInterrupt([&] { return ::openat(directory.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!lock.fd_)
        return SystemError("lock", displayPath, errno);
    TRY(WaitForLock(lock.fd_.get(), displayPath));
    return lock;
}

Expected<SaveLock> SaveLock::Take(const Directory& directory, std::string_view name, std::string_view displayPath) {
    char lockName[256];
    if (name.size() + 6 >= sizeof lockName)
        return SystemError("lock", displayPath, ENAMETOOLONG);
    std::copy(name.begin(), name.end(), lockName + 1);
    lockName[0] = '.';
    std::copy_n(".lock", 6, lockName + 1 + name.size());

    SaveLock lock;
    lock.fd_ = UniqueFd(RetryOnInterrupt([&] {
        return ::openat(directory.fd.get(), lockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    }));
    if (!lock.fd_ && MayNotHaveLockFile(errno))
        return lock;
    if (!lock.fd_ && !LockFileCannotServe(errno))
        return SystemError("lock", displayPath, errno);
    struct stat status {};
    if (lock.fd_ && RetryOnInterrupt([&] { return ::fstat(lock.fd_.get(), &status); }) != 0)
        return SystemError("lock", displayPath, errno);
    // Another user's file, or something else put at its name, is not used.
    if (!lock.fd_ || !S_ISREG(status.st_mode) || (status.st_uid != 0 && status.st_uid != ::geteuid()))
        return LockDirectory(directory, displayPath);
    // One made by hand that others may open would let them hold up every
    // save; from now on it is the owner's alone.
    if ((status.st_mode & 077) != 0)
        ::fchmod(lock.fd_.get(), status.st_mode & 0700);
    TRY(WaitForLock(lock.fd_.get(), displayPath));
    return lock;
}

}  // namespace mevo
