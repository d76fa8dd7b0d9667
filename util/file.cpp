#include "util/file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mevo {

Error PathError(std::string_view operation, std::string_view path, std::string_view reason) {
    std::string message;
    message.reserve(operation.size() + path.size() + reason.size() + 3);
    message.append(operation).append(" ").append(path).append(": ").append(reason);
    return Error(std::move(message));
}

Error SystemError(std::string_view operation, std::string_view path, int errnum) {
    std::string reason = std::strerror(errnum);
    for (char& c : reason)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return PathError(operation, path, reason);
}

bool FileExist(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

std::string GetParentPath(std::string_view path) {
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return std::string(path.substr(0, slash + 1));
}

bool IsDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

Error MakeDirs(const std::string& path) {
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
    if (parentEnd > 1) {
        if (Error error = MakeDirs(path.substr(0, parentEnd - 1)))
            return error;
    }

    if (::mkdir(path.c_str(), 0777) != 0) {
        int errnum = errno;
        if (IsDirectory(path))
            return {};
        return SystemError("mkdir", path, errnum);
    }
    return {};
}

namespace {

bool IsTrustedLink(const std::string& link, const struct stat& status) {
    if (status.st_uid == ::geteuid())
        return true;
    std::string parent = GetParentPath(link);
    struct stat directory;
    return ::stat(parent.empty() ? "." : parent.c_str(), &directory) == 0 && directory.st_uid == status.st_uid;
}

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

Expected<UniqueFd> OpenForReading(const std::string& path, const std::string& displayPath) {
    auto isReadable = [](const struct stat& status) { return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode); };
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0 && !isReadable(status) && !S_ISLNK(status.st_mode))
        return PathError("read", displayPath, "not a regular file");

    // Without blocking, should something else have taken the file's place
    // since the look at it, and without following a link put there since.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return SystemError("open", displayPath, errno);
    if (::fstat(fd.get(), &status) != 0)
        return SystemError("read", displayPath, errno);
    if (!isReadable(status))
        return PathError("read", displayPath, "not a regular file");
    return fd;
}

Expected<std::size_t> ReadSome(int fd, std::span<char> buffer, const std::string& path) {
    for (;;) {
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return SystemError("read", path, errno);
    }
}

Expected<std::string> ReadAll(int fd, const std::string& path) {
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return SystemError("read", path, errno);
    // The size is only a hint: the file may change while it is read. One
    // spare byte lets the read that finds the end need no larger buffer.
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == text.size())
            text.resize(2 * text.size());
        auto count = ReadSome(fd, std::span(text.data() + length, text.size() - length), path);
        if (!count)
            return count.error();
        if (*count == 0)
            break;
        length += *count;
    }
    text.resize(length);
    return text;
}

Error ReadInPieces(const std::string& path, const std::string& displayPath,
                   const std::function<void(std::string_view)>& consume) {
    auto target = ResolveTrustedLinks(path, displayPath);
    if (!target)
        return target.error();
    auto fd = OpenForReading(*target, displayPath);
    if (!fd)
        return fd.error();
    constexpr std::size_t kPieceSize = 256 * 1024;
    auto buffer = std::make_unique_for_overwrite<char[]>(kPieceSize);
    for (;;) {
        auto count = ReadSome(fd->get(), std::span(buffer.get(), kPieceSize), displayPath);
        if (!count)
            return count.error();
        if (*count == 0)
            return {};
        consume(std::string_view(buffer.get(), *count));
    }
}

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

int WriteAllAt(int fd, std::string_view text, long long offset) {
    while (!text.empty()) {
        ssize_t count = ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
        offset += count;
    }
    return 0;
}

}  // namespace mevo
