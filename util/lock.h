#pragma once

#include <string>

#include "util/error.h"

namespace mevo {

// Takes an exclusive flock on the open directory, which every save takes
// before it reads the file, so that two runs cannot both start from the old
// text and lose one's keys. It lasts until the descriptor is closed and dies
// with the process, so a killed holder never blocks the next run, and it
// leaves nothing on disk.
//
// Waits up to 10 seconds for a holder to let go; messages name displayPath.
// A directory the user may search or write but not read (0711, 0733)
// cannot be locked, and that is no reason to fail a save there: the result
// is then false, for not held.
Expected<bool> LockDirectory(int directory, const std::string& displayPath);

}  // namespace mevo
