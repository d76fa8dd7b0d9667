/*
 * Reads an open descriptor to its end in two ways: into one growing malloc block that the returned
 * object owns, or through one fixed buffer passed to a callback after each read. Both start at the
 * descriptor's current offset, take a count of 0 as the end and leave the descriptor open.
 */
#include "util/read_file.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <unistd.h>

namespace mevo {

// Emptying other keeps its destructor from freeing the block taken over here.
FileText::FileText(FileText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileText& FileText::operator=(FileText&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FileText::~FileText() { std::free(data_); }

Expected<FileText> FileText::Read(int fd, const struct stat& status, std::string_view displayPath) {
    if (S_ISDIR(status.st_mode))
        return SystemError("read", displayPath, EISDIR);
    FileText text;
    // One spare byte lets the read that finds the end need no larger buffer.
    std::size_t capacity = static_cast<std::size_t>(status.st_size) + 1;
    for (;;) {
        // Allocates on the first pass, then doubles when full: a reported size of 0 gives
        // capacities of 1, 2, 4 and so on.
        if (text.size_ == capacity || !text.data_) {
            if (text.data_)
                capacity *= 2;
            // A failed realloc leaves the old block intact, so text still owns and frees it.
            auto* grown = static_cast<char*>(std::realloc(text.data_, capacity));
            if (!grown)
                return SystemError("read", displayPath, ENOMEM);
            text.data_ = grown;
        }
        ssize_t count = RetryOnInterrupt([&] { return ::read(fd, text.data_ + text.size_, capacity - text.size_); });
        if (count < 0)
            return SystemError("read", displayPath, errno);
        if (count == 0)
            return text;
        text.size_ += static_cast<std::size_t>(count);
    }
}

Expected<> ReadInPieces(int fd, std::string_view displayPath,
                        const std::function<Expected<>(std::string_view)>& consume) {
    constexpr std::size_t kPieceSize = 256 * 1024;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPieceSize]);
    if (!buffer)
        return SystemError("read", displayPath, ENOMEM);
    for (;;) {
        ssize_t count = RetryOnInterrupt([&] { return ::read(fd, buffer.get(), kPieceSize); });
        if (count < 0)
            return SystemError("read", displayPath, errno);
        if (count == 0)
            return {};
        // The next read overwrites this view, so consume must copy what it keeps; a piece may end
        // mid-line.
        TRY(consume(std::string_view(buffer.get(), static_cast<std::size_t>(count))));
    }
}

}  // namespace mevo
