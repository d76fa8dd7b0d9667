#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace mevo {

// "operation path: reason", the reason being the system's text for errnum in
// lower case, e.g. "open /etc/mevo/mevo.conf: no such file or directory".
Error SystemError(std::string_view operation, std::string_view path, int errnum);
Error PathError(std::string_view operation, std::string_view path, std::string_view reason);

// Whether something exists at path, following symbolic links.
bool FileExist(const std::string& path);

// The directory part of path with its final "/", or "" when there is none.
// One trailing "/" of path itself is ignored.
std::string GetParentPath(std::string_view path);

// Creates path and its missing ancestors, each with 0777 reduced by the umask.
Error MakeDirs(const std::string& path);

// Reads a whole regular file or directory entry at path. Anything else at the
// path (FIFO, socket, device) is refused without being read, so that reading
// never blocks or consumes someone else's data.
Expected<std::string> ReadRegularFile(const std::string& path);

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
    // Closes now and returns the errno of close, or 0.
    int Close();

private:
    int fd_ = -1;
};

// A text held as consecutive pieces, which may lie anywhere in memory.
using Pieces = std::span<const std::string_view>;
std::size_t TotalSize(Pieces text);

// Writes the bytes of text from byte from on at the file offset offset,
// retrying short writes. Returns 0 or an errno.
int WriteAllAt(int fd, Pieces text, std::size_t from, long long offset);

}  // namespace mevo
