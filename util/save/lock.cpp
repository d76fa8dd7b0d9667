#include "util/save/lock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file.h"
#include "util/system/file_identity.h"
#include "util/system/system.h"

namespace mevo {
namespace {

// How long a run waits for another's save, and how the wait's end reads.
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kWait = 10 * kNanosecondsPerSecond;
constexpr std::string_view kHeldTooLong = "held by another run for 10 seconds";
constexpr std::string_view kNotALockFile = "not a lock file of root's or the saving user's";
// The pauses between two looks at the lock, from the first to the longest.
constexpr std::int64_t kFirstPause = 1'000'000, kLongestPause = 16'000'000;

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Where the user may not create the lock file, or may not open root's, a
// save goes on without it, under the flock on the file alone.
bool MayNotHaveLockFile(int errnum) { return errnum == EACCES || errnum == EPERM || errnum == EROFS; }

// A lock file is a regular file of root's, the saving user's or the
// directory owner's own that no other user can open: anything else at its
// name was put there by someone who may write the directory, and locking
// it would let them hold up saves. The directory's owner, who may put
// anything at the name, can fail every save so already: a lock file of
// that user's, made by that user's first save, gives them nothing more. A
// second name of a file only its owner may open (which anyone who may
// write the directory can make where fs.protected_hardlinks is off, and,
// in a sticky one, never remove) opens it to nobody else. One whose name
// another run's fresh one took a moment ago has no name left: it is no
// second name, and the name is looked at again.
bool IsLockFile(const struct stat& status, uid_t directoryOwner) {
    return S_ISREG(status.st_mode) &&
           (status.st_uid == 0 || status.st_uid == ::geteuid() || status.st_uid == directoryOwner) &&
           (status.st_nlink <= 1 || (status.st_mode & 077) == 0);
}

// The directory's owner; root, who is trusted anyway, where its status
// cannot be had.
uid_t OwnerOf(const Directory& directory) {
    auto status = StatusOf(directory);
    return status ? status->st_uid : 0;
}

// The monotonic clock, in nanoseconds.
Expected<std::int64_t> Now() {
    timespec now = TRY(sys::ClockGettime(CLOCK_MONOTONIC));
    return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// flock has no timeout of its own; polling with a growing pause keeps a
// queue of waiting runs cheap and bounds the wait, which ends at deadline.
// A wait that ends so fails with errno 0; flock's own failures keep theirs.
Expected<> WaitUntil(std::int64_t deadline, int fd) {
    for (std::int64_t pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
        auto locked = sys::Flock(fd, LOCK_EX | LOCK_NB);
        if (locked)
            return {};
        if (locked.error().errnum != EWOULDBLOCK)
            return As("lock", std::move(locked));
        std::int64_t now = TRY(As("lock", Now()));
        if (now >= deadline)
            return Fail("lock", kHeldTooLong);
        std::int64_t sleep = std::min(pause, deadline - now);
        timespec duration{static_cast<time_t>(sleep / kNanosecondsPerSecond),
                          static_cast<long>(sleep % kNanosecondsPerSecond)};
        TRY(As("lock", sys::Nanosleep(duration)));
    }
}

Expected<> WaitForLock(int fd) {
    std::int64_t now = TRY(As("lock", Now()));
    return WaitUntil(now + kWait, fd);
}

// What OpenLockFile fails with where what is at the name is no lock file.
Unexpected<Error> NotALockFile() { return Unexpected(Error{{}, {}, 0, kNotALockFile, {}}); }

// The lock file at name, created when nothing is there yet. What is there
// and is no lock file is left unopened (NotALockFile); any other failure is
// the call's. The one there is looked for first: it is there on every save
// but the first.
Expected<UniqueFd> OpenLockFile(const Directory& directory, const char* name) {
    int at = directory.fd.get();
    // Where nobody else can put a FIFO or a device at the name, the file is
    // opened at once, and the caller looks at it open.
    if (IsWrittenByTrustedAlone(directory)) {
        auto opened = sys::Openat(at, name, kOpenFlags);
        if (opened || opened.error().errnum != ENOENT)
            return opened;
    }
    auto found = sys::Openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!found && found.error().errnum == ENOENT) {
        // Created only where nothing is at the name: what another user put
        // there is never taken for one's own.
        auto created = sys::Openat(at, name, kOpenFlags | O_CREAT | O_EXCL, 0600);
        if (created || created.error().errnum != EEXIST)
            return created;
        // Another run's, made meanwhile.
        found = sys::Openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    UniqueFd path = TRY(std::move(found));
    struct stat status = TRY(sys::Fstat(path.get()));
    if (!IsLockFile(status, OwnerOf(directory)))
        return NotALockFile();
    // The very file looked at: a FIFO or device put at the name meanwhile
    // is not opened.
    return Reopen(path.get(), at, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

// Whether the name still leads to the locked file: another run may have put
// a fresh lock file in its place while this one waited.
bool StillNamed(int directory, const char* name, const struct stat& locked) {
    auto named = sys::Fstatat(directory, name, AT_SYMLINK_NOFOLLOW);
    return named && SameFile(*named, locked);
}

// A fresh lock file, held, in the place of found at name, one that others
// may open (made by hand, say): someone may hold that one open already, and
// no chmod would take it from them. The fresh one is made beside it (name
// and ".new") and renamed over it. Runs that found the same old one take
// turns on the fresh one's lock, and each renames only over the old one:
// never over another run's fresh one, which that run may hold as its lock
// by then, nor with a name another run took away. Empty where another run's
// fresh one took the old one's place meanwhile.
Expected<UniqueFd> ReplaceLockFile(const Directory& directory, const char* name, const struct stat& found) {
    int at = directory.fd.get();
    char fresh[NAME_MAX + 1];
    std::size_t length = std::strlen(name);
    if (length + 4 > NAME_MAX)
        return Fail("lock", ENAMETOOLONG);
    std::copy_n(".new", 5, std::copy_n(name, length, fresh));
    // One that a run which died here left serves as well.
    UniqueFd fd = TRY(As("lock", OpenLockFile(directory, fresh)));
    struct stat status = TRY(As("lock", sys::Fstat(fd.get())));
    if (!IsLockFile(status, OwnerOf(directory)) || (status.st_mode & 077) != 0)
        return Fail("lock", kNotALockFile);
    TRY(WaitForLock(fd.get()));
    if (!StillNamed(at, fresh, status))
        return UniqueFd();
    if (!StillNamed(at, name, found)) {
        static_cast<void>(sys::Unlinkat(at, fresh, 0));
        return UniqueFd();
    }
    if (auto renamed = sys::Renameat(at, fresh, name); !renamed) {
        static_cast<void>(sys::Unlinkat(at, fresh, 0));
        return Fail("lock", renamed.error().errnum);
    }
    return fd;
}

}  // namespace

FileFlock& FileFlock::operator=(FileFlock&& other) noexcept {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
}

void FileFlock::Release() {
    if (fd_ >= 0)
        static_cast<void>(sys::Flock(fd_, LOCK_UN));
    fd_ = -1;
}

Expected<SaveLock> SaveLock::Take(const Directory& directory, std::string_view name) {
    char lockName[NAME_MAX + 1];
    if (name.size() + 6 > NAME_MAX)
        return Fail("lock", ENAMETOOLONG);
    lockName[0] = '.';
    std::copy_n(".lock", 6, std::copy(name.begin(), name.end(), lockName + 1));

    for (int attempt = 0;; ++attempt) {
        SaveLock lock;
        auto opened = OpenLockFile(directory, lockName);
        if (!opened && MayNotHaveLockFile(opened.error().errnum))
            return lock;
        // What took the name's place since it was looked at (a link, ELOOP)
        // is no lock file either.
        if (!opened && opened.error().errnum == ELOOP)
            return Fail("lock", kNotALockFile);
        lock.fd_ = TRY(As("lock", std::move(opened)));
        struct stat status = TRY(As("lock", sys::Fstat(lock.fd_.get())));
        if (!IsLockFile(status, OwnerOf(directory)))
            return Fail("lock", kNotALockFile);
        if ((status.st_mode & 077) != 0) {
            auto replaced = ReplaceLockFile(directory, lockName, status);
            // One who may not put a fresh one in its place (not create it,
            // not open the one another run is putting there, not rename over
            // it in a sticky directory) goes on without it, as without root's.
            if (!replaced && MayNotHaveLockFile(replaced.error().errnum))
                return SaveLock();
            lock.fd_ = TRY(std::move(replaced));
            if (lock.fd_)
                status = TRY(As("lock", sys::Fstat(lock.fd_.get())));
        }
        if (lock.fd_) {
            TRY(WaitForLock(lock.fd_.get()));
            if (StillNamed(directory.fd.get(), lockName, status))
                return lock;
        }
        // Names that keep changing under the lock are no lock at all.
        if (attempt == 2)
            return Fail("lock", EAGAIN);
    }
}

Expected<FileFlock> SaveLock::HoldFile(int file) {
    std::int64_t now = TRY(As("lock", Now()));
    if (fileDeadline_ == 0)
        fileDeadline_ = now + kWait;
    else if (now >= fileDeadline_)
        return Fail("lock", EAGAIN);
    auto waited = WaitUntil(fileDeadline_, file);
    if (!waited && held() && waited.error().errnum != 0)
        return FileFlock();
    TRY(std::move(waited));
    return FileFlock(file);
}

}  // namespace mevo
