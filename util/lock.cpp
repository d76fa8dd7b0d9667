#include "util/lock.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <sys/file.h>
#include <thread>

namespace mevo {
namespace {

// How long a run waits for another's save, and how the wait's end reads.
constexpr std::chrono::seconds kWait{10};
constexpr std::string_view kHeldTooLong = "held by another run for 10 seconds";

}  // namespace

Expected<bool> LockDirectory(int directory, const std::string& displayPath) {
    // flock has no timeout of its own; polling with a growing pause keeps a
    // queue of waiting runs cheap and bounds the wait.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (RetryOnInterrupt([&] { return ::flock(directory, LOCK_EX | LOCK_NB); }) == 0)
            return true;
        if (errno != EWOULDBLOCK)
            return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return PathError("lock", displayPath, kHeldTooLong);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

}  // namespace mevo
