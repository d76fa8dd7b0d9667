#include "util/temp_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/signals.h"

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
        length += target.copy(out + length, target.size());
    }
    length += kMarker.copy(out + length, kMarker.size());
    return length;
}

// Names need not be secret, only unlikely to clash: O_EXCL settles the rest.
void WriteSuffix(unsigned attempt, char* out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                          (static_cast<std::uint64_t>(::getpid()) << 40) ^ attempt;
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
    return name.size() == prefix.size() + kSuffixLength && name.starts_with(prefix) &&
           name.substr(prefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

bool IsTempName(std::string_view name, std::string_view target) {
    char prefix[NAME_MAX + 1];
    std::size_t length = WritePrefix(target, prefix);
    return HasSuffixAfter(name, std::string_view(prefix, length)) || HasSuffixAfter(name, kMarker);
}

// Whether anyone holds a lock on the open file: flock, or a POSIX or
// open-file-description record lock.
bool IsHeld(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return true;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

// The file at name is a leftover when it is a regular file of the user's own
// (or of the target's owner) with no other link that nobody holds. It is
// looked at before it is opened, then on the open file, which must be the
// one looked at.
void RemoveIfLeftOver(int directory, const char* name, uid_t targetOwner) {
    struct stat named, opened;
    if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        (named.st_uid != ::geteuid() && named.st_uid != targetOwner) || named.st_nlink != 1)
        return;
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !SameFile(opened, named) || opened.st_nlink != 1 || IsHeld(fd.get()))
        return;
    ::unlinkat(directory, name, 0);
}

}  // namespace

TempFile::TempFile(TempFile&& other) noexcept : directory_(other.directory_), fd_(std::move(other.fd_)) {
    std::memcpy(name_, other.name_, sizeof name_);
    other.name_[0] = '\0';
}

Expected<> TempFile::Create(const Directory& directory, std::string_view target, mode_t mode, std::string_view displayPath) {
    std::size_t prefix = WritePrefix(target, name_);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        WriteSuffix(attempt, name_ + prefix);
        // Created and registered for removal with the signals held back, so
        // that no signal falls between the two.
        SignalsHeld held;
        int fd = ::openat(directory.fd.get(), name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR)
                continue;
            name_[0] = '\0';
            return SystemError("open", displayPath, errno);
        }
        fd_ = UniqueFd(fd);
        directory_ = directory.fd.get();
        RemoveOnTermination(directory_, name_);
        ::flock(fd, LOCK_EX | LOCK_NB);
        return {};
    }
    name_[0] = '\0';
    return SystemError("open", displayPath, EEXIST);
}

// The data must be on disk before the name points at it, or a crash could
// leave the name on an empty file. The file stays open, and so held, until
// it has its new name.
Expected<> TempFile::SyncAndRenameOver(std::string_view target, std::string_view displayPath) {
    if (RetryOnInterrupt([&] { return ::fsync(fd_.get()); }) != 0)
        return SystemError("write", displayPath, errno);
    char targetName[NAME_MAX + 1];
    if (target.size() > NAME_MAX)
        return SystemError("rename", displayPath, ENAMETOOLONG);
    targetName[target.copy(targetName, target.size())] = '\0';
    if (::renameat(directory_, name_, directory_, targetName) != 0)
        return SystemError("rename", displayPath, errno);
    ForgetRemovalOnTermination();
    name_[0] = '\0';
    fd_.Close();
    return {};
}

void TempFile::Remove() {
    if (name_[0] == '\0')
        return;
    RetryOnInterrupt([&] { return ::unlinkat(directory_, name_, 0); });
    ForgetRemovalOnTermination();
    name_[0] = '\0';
    fd_.Close();
}

void TempFile::RemoveLeftovers(const Directory& directory, std::string_view target, uid_t targetOwner) {
    int listing = ::openat(directory.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        if (IsTempName(entry->d_name, target))
            RemoveIfLeftOver(directory.fd.get(), entry->d_name, targetOwner);
    }
    ::closedir(entries);
}

}  // namespace mevo
