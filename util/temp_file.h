#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.h"
#include "util/file.h"

namespace mevo {

// A new file beside a target, named ".<target>.mevo-XXXXXXXX" with a fresh
// suffix that no other file has (created with O_EXCL), and removed again
// unless it has been renamed over the target: when the object is dropped,
// and when SIGTERM, SIGINT or SIGHUP ends the process. Only SIGKILL or a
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

    // Creates the file in directory, which must stay open while the object
    // lives. Messages name displayPath, as do those of SyncAndRenameOver.
    Expected<> Create(int directory, std::string_view target, mode_t mode, const std::string& displayPath);
    int fd() const { return fd_.get(); }

    // Flushes the data to disk ("write" when that fails) and renames the
    // file over target, in the same directory; once renamed, the file is no
    // longer removed.
    Expected<> SyncAndRenameOver(const std::string& target, const std::string& displayPath);
    void Remove();

    // Removes, from directory, the temporary files for target that runs left
    // which died while saving: files of this name pattern that nobody holds.
    // Call it only while holding a lock that every creator holds too, so
    // that no run is between creating its file and taking hold of it.
    static void RemoveLeftovers(int directory, std::string_view target);

private:
    int directory_ = -1;
    std::string name_;
    UniqueFd fd_;
};

}  // namespace mevo
