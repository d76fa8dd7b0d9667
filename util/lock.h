#pragma once

#include <string_view>

#include "util/error.h"
#include "util/fd.h"
#include "util/file.h"

namespace mevo {

// The lock that every save of a file holds from before it reads the file
// until the new one is in place, so that two runs cannot both start from
// the old text and lose one's keys. It is an flock on an empty lock file
// beside the file (".<name>.lock", created 0600 when missing and never
// removed, as dpkg's and apt's are), which only a user who may save can
// open: one who can merely read the directory cannot hold up every save.
// The lock lasts as long as the value and dies with its process, so a
// killed holder never blocks the next run.
//
// A user who may not open or create the lock file (root's, or a directory
// that forbids it) saves without the lock: held() is false. Where something
// else is at its name (not a regular file of root's or the user's own) or
// there is no room for it, the directory itself is locked instead (where
// the user may read it; otherwise the save goes on without the lock).
class SaveLock {
public:
    // Waits up to 10 seconds for a holder to let go. Messages name
    // displayPath: "lock displayPath: reason".
    static Expected<SaveLock> Take(const Directory& directory, std::string_view name, std::string_view displayPath);

    bool held() const { return static_cast<bool>(fd_); }

private:
    static Expected<SaveLock> LockDirectory(const Directory& directory, std::string_view displayPath);

    UniqueFd fd_;
};

}  // namespace mevo
