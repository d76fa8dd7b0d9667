#include "util/save/target.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>

#include "util/save/mounts.h"
#include "util/system/file_identity.h"
#include "util/system/system.h"

namespace mevo {
namespace {

// A plain name in a readable directory that only root or the saving user may
// write: nobody else can have put a link, a second name, a FIFO or a device
// there, which is all the walk checks of a name in such a directory, so the
// file is opened at once, not following a link and without blocking, and
// looked at only as it is open (TakeStatus). A link
// at the name is left to the walk (nothing, where the name is not of this
// kind), which follows it where it is trusted.
Expected<std::optional<Target>> OpenInTrustedDirectory(std::string_view path, const Directory* from) {
    if (!from || !from->readable || path.find('/') != std::string_view::npos || path.empty() || path == "." ||
        path == ".." || !IsWrittenByTrustedAlone(*from))
        return std::optional<Target>();
    Target target;
    target.from = from;
    target.name = TRY(As("open", String::TryFrom(path)));
    auto opened =
        sys::Openat(from->fd.get(), target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!opened && opened.error().errnum == ENOENT)
        return std::optional<Target>(std::move(target));
    // A socket cannot be opened (ENXIO), nor a device without its driver:
    // the walk refuses them as what they are.
    if (!opened && (opened.error().errnum == ELOOP || opened.error().errnum == ENXIO))
        return std::optional<Target>();
    target.existing = TRY(As("open", std::move(opened)));
    return std::optional<Target>(std::move(target));
}

// The file at path, walked to, and opened as the very one the walk checked.
Expected<Target> OpenWalkedTo(std::string_view path, const Directory* from) {
    WalkEnd end = TRY(Walk(path, from));
    Target target;
    target.walked = std::move(end.directory);
    target.name = std::move(end.name);
    target.status = end.status;
    // The walk holds the directory as a path only; reading it is what lets
    // it be listed for leftovers and flushed.
    TRY(As("open", ReopenForReading(target.walked)));
    if (!end.object)
        return target;
    if (!S_ISREG(end.status.st_mode) && !S_ISDIR(end.status.st_mode))
        return Fail("read", "not a regular file");
    target.existing = TRY(As("open", Reopen(end.object.get(), target.walked.fd.get(), target.name.c_str(),
                                            O_RDONLY | O_NONBLOCK | O_NOCTTY)));
    struct stat opened = TRY(As("open", sys::Fstat(target.existing.get())));
    if (!SameFile(opened, end.status))
        return Fail("open", "replaced by another file while it was opened");
    target.status = opened;
    return target;
}

}  // namespace

Expected<Target> OpenTarget(std::string_view path, const Directory* from) {
    std::optional<Target> opened = TRY(OpenInTrustedDirectory(path, from));
    if (!opened)
        return OpenWalkedTo(path, from);
    return std::move(*opened);
}

Expected<> TakeStatus(Target& target) {
    StatusAndMount found = TRY(As("open", StatusWithMount(target.existing.get())));
    target.status = found.status;
    target.mount = found.mount;
    if (!S_ISREG(target.status.st_mode) && !S_ISDIR(target.status.st_mode))
        return Fail("read", "not a regular file");
    return {};
}

Expected<Target> LocateTarget(std::string_view path, const Directory* from) {
    Target target = TRY(OpenTarget(path, from));
    if (target.existing && target.from)
        TRY(TakeStatus(target));
    return target;
}

}  // namespace mevo
