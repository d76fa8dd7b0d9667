#pragma once

#include <climits>
#include <string_view>
#include <sys/types.h>

#include "util/base/error.h"
#include "util/file.h"
#include "util/system/fd.h"

namespace mevo {

// A new file beside a target, named ".<target>.mevo-XXXXXXXX" (or, where
// that would be longer than a name may be, ".mevo-XXXXXXXX") with a fresh
// suffix that no other file has (created with O_EXCL), and removed again
// unless it has been renamed over the target: when the object is dropped,
// and when a signal ends the process (see removal_on_signal.h). Only SIGKILL or a
// crash can leave one behind; RemoveLeftovers clears those.
//
// While it exists its creator holds an flock on it, which is how a leftover
// is told from the file of a run that is still saving.
class TempFile {
public:
    TempFile() = default;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() { Remove(); }

    // Creates the file in directory, which must outlive the object; fails
    // as an open. Where leftovers may be cleared meanwhile (the creator does
    // not hold the save's lock), a file that a clearing took for one before
    // the creator held it is given up for another.
    Expected<> Create(const Directory& directory, std::string_view target, mode_t mode, bool leftoversClearedMeanwhile);
    int fd() const { return fd_.get(); }

    // Flushes the data to disk ("write" when that fails: the target is
    // untouched) and renames the file over target, in the same directory;
    // once renamed, the file is no longer removed. With replace false, it
    // fails (EEXIST) where something is at target by then; on a file system
    // whose rename cannot tell (EINVAL), a link tells, and only one without
    // links renames over it all the same.
    Expected<> SyncAndRenameOver(std::string_view target, bool replace = true);
    void Remove();

    // Removes, from directory (open for reading), the temporary files that
    // runs which died while saving to target left: files of either name
    // pattern that are regular, belong to the user running this or to the
    // target's owner (a temporary file gets its owner before it is written),
    // have no other link, and that nobody holds a lock of any kind on; and
    // any of them that is the target's file (targetStatus, null where there
    // is none), a name a save placing it by a link did not remove. Call it
    // only while holding the save's lock, which every creator that can
    // holds too, so that no such run is between creating its file and taking
    // hold of it; one that cannot gives up a file taken from it so (see
    // Create). True where it removed the target's second name.
    static bool RemoveLeftovers(const Directory& directory, std::string_view target, uid_t targetOwner,
                                const struct stat* targetStatus);
    // Whether name is of either pattern a temporary file beside target has.
    static bool IsTempName(std::string_view name, std::string_view target);

private:
    int directory_ = -1;
    char name_[NAME_MAX + 1] = {};
    UniqueFd fd_;
};

}  // namespace mevo
