#pragma once

#include <optional>
#include <string_view>
#include <sys/stat.h>

#include "util/base/error.h"
#include "util/base/string.h"
#include "util/system/fd.h"

namespace mevo {

// The directory part of path with its final "/", or "" when there is none:
// the start of path. One trailing "/" of path itself is ignored.
std::string_view GetParentPath(std::string_view path);

// A directory reached by a walk, and the path it was reached by, with its
// final "/". Opened for reading where the user may read
// it; one the user may only search or write (0711, 0733) is held as a path
// only, and can then be neither listed nor flushed.
struct Directory {
    UniqueFd fd;
    String path;
    bool readable = false;
    // Its status, once asked for (see IsWrittenByTrustedAlone): a run asks
    // several times, and only root or the owner can change it meanwhile.
    mutable std::optional<struct stat> status{};
    // Whether it has been listed: its offset is past its first name then.
    mutable bool listed = false;
};

// The directory's status, asked for once.
Expected<struct stat> StatusOf(const Directory& directory);

// Whether no other user may put anything at a name in the directory: a
// directory of root's or the saving user's that only its owner may write.
// False where its status cannot be had.
bool IsWrittenByTrustedAlone(const Directory& directory);

// Opens for reading a directory held as a path only, where the user may
// read it; one the user may not read (EACCES), or one open for reading
// already, stays as it was. Any other
// failure is the call's, for the caller to name.
Expected<> ReopenForReading(Directory& directory);

// Flushes the directory's entries to disk, so that a name made or renamed
// in it survives a power cut; a directory held as a path only cannot be
// flushed, and is left as it is. Fails as an fsync; the caller names the
// directory as its messages show it.
Expected<> FlushDirectory(const Directory& directory);

// Where path leads, resolved one component at a time from directory
// descriptors, so that what is checked is what is followed: the directory
// that holds its last component, that component's name there, and what is
// there (a path-only descriptor and its status), or nothing where the name
// is free. Relative paths start at from. A symbolic link, anywhere on the
// way, is followed only when it belongs to root or to the user running
// this: another user's link could otherwise lead this process to a file
// only it may write or read. For the same reason a file or link that may be
// a second name (a hard link: it has others, or the kernel does not keep
// users from making them, fs.protected_hardlinks) is taken only from a
// directory no other user may write, unless it is that directory owner's
// own. What a FUSE file system that another user mounted reports is that
// user's word: everything on it is taken as that user's. Anything else
// fails the walk with "permission denied"; a name on the way that cannot be
// looked up fails it with the look-up's reason (after retrying EINTR), and
// only ENOENT of the last component means "nothing there". A failure is an
// open's, naming no path: the caller says which file it was walking to.
struct WalkEnd {
    Directory directory;
    String name;
    UniqueFd object;
    struct stat status {};
};
Expected<WalkEnd> Walk(std::string_view path, const Directory* from);

// The directory at path, walked to as Walk does, and failing as it does.
Expected<Directory> OpenDirectory(std::string_view path);

// Creates path and its missing ancestors, each with 0777 reduced by the
// umask, walking as Walk does. A failure is a mkdir that names the step's
// own path.
Expected<> MakeDirs(std::string_view path);

// Opens anew, with flags, the very file that fd holds (the path-only
// descriptor of what a walk checked, say): through /proc/self/fd, where no
// other file can have taken its place. Where /proc is not mounted, the
// file at name in directory is opened instead, not following a link and
// without blocking, and the caller must check that it is the same file: a
// FIFO or device put at the name meanwhile is opened once before that
// check finds it (SameFile). A failure is the call's, for the caller to
// name.
Expected<UniqueFd> Reopen(int fd, int directory, const char* name, int flags);

}  // namespace mevo
