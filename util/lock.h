#pragma once

#include <chrono>
#include <string>

#include "util/error.h"
#include "util/file.h"

namespace mevo {

// An exclusive flock on a directory, which every save takes before it reads
// the file, so that two runs cannot both start from the old text and lose
// one's keys. It lasts as long as the object and dies with the process, so
// a killed holder never blocks the next run, and it leaves nothing on disk.
class DirectoryLock {
public:
    // Waits up to timeout for a holder to let go; messages name displayPath.
    // A directory the user may search or write but not read (0711, 0733)
    // cannot be locked, and that is no reason to fail a save there: the lock
    // then holds nothing, and held() says so.
    static Expected<DirectoryLock> Acquire(const std::string& directory, const std::string& displayPath,
                                           std::chrono::milliseconds timeout);

    DirectoryLock() = default;
    bool held() const { return static_cast<bool>(fd_); }

private:
    explicit DirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace mevo
