#include "util/file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mevo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::Close() {
    if (fd_ < 0)
        return 0;
    int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
}

std::string GetParentPath(std::string_view path) {
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return std::string(path.substr(0, slash + 1));
}

namespace {

// Whether path names a directory, following symbolic links.
bool IsDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

Expected<> MakeDirs(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    // Without its trailing "/", so that a file in the way is seen as such
    // rather than as a failed lookup.
    std::string trimmed = path.substr(0, end);
    struct stat status;
    if (::stat(trimmed.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            return {};
        return SystemError("mkdir", path, ENOTDIR);
    }

    std::size_t parentEnd = end;
    while (parentEnd > 0 && path[parentEnd - 1] != '/')
        --parentEnd;
    if (parentEnd > 1)
        TRY(MakeDirs(path.substr(0, parentEnd - 1)));

    if (::mkdir(path.c_str(), 0777) != 0) {
        int errnum = errno;
        if (IsDirectory(path))
            return {};
        return SystemError("mkdir", path, errnum);
    }
    return {};
}

Expected<Directory> OpenDirectory(const std::string& path, const std::string& displayPath) {
    const char* name = path.empty() ? "." : path.c_str();
    Directory directory{UniqueFd(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)), true};
    if (!directory.fd && errno == EACCES)
        directory = Directory{UniqueFd(::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC)), false};
    if (!directory.fd)
        return SystemError("open", displayPath, errno);
    return directory;
}

namespace {

bool IsTrustedLink(const std::string& link, const struct stat& status) {
    if (status.st_uid == ::geteuid())
        return true;
    std::string parent = GetParentPath(link);
    struct stat directory;
    return ::stat(parent.empty() ? "." : parent.c_str(), &directory) == 0 && directory.st_uid == status.st_uid;
}

bool IsReadable(const struct stat& status) { return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode); }

}  // namespace

Expected<std::string> ResolveTrustedLinks(const std::string& path, const std::string& displayPath) {
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status;
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return current;
        if (!IsTrustedLink(current, status))
            return SystemError("open", displayPath, EACCES);
        char target[PATH_MAX];
        ssize_t length = ::readlink(current.c_str(), target, sizeof target);
        if (length < 0)
            return SystemError("open", displayPath, errno);
        std::string link(target, static_cast<std::size_t>(length));
        current = link.starts_with('/') ? link : GetParentPath(current) + link;
    }
    return SystemError("open", displayPath, ELOOP);
}

Expected<OpenedFile> OpenExisting(int directory, const std::string& name, const std::string& displayPath) {
    OpenedFile file;
    if (::fstatat(directory, name.c_str(), &file.status, AT_SYMLINK_NOFOLLOW) != 0) {
        file.missing = errno;
        return file;
    }
    if (S_ISLNK(file.status.st_mode))
        return file;
    if (!IsReadable(file.status))
        return PathError("read", displayPath, "not a regular file");
    // Without blocking, should something else have taken the file's place
    // since the look at it, and without following a link put there since.
    file.fd = UniqueFd(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.fd)
        return SystemError("open", displayPath, errno);
    if (::fstat(file.fd.get(), &file.status) != 0)
        return SystemError("read", displayPath, errno);
    if (!IsReadable(file.status))
        return PathError("read", displayPath, "not a regular file");
    return file;
}

namespace {

// Everything from fd to the end of its file, whatever its size said.
Expected<std::string> ReadAll(int fd, std::size_t sizeHint, const std::string& path) {
    std::string text;
    try {
        // One spare byte lets the read that finds the end need no larger buffer.
        text.resize(sizeHint + 1);
        std::size_t length = 0;
        for (;;) {
            if (length == text.size())
                text.resize(2 * text.size());
            ssize_t count = RetryOnInterrupt([&] { return ::read(fd, text.data() + length, text.size() - length); });
            if (count < 0)
                return SystemError("read", path, errno);
            if (count == 0)
                break;
            length += static_cast<std::size_t>(count);
        }
        text.resize(length);
    } catch (const std::bad_alloc&) {
        return SystemError("read", path, ENOMEM);
    }
    return text;
}

}  // namespace

Expected<FileText> FileText::Read(const OpenedFile& file, Kind kind, const std::string& displayPath) {
    if (S_ISDIR(file.status.st_mode))
        return SystemError("read", displayPath, EISDIR);
    FileText text;
    auto size = static_cast<std::size_t>(file.status.st_size);
    // A size of 0 may just be a file system that does not know the size.
    if (size > 0 && kind == Kind::Mapped) {
        void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd.get(), 0);
        if (mapping != MAP_FAILED) {
            text.mapping_ = mapping;
            text.view_ = std::string_view(static_cast<const char*>(mapping), size);
            return text;
        }
        if (errno == ENOMEM)
            return SystemError("read", displayPath, ENOMEM);
    }
    text.read_ = TRY(ReadAll(file.fd.get(), size, displayPath));
    text.view_ = text.read_;
    return text;
}

FileText::FileText(FileText&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)), read_(std::move(other.read_)),
      view_(mapping_ ? std::exchange(other.view_, {}) : std::string_view(read_)) {}

FileText::~FileText() {
    if (mapping_)
        ::munmap(mapping_, view_.size());
}

Expected<> ReadInPieces(const std::string& path, const std::string& displayPath,
                        const std::function<void(std::string_view)>& consume) {
    std::string target = TRY(ResolveTrustedLinks(path, displayPath));
    OpenedFile file = TRY(OpenExisting(AT_FDCWD, target, displayPath));
    if (!file.fd)
        return SystemError("open", displayPath, file.IsLink() ? ELOOP : file.missing);
    constexpr std::size_t kPieceSize = 256 * 1024;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPieceSize]);
    if (!buffer)
        return SystemError("read", displayPath, ENOMEM);
    for (;;) {
        ssize_t count = RetryOnInterrupt([&] { return ::read(file.fd.get(), buffer.get(), kPieceSize); });
        if (count < 0)
            return SystemError("read", displayPath, errno);
        if (count == 0)
            return {};
        consume(std::string_view(buffer.get(), static_cast<std::size_t>(count)));
    }
}

namespace {

// A field of /proc/self/mountinfo, where space, tab, line feed and
// backslash are written as octal escapes (\040).
std::string Unescape(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// Whether path is the mount point of one of the process's mounts.
bool IsListedMountPoint(std::string_view path) {
    UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!table)
        return false;
    auto text = ReadAll(table.get(), 0, "/proc/self/mountinfo");
    if (!text)
        return false;
    std::string_view lines = *text;
    while (!lines.empty()) {
        std::string_view line = lines.substr(0, lines.find('\n'));
        lines.remove_prefix(std::min(lines.size(), line.size() + 1));
        // ID, parent ID, major:minor, root, then the mount point.
        for (int field = 0; field < 4 && !line.empty(); ++field)
            line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
        if (Unescape(line.substr(0, line.find(' '))) == path)
            return true;
    }
    return false;
}

}  // namespace

bool IsMountedOnItsOwn(int file, int directory) {
    struct statx mountOfFile {}, mountOfDirectory {};
    if (::statx(file, "", AT_EMPTY_PATH, STATX_MNT_ID, &mountOfFile) == 0 &&
        ::statx(directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &mountOfDirectory) == 0 &&
        (mountOfFile.stx_mask & mountOfDirectory.stx_mask & STATX_MNT_ID) &&
        (mountOfFile.stx_mnt_id != 0 || mountOfDirectory.stx_mnt_id != 0))
        return mountOfFile.stx_mnt_id != mountOfDirectory.stx_mnt_id;
    // Without mount IDs (Linux before 5.8; emulators such as qemu-user, which
    // report them as 0): the file's path, as this process sees it, among the
    // mount points.
    std::string link = "/proc/self/fd/" + std::to_string(file);
    char path[PATH_MAX];
    ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    try {
        return length > 0 && IsListedMountPoint(std::string_view(path, static_cast<std::size_t>(length)));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

Expected<> WriteAllAt(int fd, std::span<iovec> pieces, off_t offset, const std::string& displayPath) {
    constexpr std::size_t kMaxPieces = IOV_MAX;
    while (!pieces.empty()) {
        std::size_t count = std::min(pieces.size(), kMaxPieces);
        ssize_t written = RetryOnInterrupt([&] { return ::pwritev(fd, pieces.data(), static_cast<int>(count), offset); });
        if (written < 0)
            return SystemError("write", displayPath, errno);
        offset += written;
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
    return {};
}

}  // namespace mevo
