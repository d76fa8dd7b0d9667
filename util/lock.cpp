#include "util/lock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

namespace mevo {

Expected<DirectoryLock> DirectoryLock::Acquire(const std::string& directory, const std::string& displayPath,
                                               std::chrono::milliseconds timeout) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return DirectoryLock();

    // flock has no timeout of its own; polling with a growing pause keeps a
    // queue of waiting runs cheap and bounds the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return DirectoryLock(std::move(fd));
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return DirectoryLock();
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            return PathError("lock", displayPath,
                             "held by another run for " + std::to_string(seconds) + " seconds");
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

}  // namespace mevo
