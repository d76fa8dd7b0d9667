#include "util/output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "util/error.h"
#include "util/fd.h"

namespace mevo {
namespace {

constexpr std::size_t kPartsAtOnce = 8;

// Standard output was closed when the run began: /dev/null took its place,
// but what is written there is lost, and says so.
bool outputWasClosed = false;

// True when fd can take more, after waiting for it.
bool WaitUntilWritable(int fd) {
    pollfd output{fd, POLLOUT, 0};
    return RetryOnInterrupt([&] { return ::poll(&output, 1, -1); }) >= 0;
}

}  // namespace

int PrintParts(std::span<const std::string_view> parts, int fd) {
    if (fd == STDOUT_FILENO && outputWasClosed)
        return EBADF;
    // A few parts at a time, so that no array of any size is needed.
    for (std::size_t start = 0; start < parts.size(); start += kPartsAtOnce) {
        iovec pieces[kPartsAtOnce];
        std::size_t count = 0;
        for (std::string_view part : parts.subspan(start, std::min(kPartsAtOnce, parts.size() - start)))
            pieces[count++] = iovec{const_cast<char*>(part.data()), part.size()};
        std::span<iovec> left(pieces, count);
        int errnum;
        while ((errnum = WriteAll(fd, left)) == EAGAIN && WaitUntilWritable(fd)) {
        }
        if (errnum != 0)
            return errnum;
    }
    return 0;
}

void BufferedOutput::Append(std::string_view part) {
    if (part.empty())
        return;
    if (!buffer_ && !unbuffered_) {
        buffer_.reset(new (std::nothrow) char[kCapacity]);
        unbuffered_ = !buffer_;
    }
    if (size_ + part.size() > kCapacity)
        Flush();
    if (unbuffered_ || part.size() >= kCapacity) {
        PrintParts(std::span(&part, 1));
        return;
    }
    std::memcpy(buffer_.get() + size_, part.data(), part.size());
    size_ += part.size();
}

void BufferedOutput::Flush() {
    if (size_ == 0)
        return;
    std::string_view held(buffer_.get(), size_);
    PrintParts(std::span(&held, 1));
    size_ = 0;
}

void PrepareStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        outputWasClosed = outputWasClosed || fd == STDOUT_FILENO;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace mevo
