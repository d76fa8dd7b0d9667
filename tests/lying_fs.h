#pragma once

#include <string>
#include <sys/types.h>

// A read-only FUSE file system whose server lies about owners: its root, a
// directory of root's (0755), holds one name, a symbolic link of root's to
// target. The test (root) mounts it at mountpoint itself, as fusermount
// mounts one for a user who may mount FUSE file systems: for mounter
// (user_id=), with allow_other, which lets root and every other user in.
// The kernel's record of the mount, which /proc/self/mountinfo shows, is
// then the same as the one fusermount leaves.
namespace lying {

class LyingFs {
public:
    LyingFs(const std::string& mountpoint, uid_t mounter, const std::string& name, const std::string& target);
    LyingFs(const LyingFs&) = delete;
    LyingFs& operator=(const LyingFs&) = delete;
    ~LyingFs();

    // Empty once it serves; else why it does not.
    const std::string& error() const { return error_; }

private:
    std::string mountpoint_;
    std::string error_;
    // Not used where libfuse3 is missing (faulty_fs_missing.cpp).
    [[maybe_unused]] pid_t server_ = -1;
};

}  // namespace lying
