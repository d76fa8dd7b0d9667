#include "util/replace_file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "util/file.h"

namespace mevo {
namespace {

// A file created beside the target, removed again unless it has been renamed
// over the target.
class TempFile {
public:
    TempFile() = default;
    TempFile(TempFile&& other) noexcept
        : directory_(other.directory_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        fd_.Close();
        if (!name_.empty())
            ::unlinkat(directory_, name_.c_str(), 0);
    }

    // Creates the file exclusively, after removing one that a killed save
    // may have left. Returns 0 or an errno.
    int Create(int directory, std::string name, mode_t mode) {
        ::unlinkat(directory, name.c_str(), 0);
        int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0)
            return errno;
        directory_ = directory;
        name_ = std::move(name);
        fd_ = UniqueFd(fd);
        return 0;
    }

    UniqueFd& file() { return fd_; }

    // Returns 0 or an errno; on success the file is no longer removed.
    int RenameOver(const std::string& target) {
        if (::renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0)
            return errno;
        name_.clear();
        return 0;
    }

private:
    int directory_ = -1;
    std::string name_;
    UniqueFd fd_;
};

std::string TempNameFor(const std::string& name) { return "." + name + ".tmp"; }

// Where path leads through symbolic links, also when the last one dangles:
// saving through a dangling link creates the file it names.
Expected<std::string> FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status;
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return current;
        char target[PATH_MAX];
        ssize_t length = ::readlink(current.c_str(), target, sizeof target);
        if (length < 0)
            return SystemError("open", path, errno);
        std::string link(target, static_cast<std::size_t>(length));
        current = link.starts_with('/') ? link : GetParentPath(current) + link;
    }
    return SystemError("open", path, ELOOP);
}

// The data must be on disk before a name points at it, or a crash could
// leave the name on an empty file.
Error SyncAndClose(UniqueFd& fd, const std::string& path) {
    if (::fsync(fd.get()) != 0)
        return SystemError("write", path, errno);
    if (int errnum = fd.Close())
        return SystemError("close", path, errnum);
    return {};
}

Error WriteAndClose(UniqueFd& fd, Pieces text, const std::string& path) {
    if (int errnum = WriteAllAt(fd.get(), text, 0, 0))
        return SystemError("write", path, errnum);
    return SyncAndClose(fd, path);
}

// The rename only becomes durable once the directory is on disk as well.
Error SyncDirectory(int directory, const std::string& path) {
    if (::fsync(directory) != 0)
        return SystemError("write", path, errno);
    return {};
}

bool CopyExtendedAttributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0)
        return false;
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t start = 0; start < names.size(); start = names.find('\0', start) + 1) {
        const char* name = names.c_str() + start;
        ssize_t valueSize = ::fgetxattr(from, name, nullptr, 0);
        if (valueSize < 0)
            return false;
        std::string value(static_cast<std::size_t>(valueSize), '\0');
        valueSize = ::fgetxattr(from, name, value.data(), value.size());
        if (valueSize < 0 || ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(valueSize), 0) != 0)
            return false;
    }
    return true;
}

// Owner and group first: changing them clears set-user-ID bits that the mode
// then restores.
bool CopyOwnerAndAttributes(int from, int to, const struct stat& status) {
    return ::fchown(to, status.st_uid, status.st_gid) == 0 && CopyExtendedAttributes(from, to) &&
           ::fchmod(to, status.st_mode & 07777) == 0;
}

Error CreateNewFile(int directory, const std::string& name, Pieces text, const std::string& path) {
    TempFile temp;
    if (int errnum = temp.Create(directory, TempNameFor(name), 0777))
        return SystemError("open", path, errnum);
    if (Error error = WriteAndClose(temp.file(), text, path))
        return error;
    if (int errnum = temp.RenameOver(name))
        return SystemError("rename", path, errnum);
    return SyncDirectory(directory, path);
}

// The outcome of replacing by rename, or nullopt when a rename cannot keep
// the existing file what it is and it has to be rewritten in place.
std::optional<Error> ReplaceByRename(int directory, const std::string& name, int existing,
                                     const struct stat& status, Pieces text, const std::string& path) {
    if (status.st_nlink > 1)
        return std::nullopt;
    TempFile temp;
    if (int errnum = temp.Create(directory, TempNameFor(name), 0600)) {
        if (errnum == EACCES || errnum == EPERM || errnum == EROFS)
            return std::nullopt;
        return SystemError("open", path, errnum);
    }
    if (!CopyOwnerAndAttributes(existing, temp.file().get(), status))
        return std::nullopt;
    if (Error error = WriteAndClose(temp.file(), text, path))
        return error;
    if (int errnum = temp.RenameOver(name)) {
        if (errnum == EBUSY || errnum == EXDEV)
            return std::nullopt;
        return SystemError("rename", path, errnum);
    }
    return SyncDirectory(directory, path);
}

// Reserves the space for the new text before overwriting anything, so that a
// full disk fails while the old text is still whole. Where the file system
// cannot reserve, the part past the old end is written first instead, and
// cut off again if that fails.
Error ReserveSpace(int fd, Pieces text, off_t oldSize, const std::string& path) {
    auto newSize = static_cast<off_t>(TotalSize(text));
    if (newSize <= oldSize)
        return {};
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, newSize) == 0)
        return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return SystemError("write", path, errno);
    if (int errnum = WriteAllAt(fd, text, static_cast<std::size_t>(oldSize), oldSize)) {
        // Cutting the file back restores the old text exactly; should that
        // fail too, the write error is still the one to report.
        [[maybe_unused]] int restored = ::ftruncate(fd, oldSize);
        return SystemError("write", path, errnum);
    }
    return {};
}

Error RewriteInPlace(UniqueFd& fd, off_t oldSize, Pieces text, const std::string& path) {
    if (Error error = ReserveSpace(fd.get(), text, oldSize, path))
        return error;
    if (int errnum = WriteAllAt(fd.get(), text, 0, 0))
        return SystemError("write", path, errnum);
    auto newSize = static_cast<off_t>(TotalSize(text));
    if (newSize < oldSize && ::ftruncate(fd.get(), newSize) != 0)
        return SystemError("write", path, errno);
    return SyncAndClose(fd, path);
}

}  // namespace

Error ReplaceFileContents(const std::string& path, Pieces text) {
    auto target = FollowLinks(path);
    if (!target)
        return target.error();
    std::string parent = GetParentPath(*target);
    std::string name = target->substr(parent.size());

    UniqueFd directory(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return SystemError("open", path, errno);

    UniqueFd existing(::openat(directory.get(), name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!existing) {
        if (errno != ENOENT)
            return SystemError("open", path, errno);
        return CreateNewFile(directory.get(), name, text, path);
    }
    struct stat status;
    if (::fstat(existing.get(), &status) != 0)
        return SystemError("open", path, errno);
    if (!S_ISREG(status.st_mode))
        return PathError("write", path, "not a regular file");

    if (auto replaced = ReplaceByRename(directory.get(), name, existing.get(), status, text, path))
        return std::move(*replaced);
    return RewriteInPlace(existing, status.st_size, text, path);
}

}  // namespace mevo
