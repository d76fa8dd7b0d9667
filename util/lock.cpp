#include "util/lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "util/file_identity.h"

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

// A lock file is a regular file of root's or the saving user's own that
// no other user can open: anything else at its name was put there by
// someone who may write the directory, and locking it would let them hold
// up saves. A second name of a file only its owner may open (which anyone
// who may write the directory can make where fs.protected_hardlinks is off,
// and, in a sticky one, never remove) opens it to nobody else.
bool IsLockFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && (status.st_uid == 0 || status.st_uid == ::geteuid()) &&
           (status.st_nlink == 1 || (status.st_mode & 077) == 0);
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
    UniqueFd found(RetryOnInterrupt([&] { return ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat status;
    if (!found || RetryOnInterrupt([&] { return ::fstat(found.get(), &status); }) != 0)
        return -1;
    if (!IsLockFile(status)) {
        errno = EEXIST;
        return -1;
    }
    // The very file looked at: a FIFO or device put at the name meanwhile
    // is not opened.
    return Reopen(found.get(), directory, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

// A fresh lock file in the place of one that others may open (made by
// hand, say): someone may hold that one open already, and no chmod would
// take it from them. The fresh one is made beside it and renamed over it.
int ReplaceLockFile(int directory, const char* name) {
    char fresh[NAME_MAX + 1];
    std::size_t length = std::strlen(name);
    if (length + 4 > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::copy_n(".new", 5, std::copy_n(name, length, fresh));
    // What a run that died here left.
    ::unlinkat(directory, fresh, 0);
    UniqueFd fd(RetryOnInterrupt([&] { return ::openat(directory, fresh, kOpenFlags | O_CREAT | O_EXCL, 0600); }));
    if (!fd)
        return -1;
    if (::renameat(directory, fresh, directory, name) != 0) {
        int errnum = errno;
        ::unlinkat(directory, fresh, 0);
        errno = errnum;
        return -1;
    }
    return fd.Release();
}

// Whether the name still leads to the locked file: another run may have put
// a fresh lock file in its place while this one waited.
bool StillNamed(int directory, const char* name, int fd) {
    struct stat named, locked;
    return ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &locked) == 0 &&
           SameFile(named, locked);
}

}  // namespace

Expected<SaveLock> SaveLock::Take(const Directory& directory, std::string_view name, std::string_view displayPath) {
    char lockName[NAME_MAX + 1];
    if (name.size() + 6 > NAME_MAX)
        return SystemError("lock", displayPath, ENAMETOOLONG);
    lockName[0] = '.';
    std::copy_n(".lock", 6, std::copy(name.begin(), name.end(), lockName + 1));

    for (int attempt = 0;; ++attempt) {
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
        if ((status.st_mode & 077) != 0) {
            lock.fd_ = UniqueFd(ReplaceLockFile(directory.fd.get(), lockName));
            if (!lock.fd_)
                return SystemError("lock", displayPath, errno);
        }
        TRY(WaitForLock(lock.fd_.get(), displayPath));
        if (StillNamed(directory.fd.get(), lockName, lock.fd_.get()))
            return lock;
        // Names that keep changing under the lock are no lock at all.
        if (attempt == 2)
            return SystemError("lock", displayPath, EAGAIN);
    }
}

}  // namespace mevo
