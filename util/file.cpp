#include "util/file.h"

#include "util/memory.h"

#include <cerrno>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/uio.h>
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

namespace {

bool IsDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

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

Expected<std::string> ReadRegularFile(const std::string& path) {
    auto isReadable = [](const struct stat& status) { return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode); };
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && !isReadable(status))
        return PathError("read", path, "not a regular file");

    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return SystemError("open", path, errno);
    if (::fstat(fd.get(), &status) != 0)
        return SystemError("read", path, errno);
    if (!isReadable(status))
        return PathError("read", path, "not a regular file");

    // The size is only a hint: the file may change while it is read. One
    // spare byte lets the read that finds the end need no larger buffer.
    std::size_t wanted = static_cast<std::size_t>(status.st_size) + 1;
    std::string text;
    ReserveLarge(text, wanted);
    for (;;) {
        std::size_t length = text.size();
        if (wanted <= length)
            wanted = length * 2;
        int errnum = 0;
        bool atEnd = false;
        text.resize_and_overwrite(wanted, [&](char* buffer, std::size_t capacity) {
            ssize_t count;
            do
                count = ::read(fd.get(), buffer + length, capacity - length);
            while (count < 0 && errno == EINTR);
            if (count < 0) {
                errnum = errno;
                return length;
            }
            atEnd = count == 0;
            return length + static_cast<std::size_t>(count);
        });
        if (errnum != 0)
            return SystemError("read", path, errnum);
        if (atEnd)
            return text;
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

std::size_t TotalSize(Pieces text) {
    std::size_t size = 0;
    for (std::string_view piece : text)
        size += piece.size();
    return size;
}

int WriteAllAt(int fd, Pieces text, std::size_t from, long long offset) {
    std::size_t piece = 0;
    std::size_t done = from;  // bytes of text[piece] written or skipped
    auto skipDone = [&] {
        while (piece < text.size() && done >= text[piece].size())
            done -= text[piece++].size();
    };
    skipDone();
    while (piece < text.size()) {
        // One call writes as many pieces as the system takes at once.
        iovec vectors[IOV_MAX];
        int count = 0;
        for (std::size_t next = piece; next < text.size() && count < IOV_MAX; ++next) {
            std::string_view rest = text[next].substr(next == piece ? done : 0);
            vectors[count++] = {const_cast<char*>(rest.data()), rest.size()};
        }
        ssize_t written = ::pwritev(fd, vectors, count, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        offset += written;
        done += static_cast<std::size_t>(written);
        skipDone();
    }
    return 0;
}

}  // namespace mevo
