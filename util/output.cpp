#include "util/output.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace mevo {
namespace {

constexpr std::size_t kMaxParts = 8;

// True when standard output can take more, after waiting for it.
bool WaitUntilWritable() {
    for (;;) {
        pollfd output{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&output, 1, -1) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

}  // namespace

void Print(std::initializer_list<std::string_view> parts) {
    iovec pieces[kMaxParts];
    std::size_t count = 0;
    for (std::string_view part : parts) {
        if (!part.empty() && count < kMaxParts)
            pieces[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    iovec* next = pieces;
    while (count > 0) {
        ssize_t written = ::writev(STDOUT_FILENO, next, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable())
                continue;
            return;
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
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
