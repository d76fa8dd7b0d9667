#pragma once

#include <cstdint>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

#include "util/base/error.h"

namespace mevo {

// The status of the open file and the ID of the mount it is on, where the
// kernel says (statx, Linux 5.8 on); from fstat alone where statx cannot be
// had. A failure is fstat's.
struct StatusAndMount {
    struct stat status {};
    std::optional<std::uint64_t> mount;
};
Expected<StatusAndMount> StatusWithMount(int fd);

// Whether the open file, on the mount of ID mountOfFile (none where
// unknown), is a mount point of its own (a bind mount of the file) in the
// open directory that holds it: a rename cannot replace it.
bool IsMountedOnItsOwn(int file, std::optional<std::uint64_t> mountOfFile, int directory);

// Stands for the user who mounted a FUSE file system that the mount table
// does not name (no /proc, say): someone else, trusted by no one.
inline constexpr uid_t kUnknownMounter = static_cast<uid_t>(-1);

// Who answers for the owners, modes and link counts that the file system of
// the open file (on device) reports: root for a file system the kernel
// keeps. A FUSE server reports whatever it likes, so its word is that of
// the user who mounted it (the user_id= of /proc/self/mountinfo, as
// fusermount sets it). A failure is fstatfs's, for the caller to name.
Expected<uid_t> FileSystemVouchedBy(int file, dev_t device);

}  // namespace mevo
