#pragma once

#include <sys/stat.h>

namespace mevo {

// Whether two statuses are of the same file: the same inode on the same
// device, whatever names it has.
inline bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace mevo
