#include "util/system/write_all.h"

#include <algorithm>
#include <climits>

#include "util/system/system.h"

namespace mevo {
namespace {

// A write that takes nothing is tried again a few times, as a short write
// is, but no more: a file that goes on taking something, however little,
// is written to the end; one that takes nothing is not waited on.
constexpr int kTriesWithoutProgress = 8;

// Drops written bytes from the front of pieces, keeping the rest of a piece
// written in part.
void DropWritten(std::span<iovec>& pieces, std::size_t written) {
    while (!pieces.empty() && written >= pieces.front().iov_len) {
        written -= pieces.front().iov_len;
        pieces = pieces.subspan(1);
    }
    if (written > 0) {
        pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + written;
        pieces.front().iov_len -= written;
    }
}

}  // namespace

Expected<> WriteAll(int fd, std::span<iovec>& pieces, off_t* offset) {
    while (!pieces.empty() && pieces.front().iov_len == 0)
        pieces = pieces.subspan(1);
    int triesWithoutProgress = 0;
    while (!pieces.empty()) {
        auto batch = pieces.first(std::min<std::size_t>(pieces.size(), IOV_MAX));
        std::size_t written = TRY(offset ? sys::Pwritev(fd, batch, *offset) : sys::Writev(fd, batch));
        if (written == 0) {
            if (++triesWithoutProgress == kTriesWithoutProgress)
                return Unexpected(Error{{}, {}, 0, "no progress", {}});
            continue;
        }
        triesWithoutProgress = 0;
        if (offset)
            *offset += static_cast<off_t>(written);
        DropWritten(pieces, written);
    }
    return {};
}

}  // namespace mevo
