/*
 * Resolves a path to its directory and last name, then opens what is there, if anything, and
 * checks that it is still the file the walk ended at.
 */
#include "util/target.h"

#include <cerrno>
#include <fcntl.h>

#include "util/file_identity.h"

namespace mevo {
Expected<Target> LocateTarget(std::string_view path, const Directory* from, std::string_view displayPath) {
    WalkEnd end = TRY(Walk(path, from, {"open", displayPath}));
    Target target{std::move(end.directory), std::move(end.name), {}, end.status};
    // The walk holds the directory as a path only; reading it is what lets
    // it be listed for leftovers and flushed.
    int directory = target.directory.fd.get();
    UniqueFd readable(RetryOnInterrupt([&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (readable) {
        // From here on the local directory holds the old number, so later steps must ask
        // target.directory.fd again.
        target.directory.fd = std::move(readable);
        target.directory.readable = true;
    } else if (errno != EACCES) {
        return SystemError("open", displayPath, errno);
    }
    // Nothing at the name is a success, with existing left empty.
    if (!end.object)
        return target;
    // Checked before the open for reading, which on a FIFO or device could block or have side
    // effects. Directories pass too.
    if (!S_ISREG(end.status.st_mode) && !S_ISDIR(end.status.st_mode))
        return PathError("read", displayPath, "not a regular file");
    target.existing = UniqueFd(Reopen(end.object.get(), target.directory.fd.get(), target.name.c_str(),
                                      O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!target.existing)
        return SystemError("open", displayPath, errno);
    struct stat opened;
    if (RetryOnInterrupt([&] { return ::fstat(target.existing.get(), &opened); }) != 0)
        return SystemError("open", displayPath, errno);
    if (!SameFile(opened, end.status))
        return PathError("open", displayPath, "replaced by another file while it was opened");
    // Taken from the open file, as size or mode may have changed since the walk.
    target.status = opened;
    return target;
}

}  // namespace mevo
