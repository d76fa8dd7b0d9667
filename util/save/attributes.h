#pragma once

#include <sys/stat.h>

#include "util/base/error.h"
#include "util/base/string.h"
#include "util/base/vector.h"

namespace mevo {

// What of a file a save keeps besides its text: owner, group, mode, its
// extended attributes (ACLs, SELinux labels, file capabilities) and the
// flags chattr sets that a new file can take (no dump, no atime, ...). A write
// clears some of them (file capabilities always, set-user-ID bits for a
// writer without CAP_FSETID), so they are put back after the last write.
class FileAttributes {
public:
    // Those of the open file fd, of the status and inode flags given; fails
    // as the call that could not read one.
    Expected<> Read(int fd, const struct stat& status, int flags);

    // Gives the open file exactly these attributes, owner first (changing
    // it clears set-user-ID bits and capabilities), the mode last (an access
    // ACL's mask must agree with it). Fails as the call that could not give
    // one.
    Expected<> GiveTo(int fd) const;
    // Puts back on the open file, the one they were read from, what a write
    // cleared of them.
    Expected<> RestoreOn(int fd) const;

private:
    struct ExtendedAttribute {
        String name;
        String value;
    };

    // Sets the attributes fd lacks, or, with all, exactly these.
    Expected<> SetMissing(int fd, bool all) const;

    struct stat status_ {};
    int flags_ = 0;  // of those a new file can take
    Vector<ExtendedAttribute> extended_;
};

}  // namespace mevo
