#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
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
    // Closes now and returns the errno of close, or 0.
    int Close();

private:
    int fd_ = -1;
};

// "operation path: reason", the reason being the system's text for errnum in
// lower case, e.g. "open /etc/mevo/mevo.conf: no such file or directory".
Error SystemError(std::string_view operation, std::string_view path, int errnum);
Error PathError(std::string_view operation, std::string_view path, std::string_view reason);

// Whether something exists at path, following symbolic links.
bool FileExist(const std::string& path);

// The directory part of path with its final "/", or "" when there is none.
// One trailing "/" of path itself is ignored.
std::string GetParentPath(std::string_view path);

// Whether path names a directory, following symbolic links.
bool IsDirectory(const std::string& path);

// Creates path and its missing ancestors, each with 0777 reduced by the umask.
Error MakeDirs(const std::string& path);

// Where path leads through symbolic links, also when the last one dangles
// (saving through a dangling link creates the file it names). A link is
// followed only when it belongs to the user running this or to the owner of
// the directory that holds it, the rule the kernel applies in sticky
// directories: in a directory others may write, a link planted by another
// user could otherwise make this process write a file only it may write.
// Such a link fails as "open displayPath: permission denied".
Expected<std::string> ResolveTrustedLinks(const std::string& path, const std::string& displayPath);

// Opens the regular file at path for reading; a directory opens too, and
// fails on reading. Anything else at the path (FIFO, socket, device) is
// refused without being opened, so that reading never blocks or consumes
// someone else's data. path must lead to no symbolic link (see
// ResolveTrustedLinks); messages name displayPath.
Expected<UniqueFd> OpenForReading(const std::string& path, const std::string& displayPath);

// Reads what is there, up to the size of buffer; 0 at the end of the file.
Expected<std::size_t> ReadSome(int fd, std::span<char> buffer, const std::string& path);

// Everything from fd to the end of its file; messages name path.
Expected<std::string> ReadAll(int fd, const std::string& path);

// Hands the whole file at path (through trusted links, opened as
// OpenForReading does) to consume, piece by piece, so that no more than one
// piece is held at a time. Messages name displayPath.
Error ReadInPieces(const std::string& path, const std::string& displayPath,
                   const std::function<void(std::string_view)>& consume);

// Writes all of text at offset, retrying short writes. Returns 0 or an errno.
int WriteAllAt(int fd, std::string_view text, long long offset);

}  // namespace mevo
