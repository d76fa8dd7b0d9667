#pragma once

#include <span>
#include <sys/types.h>
#include <sys/uio.h>
#include <utility>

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

// Writes the pieces to fd, at offset where one is given and at the file's
// position otherwise, retrying short writes and interrupted ones. Returns 0
// or the errno of the write that failed; the pieces are consumed as they
// are written, so a call after a failure (EAGAIN, say) goes on where the
// last one stopped. Every writer of mevo, of files and of standard output,
// goes through this one loop.
int WriteAll(int fd, std::span<iovec>& pieces, off_t* offset = nullptr);

}  // namespace mevo
