#pragma once

namespace mevo {

// Whether the open file is a mount point of its own (a bind mount of the
// file) in the open directory that holds it: a rename cannot replace it.
bool IsMountedOnItsOwn(int file, int directory);

}  // namespace mevo
