#include "util/fd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unistd.h>

#include "util/error.h"

namespace mevo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() { Close(); }

void UniqueFd::Close() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

namespace {

// A write that takes nothing is tried again a few times, as a short write
// is, but no more: a file that goes on taking something, however little,
// is written to the end; one that takes nothing is not waited on.
constexpr int kTriesWithoutProgress = 8;

}  // namespace

int WriteAll(int fd, std::span<iovec>& pieces, off_t* offset) {
    while (!pieces.empty() && pieces.front().iov_len == 0)
        pieces = pieces.subspan(1);
    int triesWithoutProgress = 0;
    while (!pieces.empty()) {
        int count = static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX));
        ssize_t written = RetryOnInterrupt([&] {
            return offset ? ::pwritev(fd, pieces.data(), count, *offset) : ::writev(fd, pieces.data(), count);
        });
        if (written < 0)
            return errno;
        if (written == 0) {
            if (++triesWithoutProgress == kTriesWithoutProgress)
                return kNoProgress;
            continue;
        }
        triesWithoutProgress = 0;
        if (offset)
            *offset += written;
        // Drops what was written, keeping the rest of a piece written in part.
        auto left = static_cast<std::size_t>(written);
        while (!pieces.empty() && left >= pieces.front().iov_len) {
            left -= pieces.front().iov_len;
            pieces = pieces.subspan(1);
        }
        if (left > 0) {
            pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + left;
            pieces.front().iov_len -= left;
        }
    }
    return 0;
}

Error WriteError(std::string_view displayPath, int failure) noexcept {
    if (failure == kNoProgress)
        return MakeError("write", displayPath, 0, "no progress");
    return MakeError("write", displayPath, failure);
}

}  // namespace mevo
