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
// A user who may not create the lock file, or may not open root's, saves
// without the lock: held() is false. Anything else at its name (not a
// regular file of root's or the user's own, or one that others may open
// and that has a second name), or no room for it, fails the save with
// "lock ...: reason": saving unlocked there could lose settings, and
// locking something else would let another user hold up every save. A
// second name of a lock file only its owner may open is no hold on it. A
// lock file of root's that others may open (made by hand) is replaced by a
// fresh one, which nobody else can hold, and which runs that find the old
// one at once take turns on; a lock taken on a file that has since lost its
// name is taken again.
class SaveLock {
public:
    // Waits up to 10 seconds for a holder to let go. Messages name
    // displayPath: "lock displayPath: reason".
    static Expected<SaveLock> Take(const Directory& directory, std::string_view name, std::string_view displayPath);

    bool held() const { return static_cast<bool>(fd_); }

private:
    UniqueFd fd_;
};

}  // namespace mevo
