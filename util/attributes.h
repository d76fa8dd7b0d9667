#pragma once

#include <sys/stat.h>

#include "util/error.h"
#include "util/string.h"
#include "util/vector.h"

namespace mevo {

// What of a file a save keeps besides its text: owner, group, mode, its
// extended attributes (ACLs, SELinux labels, file capabilities) and the
// flags chattr sets that a new file can take (no dump, no atime, ...). A write
// clears some of them (file capabilities always, set-user-ID bits for a
// writer without CAP_FSETID), so they are put back after the last write.
class FileAttributes {
public:
    // Those of the open file fd; false when they cannot be read. Every
    // false leaves the reason in errno.
    bool Read(int fd, const struct stat& status);

    // Gives the open file exactly these attributes, owner first (changing
    // it clears set-user-ID bits and capabilities), the mode last (an access
    // ACL's mask must agree with it). False when one cannot be given.
    bool GiveTo(int fd) const;
    // Puts back on the open file, the one they were read from, what a write
    // cleared of them.
    bool RestoreOn(int fd) const;

private:
    struct ExtendedAttribute {
        String name;
        String value;
    };

    Expected<> ReadFrom(int fd, const struct stat& status);
    Expected<> GiveAllTo(int fd) const;
    Expected<> RestoreClearedOn(int fd) const;
    // Sets the attributes fd lacks, or, with all, exactly these.
    Expected<> SetMissing(int fd, bool all) const;

    struct stat status_ {};
    int flags_ = 0;  // of those a new file can take
    Vector<ExtendedAttribute> extended_;
};

}  // namespace mevo
