#pragma once

#include <chrono>
#include <string>

#include "util/error.h"
#include "util/file.h"

namespace mevo {

// Takes an exclusive flock on the directory, waiting up to timeout for a
// holder to let go. The lock lasts as long as the returned descriptor, and
// dies with the process, so a killed holder never blocks the next run; it
// leaves nothing behind on disk. Messages name displayPath.
Expected<UniqueFd> LockDirectory(const std::string& directory, const std::string& displayPath,
                                 std::chrono::milliseconds timeout);

}  // namespace mevo
