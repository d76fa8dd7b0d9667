#include "util/save/target.h"

#include <cerrno>
#include <fcntl.h>

#include "util/system/file_identity.h"
#include "util/system/system.h"

namespace mevo {

Expected<Target> LocateTarget(std::string_view path, const Directory* from) {
    WalkEnd end = TRY(Walk(path, from));
    Target target{std::move(end.directory), std::move(end.name), {}, end.status};
    // The walk holds the directory as a path only; reading it is what lets
    // it be listed for leftovers and flushed.
    TRY(As("open", ReopenForReading(target.directory)));
    if (!end.object)
        return target;
    if (!S_ISREG(end.status.st_mode) && !S_ISDIR(end.status.st_mode))
        return Fail("read", "not a regular file");
    target.existing = TRY(As("open", Reopen(end.object.get(), target.directory.fd.get(), target.name.c_str(),
                                            O_RDONLY | O_NONBLOCK | O_NOCTTY)));
    struct stat opened = TRY(As("open", sys::Fstat(target.existing.get())));
    if (!SameFile(opened, end.status))
        return Fail("open", "replaced by another file while it was opened");
    target.status = opened;
    return target;
}

}  // namespace mevo
