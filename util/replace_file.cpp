#include "util/replace_file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace mevo {

TempFile::TempFile(TempFile&& other) noexcept
    : directory_(other.directory_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}

int TempFile::Create(int directory, std::string name, mode_t mode) {
    ::unlinkat(directory, name.c_str(), 0);
    int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return errno;
    directory_ = directory;
    name_ = std::move(name);
    fd_ = UniqueFd(fd);
    return 0;
}

// The data must be on disk before the name points at it, or a crash could
// leave the name on an empty file.
TempFile::Failure TempFile::SyncAndRenameOver(const std::string& target) {
    if (::fsync(fd_.get()) != 0)
        return {"write", errno};
    if (int errnum = fd_.Close())
        return {"close", errnum};
    if (::renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0)
        return {"rename", errno};
    name_.clear();
    return {};
}

void TempFile::Remove() {
    fd_.Close();
    if (!name_.empty())
        ::unlinkat(directory_, std::exchange(name_, {}).c_str(), 0);
}

namespace {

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

// Reserves the space for the new text before overwriting anything, so that a
// full disk fails while the old text is still whole. Where the file system
// cannot reserve, the part past the old end is written first instead, and
// cut off again if that fails.
Error ReserveSpace(int fd, std::string_view text, off_t oldSize, const std::string& path) {
    auto newSize = static_cast<off_t>(text.size());
    if (newSize <= oldSize)
        return {};
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, newSize) == 0)
        return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return SystemError("write", path, errno);
    if (int errnum = WriteAllAt(fd, text.substr(static_cast<std::size_t>(oldSize)), oldSize)) {
        // Cutting the file back restores the old text exactly; should that
        // fail too, the write error is still the one to report.
        [[maybe_unused]] int restored = ::ftruncate(fd, oldSize);
        return SystemError("write", path, errnum);
    }
    return {};
}

}  // namespace

Expected<FileReplacement> FileReplacement::Begin(const std::string& path) {
    FileReplacement replacement;
    replacement.path_ = path;
    auto target = FollowLinks(path);
    if (!target)
        return target.error();
    std::string parent = GetParentPath(*target);
    replacement.name_ = target->substr(parent.size());
    replacement.directory_ = UniqueFd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!replacement.directory_)
        return SystemError("open", path, errno);
    int directory = replacement.directory_.get();
    std::string tempName = TempNameFor(replacement.name_);

    // Opening the file for writing checks that the caller may write it, just
    // as writing it in place would.
    replacement.existing_ =
        UniqueFd(::openat(directory, replacement.name_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!replacement.existing_) {
        if (errno != ENOENT)
            return SystemError("open", path, errno);
        if (int errnum = replacement.temp_.Create(directory, tempName, 0777))
            return SystemError("open", path, errnum);
        return replacement;
    }
    struct stat status;
    if (::fstat(replacement.existing_.get(), &status) != 0)
        return SystemError("open", path, errno);
    if (!S_ISREG(status.st_mode))
        return PathError("write", path, "not a regular file");
    replacement.existingSize_ = status.st_size;

    if (status.st_nlink > 1)
        return replacement;
    if (int errnum = replacement.temp_.Create(directory, tempName, 0600)) {
        if (errnum == EACCES || errnum == EPERM || errnum == EROFS)
            return replacement;
        return SystemError("open", path, errnum);
    }
    if (!CopyOwnerAndAttributes(replacement.existing_.get(), replacement.temp_.fd(), status))
        replacement.temp_.Remove();
    return replacement;
}

Error FileReplacement::Write(std::string_view text) {
    if (!temp_) {
        inPlaceText_.append(text);
        return {};
    }
    if (int errnum = WriteAllAt(temp_.fd(), text, written_))
        return SystemError("write", path_, errnum);
    written_ += static_cast<off_t>(text.size());
    return {};
}

Error FileReplacement::Commit() {
    if (!temp_)
        return CommitInPlace();
    std::string tempName = temp_.name();
    if (auto failure = temp_.SyncAndRenameOver(name_)) {
        // A file that is a mount point of its own cannot be renamed over:
        // it takes the text that is now complete in the temporary file.
        bool renameRefused =
            failure.operation == "rename" && (failure.errnum == EBUSY || failure.errnum == EXDEV) && existing_;
        if (!renameRefused)
            return SystemError(failure.operation, path_, failure.errnum);
        UniqueFd written(::openat(directory_.get(), tempName.c_str(), O_RDONLY | O_CLOEXEC));
        if (!written)
            return SystemError("read", path_, errno);
        auto text = ReadAll(written.get(), path_);
        if (!text)
            return text.error();
        inPlaceText_ = std::move(*text);
        temp_.Remove();
        return CommitInPlace();
    }
    // The rename only becomes durable once the directory is on disk as well.
    if (::fsync(directory_.get()) != 0)
        return SystemError("write", path_, errno);
    return {};
}

Error FileReplacement::CommitInPlace() {
    int fd = existing_.get();
    if (Error error = ReserveSpace(fd, inPlaceText_, existingSize_, path_))
        return error;
    if (int errnum = WriteAllAt(fd, inPlaceText_, 0))
        return SystemError("write", path_, errnum);
    auto newSize = static_cast<off_t>(inPlaceText_.size());
    if (newSize < existingSize_ && ::ftruncate(fd, newSize) != 0)
        return SystemError("write", path_, errno);
    if (::fsync(fd) != 0)
        return SystemError("write", path_, errno);
    if (int errnum = existing_.Close())
        return SystemError("close", path_, errnum);
    return {};
}

}  // namespace mevo
