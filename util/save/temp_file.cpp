#include "util/save/temp_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/base/text.h"
#include "util/system/file_identity.h"
#include "util/system/removal_on_signal.h"
#include "util/system/system.h"

namespace mevo {
namespace {

constexpr std::string_view kMarker = ".mevo-";
constexpr std::size_t kSuffixLength = 8;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The name's prefix: ".<target>.mevo-", or ".mevo-" where a name made from
// the target would be too long.
std::size_t WritePrefix(std::string_view target, char* out) {
    std::size_t length = 0;
    if (1 + target.size() + kMarker.size() + kSuffixLength <= NAME_MAX) {
        out[length++] = '.';
        std::memcpy(out + length, target.data(), target.size());
        length += target.size();
    }
    std::memcpy(out + length, kMarker.data(), kMarker.size());
    length += kMarker.size();
    return length;
}

// Names need not be secret, only unlikely to clash: O_EXCL settles the rest,
// and each attempt reads the clock anew, so that two runs that met on one
// nanosecond part on the next. Nothing of the process goes into a name that
// others may list: the kernel's random bytes of its start (AT_RANDOM) are
// its stack guard and pointer guard, which the mix below would give away.
void WriteSuffix(unsigned attempt, char* out) {
    // Any time serves: a clock that cannot be read leaves the attempt.
    auto clock = sys::ClockGettime(CLOCK_REALTIME);
    timespec now = clock ? *clock : timespec{};
    std::uint64_t state =
        static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^ attempt;
    // splitmix64, so that nearby inputs give unrelated names.
    state += 0x9E3779B97F4A7C15ull;
    state = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ull;
    state = (state ^ (state >> 27)) * 0x94D049BB133111EBull;
    state ^= state >> 31;
    for (std::size_t i = 0; i < kSuffixLength; ++i, state /= kAlphabet.size())
        out[i] = kAlphabet[state % kAlphabet.size()];
    out[kSuffixLength] = '\0';
}

bool HasSuffixAfter(std::string_view name, std::string_view prefix) {
    return name.size() == prefix.size() + kSuffixLength && Before(name, prefix.size()) == prefix &&
           After(name, prefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

// Whether anyone holds a lock on the open file: flock, or a POSIX or
// open-file-description record lock. What cannot be asked counts as held.
bool IsHeld(int fd) {
    if (!sys::Flock(fd, LOCK_EX | LOCK_NB))
        return true;
    auto recordLock = sys::FcntlOfdGetlk(fd);
    return !recordLock || *recordLock;
}

// The file at name is a leftover when it is a regular file of the user's own
// (or of the target's owner) with no other link that nobody holds. It is
// looked at before it is opened, then on the open file, which must be the
// one looked at. A name that is a second one of the target itself is the
// temporary name of a save put in place by a link and stopped before it
// removed it: the target's flock, the save's own, holds it.
// True where the name removed was the target's.
Expected<bool> RemoveIfLeftOver(int directory, const char* name, uid_t targetOwner, const struct stat* target) {
    struct stat named = TRY(sys::Fstatat(directory, name, AT_SYMLINK_NOFOLLOW));
    if (target && S_ISREG(named.st_mode) && SameFile(named, *target)) {
        TRY(sys::Unlinkat(directory, name, 0));
        return true;
    }
    if (!S_ISREG(named.st_mode) || (named.st_uid != ::geteuid() && named.st_uid != targetOwner) || named.st_nlink != 1)
        return false;
    UniqueFd fd = TRY(sys::Openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened = TRY(sys::Fstat(fd.get()));
    if (!SameFile(opened, named) || opened.st_nlink != 1 || IsHeld(fd.get()))
        return false;
    TRY(sys::Unlinkat(directory, name, 0));
    return false;
}

// Whether name still leads to the open file fd; empty where that cannot be
// told.
std::optional<bool> NameLeadsTo(int directory, const char* name, int fd) {
    auto opened = sys::Fstat(fd);
    auto named = sys::Fstatat(directory, name, AT_SYMLINK_NOFOLLOW);
    if (!opened || (!named && named.error().errnum != ENOENT))
        return std::nullopt;
    return named && SameFile(*named, *opened);
}

// Whether a file just created at name, and flocked or not (holding), is
// the creator's to keep, still there: a clearing of leftovers may have
// found it before the flock. That one holds the file's flock itself while
// it removes it (EWOULDBLOCK), and has let go of it only once it has. What
// cannot be told counts as kept, as a file that cannot be held is. Anyone
// who may read the file can hold its flock as well, and leave it: one
// given up so is removed here while its name still leads to it, as no
// clearing by its creator, and maybe none by root, ever would.
bool KeepOrGiveUp(const Expected<>& holding, int directory, const char* name, int fd) {
    if (holding)
        return NameLeadsTo(directory, name, fd).value_or(true);
    if (holding.error().errnum != EWOULDBLOCK)
        return true;
    if (NameLeadsTo(directory, name, fd).value_or(false))
        static_cast<void>(sys::Unlinkat(directory, name, 0));
    return false;
}

// Where a rename cannot keep the name free (renameat2 fails with EINVAL, as
// on NFS and CIFS), a link can: it fails (EEXIST) where another file took
// the name after the rename looked, which a plain rename would replace, its
// creator's update lost. The temporary name then goes; should that fail,
// the file is in place all the same. A file system without links takes the
// plain rename.
Expected<> LinkIntoFreeName(int directory, const char* from, const char* to) {
    auto linked = sys::Linkat(directory, from, to);
    if (!linked &&
        (linked.error().errnum == EPERM || linked.error().errnum == EOPNOTSUPP || linked.error().errnum == ENOSYS))
        return sys::Renameat(directory, from, to);
    TRY(std::move(linked));
    static_cast<void>(sys::Unlinkat(directory, from, 0));
    return {};
}

}  // namespace

bool TempFile::IsTempName(std::string_view name, std::string_view target) {
    char prefix[NAME_MAX + 1];
    std::size_t length = WritePrefix(target, prefix);
    return HasSuffixAfter(name, std::string_view(prefix, length)) || HasSuffixAfter(name, kMarker);
}

TempFile::TempFile(TempFile&& other) noexcept : directory_(other.directory_), fd_(std::move(other.fd_)) {
    std::memcpy(name_, other.name_, sizeof name_);
    other.name_[0] = '\0';
}

Expected<> TempFile::Create(const Directory& directory, std::string_view target, mode_t mode,
                            bool leftoversClearedMeanwhile) {
    std::size_t prefix = WritePrefix(target, name_);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        WriteSuffix(attempt, name_ + prefix);
        // Created and registered for removal with the signals held back, so
        // that no signal falls between the two.
        SignalsHeld held;
        auto created =
            sys::Openat(directory.fd.get(), name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (!created && created.error().errnum == EEXIST)
            continue;
        if (!created) {
            name_[0] = '\0';
            return Fail("open", created.error().errnum);
        }
        UniqueFd fd = std::move(created).value();
        // Held for as long as the file exists; a file that cannot be held
        // is still removed by this run, only not told from a leftover.
        auto holding = sys::Flock(fd.get(), LOCK_EX | LOCK_NB);
        if (leftoversClearedMeanwhile && !KeepOrGiveUp(holding, directory.fd.get(), name_, fd.get()))
            continue;
        fd_ = std::move(fd);
        directory_ = directory.fd.get();
        RemoveOnTermination(held, directory_, name_);
        return {};
    }
    name_[0] = '\0';
    return Fail("open", EEXIST);
}

// The data must be on disk before the name points at it, or a crash could
// leave the name on an empty file. The file stays open, and so held, until
// it has its new name.
Expected<> TempFile::SyncAndRenameOver(std::string_view target, bool replace) {
    TRY(As("write", sys::Fsync(fd_.get())));
    char targetName[NAME_MAX + 1];
    if (target.size() > NAME_MAX)
        return Fail("rename", ENAMETOOLONG);
    std::memcpy(targetName, target.data(), target.size());
    targetName[target.size()] = '\0';
    EndIfHeldSignalArrived();
    auto renamed =
        replace ? sys::Renameat(directory_, name_, targetName) : sys::Renameat2NoReplace(directory_, name_, targetName);
    if (!replace && !renamed && renamed.error().errnum == EINVAL)
        renamed = LinkIntoFreeName(directory_, name_, targetName);
    TRY(As("rename", std::move(renamed)));
    ForgetRemovalOnTermination();
    name_[0] = '\0';
    fd_.Close();
    return {};
}

void TempFile::Remove() {
    if (name_[0] == '\0')
        return;
    // Should it fail, nothing more can be done about it than the leftover
    // removal of a later save.
    static_cast<void>(sys::Unlinkat(directory_, name_, 0));
    ForgetRemovalOnTermination();
    name_[0] = '\0';
    fd_.Close();
}

bool TempFile::RemoveLeftovers(const Directory& directory, std::string_view target, uid_t targetOwner,
                               const struct stat* targetStatus) {
    // A file that cannot be looked at, opened or removed is left for a
    // later save.
    bool secondNameRemoved = false;
    if (directory.listed && !sys::Lseek(directory.fd.get(), 0, SEEK_SET))
        return false;
    directory.listed = true;
    static_cast<void>(sys::Getdents64(directory.fd.get(), [&](const char* name) {
        if (!IsTempName(name, target))
            return;
        auto removed = RemoveIfLeftOver(directory.fd.get(), name, targetOwner, targetStatus);
        secondNameRemoved = secondNameRemoved || (removed && *removed);
    }));
    return secondNameRemoved;
}

}  // namespace mevo
