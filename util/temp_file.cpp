#include "util/temp_file.h"

#include <cerrno>
#include <cstdint>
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

std::string Prefix(std::string_view target) {
    std::string prefix = ".";
    prefix.append(target).append(kMarker);
    return prefix;
}

// Names need not be secret, only unlikely to clash: O_EXCL settles the rest.
std::string Suffix(unsigned attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                          (static_cast<std::uint64_t>(::getpid()) << 40) ^ attempt;
    // splitmix64, so that nearby inputs give unrelated names.
    state += 0x9E3779B97F4A7C15ull;
    state = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ull;
    state = (state ^ (state >> 27)) * 0x94D049BB133111EBull;
    state ^= state >> 31;
    std::string suffix;
    for (std::size_t i = 0; i < kSuffixLength; ++i, state /= kAlphabet.size())
        suffix.push_back(kAlphabet[state % kAlphabet.size()]);
    return suffix;
}

bool IsTempName(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixLength)
        return false;
    return name.substr(prefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

// The file at name is a leftover when it is a regular file that nobody
// holds; the check is made on the open file and the name must still lead to
// it, so that nothing else is removed in its place.
void RemoveIfLeftOver(int directory, const char* name) {
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    struct stat opened, named;
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev)
        return;
    ::unlinkat(directory, name, 0);
}

}  // namespace

TempFile::TempFile(TempFile&& other) noexcept
    : directory_(other.directory_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}

Expected<> TempFile::Create(int directory, std::string_view target, mode_t mode, const std::string& displayPath) {
    std::string prefix = Prefix(target);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + Suffix(attempt);
        // Created and registered for removal with the signals held back, so
        // that no signal falls between the two.
        TerminationDeferred deferred;
        int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return SystemError("open", displayPath, errno);
        }
        fd_ = UniqueFd(fd);
        directory_ = directory;
        name_ = std::move(name);
        RemoveOnTermination(directory_, name_);
        ::flock(fd, LOCK_EX | LOCK_NB);
        return {};
    }
    return SystemError("open", displayPath, EEXIST);
}

// The data must be on disk before the name points at it, or a crash could
// leave the name on an empty file. The file stays open, and so held, until
// it has its new name.
Expected<> TempFile::SyncAndRenameOver(const std::string& target, const std::string& displayPath) {
    if (::fsync(fd_.get()) != 0)
        return SystemError("write", displayPath, errno);
    if (::renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0)
        return SystemError("rename", displayPath, errno);
    ForgetRemovalOnTermination();
    name_.clear();
    fd_.Close();
    return {};
}

void TempFile::Remove() {
    if (name_.empty())
        return;
    ::unlinkat(directory_, name_.c_str(), 0);
    ForgetRemovalOnTermination();
    name_.clear();
    fd_.Close();
}

void TempFile::RemoveLeftovers(int directory, std::string_view target) {
    int listing = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (listing < 0)
        return;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    // The copy shares its position with the directory's descriptor.
    ::rewinddir(entries);
    std::string prefix = Prefix(target);
    while (const dirent* entry = ::readdir(entries)) {
        if (IsTempName(entry->d_name, prefix))
            RemoveIfLeftOver(directory, entry->d_name);
    }
    ::closedir(entries);
}

}  // namespace mevo
