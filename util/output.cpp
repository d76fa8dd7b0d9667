#include "util/output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "util/error.h"

namespace mevo {
namespace {

constexpr std::size_t kPartsAtOnce = 8;

// True when standard output can take more, after waiting for it.
bool WaitUntilWritable() {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return RetryOnInterrupt([&] { return ::poll(&output, 1, -1); }) >= 0;
}

// Writes the pieces whole, whatever the reader takes at a time.
void WriteAll(iovec* pieces, std::size_t count) {
    while (count > 0) {
        ssize_t written = RetryOnInterrupt([&] { return ::writev(STDOUT_FILENO, pieces, static_cast<int>(count)); });
        if (written < 0) {
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable())
                continue;
            return;
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
}

}  // namespace

void PrintParts(std::span<const std::string_view> parts) {
    // A few parts at a time, so that no array of any size is needed.
    for (std::size_t start = 0; start < parts.size(); start += kPartsAtOnce) {
        iovec pieces[kPartsAtOnce];
        std::size_t count = 0;
        for (std::string_view part : parts.subspan(start, std::min(kPartsAtOnce, parts.size() - start))) {
            if (!part.empty())
                pieces[count++] = iovec{const_cast<char*>(part.data()), part.size()};
        }
        WriteAll(pieces, count);
    }
}

void BufferedOutput::Append(std::string_view part) {
    if (part.empty())
        return;
    if (size_ + part.size() > kCapacity)
        Flush();
    if (part.size() >= kCapacity) {
        PrintParts(std::span(&part, 1));
        return;
    }
    std::memcpy(buffer_ + size_, part.data(), part.size());
    size_ += part.size();
}

void BufferedOutput::Flush() {
    std::string_view held(buffer_, size_);
    PrintParts(std::span(&held, 1));
    size_ = 0;
}

void PrepareStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace mevo
