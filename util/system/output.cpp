#include "util/system/output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "util/system/system.h"
#include "util/system/write_all.h"

namespace mevo {
namespace {

constexpr std::size_t kPartsAtOnce = 8;

// Standard output was closed when the run began: /dev/null took its place,
// but what is written there is lost, and says so.
bool outputWasClosed = false;

// Writes the pieces, waiting whenever fd, in non-blocking mode, takes no
// more for now.
Expected<> WriteWaiting(int fd, std::span<iovec> pieces) {
    for (;;) {
        auto written = WriteAll(fd, pieces);
        if (written || written.error().errnum != EAGAIN || !sys::Poll(fd, POLLOUT))
            return written;
    }
}

}  // namespace

Expected<> PrintParts(std::span<const std::string_view> parts, int fd) {
    if (fd == STDOUT_FILENO && outputWasClosed)
        return Unexpected(Error{{}, {}, EBADF, {}, {}});
    // A few parts at a time, so that no array of any size is needed.
    for (std::size_t start = 0; start < parts.size(); start += kPartsAtOnce) {
        iovec pieces[kPartsAtOnce];
        std::size_t count = 0;
        for (std::string_view part : parts.subspan(start, std::min(kPartsAtOnce, parts.size() - start)))
            pieces[count++] = iovec{const_cast<char*>(part.data()), part.size()};
        TRY(WriteWaiting(fd, std::span(pieces, count)));
    }
    return {};
}

void BufferedOutput::Append(std::string_view part) {
    if (part.empty())
        return;
    if (part.size() > capacity_ - size_) {
        GrowArray(buffer_, capacity_, size_ + part.size(), kLargestBuffer);
        if (part.size() > capacity_ - size_)
            static_cast<void>(Flush());
        if (part.size() > capacity_) {
            Write(part);
            return;
        }
    }
    std::memcpy(buffer_.get() + size_, part.data(), part.size());
    size_ += part.size();
}

void BufferedOutput::Write(std::string_view part) {
    auto written = PrintParts(std::span(&part, 1));
    if (failure_ && !written)
        failure_ = std::move(written);
}

Expected<> BufferedOutput::Flush() {
    if (size_ > 0)
        Write(std::string_view(buffer_.get(), size_));
    size_ = 0;
    if (!failure_) {
        // Kept, not moved out: the destructor flushes again.
        const Error& error = failure_.error();
        return Unexpected(Error{{}, {}, error.errnum, error.reason, {}});
    }
    return {};
}

void PrepareStandardStreams() {
    // An open takes the lowest number free: /dev/null, opened until it lands
    // past the three, takes the place of each that is closed, in turn.
    // Nothing is asked of the streams themselves: a poll or a status would
    // go to their file's server (FUSE), which may keep the run waiting.
    for (;;) {
        auto opened = sys::Openat(AT_FDCWD, "/dev/null", O_RDWR);
        if (!opened || opened->get() > STDERR_FILENO)
            return;
        outputWasClosed = outputWasClosed || opened->get() == STDOUT_FILENO;
        opened->Release();
    }
}

}  // namespace mevo
