#include "util/replacement.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "util/in_place_replacement.h"
#include "util/mounts.h"
#include "util/rename_replacement.h"
#include "util/temp_file.h"

namespace mevo {
namespace {

// Whether the caller may write the open file, asked without opening it for
// writing (a watcher of the old file would take that for a change). When
// not, it fails as opening the file for writing would.
Expected<> CheckWritable(const Target& target, std::string_view displayPath) {
    if (::faccessat(target.existing.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return {};
    if ((errno == EINVAL || errno == ENOSYS) &&
        ::faccessat(target.directory.fd.get(), target.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0)
        return {};
    return SystemError("open", displayPath, errno);
}

// Failures to create the temporary file after which the file can still be
// rewritten in place.
bool InPlaceCanServe(int errnum) {
    return errnum == EACCES || errnum == EPERM || errnum == EROFS || errnum == ENOSPC || errnum == EDQUOT;
}

template <typename Strategy, typename... Arguments>
Expected<std::unique_ptr<Replacement>> Make(std::string_view displayPath, Arguments&&... arguments) {
    std::unique_ptr<Replacement> made(new (std::nothrow) Strategy(std::forward<Arguments>(arguments)...));
    if (!made)
        return SystemError("write", displayPath, ENOMEM);
    return made;
}

Expected<std::unique_ptr<Replacement>> InPlace(const Target& target, const FileText& oldText, std::string_view displayPath) {
    InPlaceReplacement replacement = TRY(InPlaceReplacement::Open(target, oldText, displayPath));
    return Make<InPlaceReplacement>(displayPath, std::move(replacement));
}

}  // namespace

Expected<std::unique_ptr<Replacement>> BeginReplacement(const SaveLock& lock, const Target& target,
                                                        const FileText& oldText, std::string_view displayPath) {
    // Leftovers can only be told from the files of runs still saving under
    // the lock, and only be found in a directory that can be read.
    if (lock.held() && target.directory.readable)
        TempFile::RemoveLeftovers(target.directory, target.name, target.existing ? target.status.st_uid : ::geteuid());
    RenameReplacement replacement(target, displayPath);
    if (!target.existing) {
        TRY(replacement.CreateTempFile(0777));
        return Make<RenameReplacement>(displayPath, std::move(replacement));
    }
    TRY(CheckWritable(target, displayPath));
    if (target.status.st_nlink > 1 || IsMountedOnItsOwn(target.existing.get(), target.directory.fd.get()))
        return InPlace(target, oldText, displayPath);
    if (auto created = replacement.CreateTempFile(0600); !created) {
        if (InPlaceCanServe(created.error().errnum))
            return InPlace(target, oldText, displayPath);
        return Unexpected(std::move(created).error());
    }
    if (!replacement.TakeAttributesOf(target))
        return InPlace(target, oldText, displayPath);
    return Make<RenameReplacement>(displayPath, std::move(replacement));
}

}  // namespace mevo
