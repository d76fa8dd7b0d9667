#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

namespace mevo {

// What of a file a save keeps besides its text: owner, group, mode, its
// extended attributes (ACLs, SELinux labels, file capabilities) and the
// flags chattr sets that a new file can take (no dump, no atime, ...). A write
// clears some of them (file capabilities always, set-user-ID bits for a
// writer without CAP_FSETID), so they are put back after the last write.
class FileAttributes {
public:
    // Those of the open file fd; false when they cannot be read.
    bool Read(int fd, const struct stat& status);

    // Gives the open file exactly these attributes, owner first (changing
    // it clears set-user-ID bits and capabilities), the mode last (an access
    // ACL's mask must agree with it). False when one cannot be given.
    bool GiveTo(int fd) const;
    // Puts back on the open file, the one they were read from, what a write
    // cleared of them.
    bool RestoreOn(int fd) const;

private:
    // Sets the attributes fd lacks, or, with all, exactly these.
    bool SetMissing(int fd, bool all) const;

    struct stat status_ {};
    int flags_ = 0;  // of those a new file can take
    std::vector<std::pair<std::string, std::string>> extended_;
};

}  // namespace mevo
