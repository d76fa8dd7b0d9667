#include "util/replacement.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/mounts.h"
#include "util/replacement_strategies.h"
#include "util/system.h"
#include "util/temp_file.h"

namespace mevo {
namespace {

// Whether the file or directory is append-only (chattr +a): a file may
// then be written to but neither rewritten nor replaced, and a directory
// gets new names but loses none (a rename over the file, the removal of a
// temporary one). A file system without inode flags has no such file.
bool IsAppendOnly(int fd) {
    auto flags = sys::GetInodeFlags(fd);
    return flags && (*flags & FS_APPEND_FL) != 0;
}

// Whether the caller may write the open file, asked without opening it for
// writing (a watcher of the old file would take that for a change). When
// not, it fails as opening the file for writing would.
Expected<> CheckWritable(const Target& target, std::string_view displayPath) {
    auto writable = sys::AccessAt(target.existing.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH);
    if (writable)
        return {};
    // Kernels before faccessat2 (5.8) know no AT_EMPTY_PATH: the name, then.
    int errnum = writable.error().errnum;
    if (errnum != EINVAL && errnum != ENOSYS)
        return SystemError("open", displayPath, errnum);
    return Named("open", displayPath,
                 sys::AccessAt(target.directory.fd.get(), target.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW));
}

// Failures to create the temporary file after which the file can still be
// rewritten in place.
bool InPlaceCanServe(int errnum) {
    return errnum == EACCES || errnum == EPERM || errnum == EROFS || errnum == ENOSPC || errnum == EDQUOT;
}

}  // namespace

Expected<ReplacementKind> ChooseReplacement(const Target& target, std::string_view displayPath) {
    if (!target.existing)
        return ReplacementKind::ByRename;
    TRY(CheckWritable(target, displayPath));
    if (S_ISREG(target.status.st_mode) && IsAppendOnly(target.existing.get()))
        return SystemError("open", displayPath, EPERM);
    if (target.status.st_nlink > 1 || IsMountedOnItsOwn(target.existing.get(), target.directory.fd.get()) ||
        IsAppendOnly(target.directory.fd.get()))
        return ReplacementKind::InPlace;
    return ReplacementKind::ByRename;
}

Expected<ReplacementPtr> BeginReplacement(const Target& target, ReplacementKind kind, const FileText& oldText,
                                          std::string_view displayPath) {
    // A configuration file is no program: no execute bits for a new one.
    if (!target.existing) {
        // An append-only directory takes a temporary file but lets no
        // rename take its name away, nor the file's removal after that.
        if (IsAppendOnly(target.directory.fd.get()))
            return SystemError("rename", displayPath, EPERM);
        auto created = BeginRenameReplacement(target, 0666, displayPath);
        if (!created)
            return Unexpected(std::move(created).error().error);
        return std::move(created).value();
    }
    if (kind == ReplacementKind::InPlace)
        return BeginInPlaceReplacement(target, oldText, displayPath);
    auto byRename = BeginRenameReplacement(target, 0600, displayPath);
    if (byRename)
        return std::move(byRename).value();
    RenameRefusal refusal = std::move(byRename).error();
    if (refusal.step == RenameRefusal::Step::TakeAttributes || InPlaceCanServe(refusal.error.errnum))
        return BeginInPlaceReplacement(target, oldText, displayPath);
    return Unexpected(std::move(refusal.error));
}

void RemoveLeftovers(Target& target) {
    if (!target.directory.readable)
        return;
    if (!target.existing) {
        TempFile::RemoveLeftovers(target.directory, target.name, ::geteuid(), nullptr);
        return;
    }
    TempFile::RemoveLeftovers(target.directory, target.name, target.status.st_uid, &target.status);
    // A second name removed changed the file's links and its ctime, which
    // the choice of replacement and the check of its text look at.
    if (auto status = sys::Stat(target.existing.get()))
        target.status = *status;
}

}  // namespace mevo
