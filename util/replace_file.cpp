#include "util/replace_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "util/signals.h"

namespace mevo {
namespace {

// The names of the extended attributes of fd; none where the file system
// has none. False when they cannot be listed.
bool ListAttributes(int fd, std::vector<std::string>& names) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;
    std::string list(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(fd, list.data(), list.size());
    if (size < 0)
        return false;
    list.resize(static_cast<std::size_t>(size));
    for (std::size_t start = 0; start < list.size(); start = list.find('\0', start) + 1)
        names.emplace_back(list.c_str() + start);
    return true;
}

// Gives `to` exactly the extended attributes of `from`: a new file may have
// been given some of its own, such as an access ACL from the directory's
// default ACL, which could let others read what `from` keeps from them.
bool MirrorAttributes(int from, int to) {
    std::vector<std::string> wanted, present;
    if (!ListAttributes(from, wanted) || !ListAttributes(to, present))
        return false;
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() && ::fremovexattr(to, name.c_str()) != 0)
            return false;
    }
    for (const std::string& name : wanted) {
        ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (size < 0)
            return false;
        std::string value(static_cast<std::size_t>(size), '\0');
        size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (size < 0 || ::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0) != 0)
            return false;
    }
    return true;
}

// Owner and group first: changing them clears set-user-ID bits and file
// capabilities, which the attributes and the mode then restore. The mode
// last, as it is what an access ACL's mask must agree with.
bool CopyOwnerAndAttributes(int from, int to, const struct stat& status) {
    return ::fchown(to, status.st_uid, status.st_gid) == 0 && MirrorAttributes(from, to) &&
           ::fchmod(to, status.st_mode & 07777) == 0;
}

// Failures to create the temporary file after which the file can still be
// rewritten in place.
bool InPlaceCanServe(int errnum) {
    return errnum == EACCES || errnum == EPERM || errnum == EROFS || errnum == ENOSPC || errnum == EDQUOT;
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

Expected<FileReplacement> FileReplacement::Begin(DirectoryLock lock, const std::string& target,
                                                 const std::string& displayPath, int existing) {
    FileReplacement replacement;
    replacement.lock_ = std::move(lock);
    replacement.path_ = displayPath;
    replacement.parent_ = GetParentPath(target);
    replacement.name_ = target.substr(replacement.parent_.size());
    const char* parent = replacement.parent_.empty() ? "." : replacement.parent_.c_str();
    // Read access is needed only to flush the directory and to look for
    // leftovers; a directory that only allows search or write still works.
    replacement.directory_ = UniqueFd(::open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    replacement.directoryReadable_ = static_cast<bool>(replacement.directory_);
    if (!replacement.directory_ && errno == EACCES)
        replacement.directory_ = UniqueFd(::open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!replacement.directory_)
        return SystemError("open", displayPath, errno);
    int directory = replacement.directory_.get();
    const std::string& name = replacement.name_;

    if (replacement.lock_.held() && replacement.directoryReadable_)
        TempFile::RemoveLeftovers(directory, name);

    if (existing < 0) {
        if (int errnum = replacement.temp_.Create(directory, name, 0777))
            return SystemError("open", displayPath, errnum);
        return replacement;
    }
    replacement.existing_ = true;
    struct stat status;
    if (::fstat(existing, &status) != 0)
        return SystemError("open", displayPath, errno);
    // Whether the caller may write the file, asked without opening it for
    // writing: a watcher of the old file would take that for a change.
    if (::faccessat(directory, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return SystemError("open", displayPath, errno);

    if (status.st_nlink > 1)
        return replacement;
    if (int errnum = replacement.temp_.Create(directory, name, 0600)) {
        if (InPlaceCanServe(errnum))
            return replacement;
        return SystemError("open", displayPath, errnum);
    }
    if (!CopyOwnerAndAttributes(existing, replacement.temp_.fd(), status))
        replacement.temp_.Remove();
    return replacement;
}

Error FileReplacement::Write(std::string_view text) {
    if (!temp_) {
        try {
            inPlaceText_.append(text);
        } catch (const std::bad_alloc&) {
            return SystemError("write", path_, ENOMEM);
        }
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
        try {
            auto text = ReadAll(written.get(), path_);
            if (!text)
                return text.error();
            inPlaceText_ = std::move(*text);
        } catch (const std::bad_alloc&) {
            return SystemError("write", path_, ENOMEM);
        }
        temp_.Remove();
        return CommitInPlace();
    }
    return FlushDirectory();
}

// The rename only becomes durable once the directory is on disk as well.
// A directory the caller cannot read cannot be flushed; the rename stands.
Error FileReplacement::FlushDirectory() {
    if (directoryReadable_ && ::fsync(directory_.get()) != 0)
        return SystemError("fsync", parent_, errno);
    return {};
}

Error FileReplacement::CommitInPlace() {
    // A signal that ended the run halfway through would leave the old text
    // partly overwritten.
    TerminationDeferred deferred;
    UniqueFd fd(::openat(directory_.get(), name_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return SystemError("open", path_, errno);
    struct stat status;
    if (::fstat(fd.get(), &status) != 0)
        return SystemError("write", path_, errno);
    if (!S_ISREG(status.st_mode))
        return PathError("write", path_, "not a regular file");
    if (Error error = ReserveSpace(fd.get(), inPlaceText_, status.st_size, path_))
        return error;
    if (int errnum = WriteAllAt(fd.get(), inPlaceText_, 0))
        return SystemError("write", path_, errnum);
    // Set whatever the length is now: another program may have made the
    // file longer since it was read.
    if (::ftruncate(fd.get(), static_cast<off_t>(inPlaceText_.size())) != 0)
        return SystemError("write", path_, errno);
    if (::fsync(fd.get()) != 0)
        return SystemError("write", path_, errno);
    if (int errnum = fd.Close())
        return SystemError("close", path_, errnum);
    return {};
}

}  // namespace mevo
