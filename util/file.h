#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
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
    // Closes now and returns the errno of close, or 0.
    int Close();

private:
    int fd_ = -1;
};

// The directory part of path with its final "/", or "" when there is none.
// One trailing "/" of path itself is ignored.
std::string GetParentPath(std::string_view path);

// Creates path and its missing ancestors, each with 0777 reduced by the umask.
Expected<> MakeDirs(const std::string& path);

// A directory opened for looking up, creating and flushing files in it. One
// the user may search or write but not read (0711, 0733) is opened all the
// same, unreadable: it can then be neither flushed, listed nor locked.
// Its failure names displayPath.
struct Directory {
    UniqueFd fd;
    bool readable = false;
};
Expected<Directory> OpenDirectory(const std::string& path, const std::string& displayPath);

// Where path leads through symbolic links, also when the last one dangles
// (saving through a dangling link creates the file it names). A link is
// followed only when it belongs to the user running this or to the owner of
// the directory that holds it, the rule the kernel applies in sticky
// directories: in a directory others may write, a link planted by another
// user could otherwise make this process write a file only it may write.
// Such a link fails as "open displayPath: permission denied".
Expected<std::string> ResolveTrustedLinks(const std::string& path, const std::string& displayPath);

// The file name in directory (a path, with AT_FDCWD), opened for reading,
// with what fstat says of it. A regular file opens, and so does a directory
// (it fails on reading); a symbolic link is left for the caller to resolve,
// unopened; anything else (FIFO, socket, device) is refused without being
// opened, so that reading never blocks or consumes someone else's data.
// Nothing there, or a name that cannot be looked up, gives no descriptor,
// and missing says why. Messages name displayPath.
struct OpenedFile {
    UniqueFd fd;
    struct stat status {};
    int missing = 0;
    bool IsLink() const { return !fd && missing == 0; }
};
Expected<OpenedFile> OpenExisting(int directory, const std::string& name, const std::string& displayPath);

// The whole text of an opened file. Mapped, it comes from the page cache
// (no copy, and no memory of its own) and shows what is written to the file
// later; a file that will be overwritten while its text is still needed is
// read into memory of its own instead, and so is one whose file system
// cannot map it.
class FileText {
public:
    enum class Kind { Mapped, Copied };
    static Expected<FileText> Read(const OpenedFile& file, Kind kind, const std::string& displayPath);

    FileText() = default;
    FileText(FileText&& other) noexcept;
    FileText& operator=(FileText&&) = delete;
    ~FileText();

    std::string_view view() const { return view_; }

private:
    void* mapping_ = nullptr;
    std::string read_;
    std::string_view view_;
};

// Hands the whole file at path (through trusted links, opened as
// OpenExisting does) to consume, piece by piece, so that no more than one
// piece is held at a time. Messages name displayPath.
Expected<> ReadInPieces(const std::string& path, const std::string& displayPath,
                        const std::function<void(std::string_view)>& consume);

// Whether the open file is a mount point of its own (a bind mount of the
// file) in the open directory that holds it: a rename cannot replace it.
bool IsMountedOnItsOwn(int file, int directory);

// Writes all of the pieces at offset, retrying short writes; consumes them.
// Its failure is "write displayPath: reason".
Expected<> WriteAllAt(int fd, std::span<iovec> pieces, off_t offset, const std::string& displayPath);

}  // namespace mevo
