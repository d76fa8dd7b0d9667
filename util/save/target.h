#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/stat.h>

#include "util/base/error.h"
#include "util/base/string.h"
#include "util/file.h"
#include "util/save/lock.h"
#include "util/system/fd.h"

namespace mevo {

// The file a save reads and replaces, found through trusted links (see
// Walk): the directory that holds it, its name there, and the file as it is
// now, opened for reading, or no file where the name is free.
struct Target {
    // The directory the file is in: the one it was located from, or the one
    // a walk reached.
    const Directory& directory() const { return from ? *from : walked; }

    const Directory* from = nullptr;
    Directory walked;
    String name;
    UniqueFd existing;
    // The save's flock on existing, let go before existing closes, or by
    // its close.
    FileFlock flock;
    struct stat status {};  // of existing
    // The mount existing is on, where the kernel said with its status.
    std::optional<std::uint64_t> mount;
    // The inode flags of existing (chattr), once the save has read them;
    // none where its file system has none.
    int flags = 0;
    // Whether the save goes on without its lock (see SaveLock): the runs
    // that hold it may then be clearing leftovers beside the file while
    // this one makes its temporary file.
    bool withoutSaveLock = false;
};

// Locates the file at path (relative to from, where given). Only a free
// name (ENOENT of the last component, a dangling trusted link's included)
// means "no file"; every other failure of the walk is returned. A regular
// file opens, and so does a directory (it fails on reading); anything else
// (FIFO, socket, device) is refused unopened, so that reading never blocks
// or takes someone else's data. The file opened is the very one the walk
// checked (see Reopen); where /proc is not mounted it is opened by the name
// the walk checked, and must still be the object it checked. Fails as an
// open or a read, naming no path: the caller names the file.
Expected<Target> LocateTarget(std::string_view path, const Directory* from);

// As LocateTarget, but a file at a plain name in a directory that only root
// or the saving user may write, opened at once (from is set), is left for
// TakeStatus, so that a caller that locks the file first looks at it once.
Expected<Target> OpenTarget(std::string_view path, const Directory* from);

// The status of the file open as existing, taken anew; fails as a read
// where it is neither a regular file nor a directory.
Expected<> TakeStatus(Target& target);

}  // namespace mevo
