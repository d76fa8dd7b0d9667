#pragma once

#include <span>
#include <string_view>
#include <sys/types.h>
#include <sys/uio.h>
#include <utility>

#include "util/error.h"

namespace mevo {

// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Close();
    // Gives up ownership, for a caller that hands the descriptor on.
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// What WriteAll returns, instead of an errno, for a file that took nothing
// (a write that returned 0) on several tries in a row: waiting on such a file
// would wait for ever, with the lock held.
constexpr int kNoProgress = -1;

// Writes the pieces to fd, at offset where one is given and at the file's
// position otherwise, retrying short writes and interrupted ones. Returns 0,
// the errno of the write that failed, or kNoProgress; the pieces are
// consumed as they are written, so a call after a failure (EAGAIN, say) goes
// on where the last one stopped. Every writer of mevo, of files and of
// standard output, goes through this one loop.
int WriteAll(int fd, std::span<iovec>& pieces, off_t* offset = nullptr);

// The failure of a write to displayPath, from what WriteAll returned:
// "write PATH: no progress" for kNoProgress.
Error WriteError(std::string_view displayPath, int failure) noexcept;

}  // namespace mevo
