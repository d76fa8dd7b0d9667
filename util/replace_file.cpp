#include "util/replace_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "util/signals.h"

namespace mevo {
namespace {

// The names of the extended attributes of fd; none where the file system
// has none. False when they cannot be listed.
bool ListAttributes(int fd, std::vector<std::string>& names) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size <= 0)
        return size == 0 || errno == ENOTSUP;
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
    try {
        return ::fchown(to, status.st_uid, status.st_gid) == 0 && MirrorAttributes(from, to) &&
               ::fchmod(to, status.st_mode & 07777) == 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Whether the caller may write the open file, asked without opening it for
// writing (a watcher of the old file would take that for a change) and, where
// the kernel can check the open file itself, without looking it up again.
// When not, it fails as opening the file for writing would.
Expected<> CheckWritable(int file, int directory, const std::string& name, const std::string& displayPath) {
    if (::faccessat(file, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return {};
    if ((errno == EINVAL || errno == ENOSYS) &&
        ::faccessat(directory, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0)
        return {};
    return SystemError("open", displayPath, errno);
}

// Failures to create the temporary file after which the file can still be
// rewritten in place.
bool InPlaceCanServe(int errnum) {
    return errnum == EACCES || errnum == EPERM || errnum == EROFS || errnum == ENOSPC || errnum == EDQUOT;
}

Expected<> WriteTextAt(int fd, std::string_view text, off_t offset, const std::string& displayPath) {
    iovec piece{const_cast<char*>(text.data()), text.size()};
    return WriteAllAt(fd, std::span(&piece, 1), offset, displayPath);
}

// Reserves the space for the new text before overwriting anything, so that a
// full disk fails while the old text is still whole. Where the file system
// cannot reserve, the part past the old end is written first instead, and
// cut off again if that fails.
Expected<> ReserveSpace(int fd, std::string_view text, off_t oldSize, const std::string& path) {
    auto newSize = static_cast<off_t>(text.size());
    if (newSize <= oldSize)
        return {};
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, newSize) == 0)
        return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return SystemError("write", path, errno);
    auto written = WriteTextAt(fd, text.substr(static_cast<std::size_t>(oldSize)), oldSize, path);
    if (!written) {
        // Cutting the file back restores the old text exactly; should that
        // fail too, the write error is still the one to report.
        [[maybe_unused]] int restored = ::ftruncate(fd, oldSize);
    }
    return written;
}

}  // namespace

Expected<FileReplacement> FileReplacement::Begin(UniqueFd lockedDirectory, ReplaceTarget target,
                                                 const OpenedFile& existing, const std::string& displayPath) {
    FileReplacement replacement;
    replacement.lockedDirectory_ = std::move(lockedDirectory);
    replacement.target_ = std::move(target);
    replacement.displayPath_ = displayPath;
    try {
        replacement.pending_.reserve(IOV_MAX);
        replacement.copies_.reserve(kCopiesCapacity);
    } catch (const std::bad_alloc&) {
        return SystemError("write", displayPath, ENOMEM);
    }
    replacement.strategy_ = TRY(replacement.Choose(existing));
    return replacement;
}

Expected<FileReplacement::Strategy> FileReplacement::Choose(const OpenedFile& existing) {
    const std::string& displayPath = displayPath_;
    int directory = target_.directory.fd.get();
    const std::string& name = target_.name;
    // Leftovers can only be told from the files of runs still saving under
    // the lock, and only be found in a directory that can be read.
    if (lockedDirectory_ && target_.directory.readable)
        TempFile::RemoveLeftovers(directory, name);

    if (!existing.fd) {
        TRY(temp_.Create(directory, name, 0777, displayPath));
        return Strategy::Rename;
    }
    TRY(CheckWritable(existing.fd.get(), directory, name, displayPath));
    if (existing.status.st_nlink > 1 || IsMountedOnItsOwn(existing.fd.get(), directory))
        return Strategy::InPlace;
    if (auto created = temp_.Create(directory, name, 0600, displayPath); !created) {
        if (InPlaceCanServe(created.error().errnum))
            return Strategy::InPlace;
        return Unexpected(created.error());
    }
    if (!CopyOwnerAndAttributes(existing.fd.get(), temp_.fd(), existing.status)) {
        temp_.Remove();
        return Strategy::InPlace;
    }
    return Strategy::Rename;
}

void FileReplacement::Write(std::string_view piece) {
    if (error_ || piece.empty())
        return;
    if (strategy_ == Strategy::InPlace) {
        try {
            inPlaceText_.append(piece);
        } catch (const std::bad_alloc&) {
            error_ = Error{"write", displayPath_, ENOMEM, {}};
        }
        return;
    }
    // Written first, with its copies, when full: a copy made before it was
    // written would be made over by the next ones.
    if (pending_.size() == pending_.capacity())
        WritePending();
    // Short pieces, as a file whose every line changes gives, are copied
    // together: the kernel takes one long piece much faster than many short
    // ones. Long ones are written from where they are.
    if (piece.size() < kCopyBelow) {
        if (copies_.size() + piece.size() > kCopiesCapacity)
            WritePending();
        const char* copy = copies_.data() + copies_.size();
        copies_.insert(copies_.end(), piece.begin(), piece.end());
        piece = std::string_view(copy, piece.size());
    }
    // Pieces that follow each other in memory, as a key and its value in
    // the old text do, go out as one.
    if (!pending_.empty() && static_cast<const char*>(pending_.back().iov_base) + pending_.back().iov_len == piece.data()) {
        pending_.back().iov_len += piece.size();
        return;
    }
    pending_.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
}

void FileReplacement::WritePending() {
    off_t size = 0;
    for (const iovec& piece : pending_)
        size += static_cast<off_t>(piece.iov_len);
    if (auto written = WriteAllAt(temp_.fd(), pending_, written_, displayPath_); !written)
        error_ = std::move(written).error();
    written_ += size;
    pending_.clear();
    copies_.clear();
}

Expected<> FileReplacement::Commit() {
    if (strategy_ == Strategy::Rename && !error_)
        WritePending();
    if (error_)
        return Unexpected(*error_);
    return strategy_ == Strategy::Rename ? CommitByRename() : CommitInPlace();
}

Expected<> FileReplacement::CommitByRename() {
    TRY(temp_.SyncAndRenameOver(target_.name, displayPath_));
    // The rename only becomes durable once the directory is on disk as well.
    // A directory the caller cannot read cannot be flushed; the rename stands.
    if (target_.directory.readable && ::fsync(target_.directory.fd.get()) != 0)
        return SystemError("fsync", target_.directoryPath, errno);
    return {};
}

Expected<> FileReplacement::CommitInPlace() {
    // A signal that ended the run halfway through would leave the old text
    // partly overwritten.
    TerminationDeferred deferred;
    UniqueFd fd(::openat(target_.directory.fd.get(), target_.name.c_str(),
                         O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return SystemError("open", displayPath_, errno);
    struct stat status;
    if (::fstat(fd.get(), &status) != 0)
        return SystemError("write", displayPath_, errno);
    if (!S_ISREG(status.st_mode))
        return PathError("write", displayPath_, "not a regular file");
    TRY(ReserveSpace(fd.get(), inPlaceText_, status.st_size, displayPath_));
    TRY(WriteTextAt(fd.get(), inPlaceText_, 0, displayPath_));
    // Set whatever the length is now: another program may have made the
    // file longer since it was read.
    if (::ftruncate(fd.get(), static_cast<off_t>(inPlaceText_.size())) != 0)
        return SystemError("write", displayPath_, errno);
    if (::fsync(fd.get()) != 0)
        return SystemError("write", displayPath_, errno);
    if (int errnum = fd.Close())
        return SystemError("close", displayPath_, errnum);
    return {};
}

}  // namespace mevo
