#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "util/base/error.h"
#include "util/base/malloc_owner.h"

namespace mevo {

// Writes the parts, one after the other, to standard output at once and
// unbuffered, so that every message is out before the process ends on any
// path; they need not be joined first, so printing needs no memory. A
// standard output in non-blocking mode is waited on until the reader takes
// more. Fails as the write that failed, naming no path: messages go on
// whatever happens to them (a reader that went away, a closed or full
// output must not stop a save), but showing the file says when its text was
// cut.
Expected<> PrintParts(std::span<const std::string_view> parts, int fd = 1);
template <typename... Parts>
Expected<> Print(const Parts&... parts) {
    const std::string_view views[] = {std::string_view(parts)...};
    return PrintParts(views);
}
// The same on standard error, for the one message that cannot go to
// standard output.
template <typename... Parts>
void PrintToStandardError(const Parts&... parts) {
    const std::string_view views[] = {std::string_view(parts)...};
    static_cast<void>(PrintParts(views, 2));
}

// Gathers many short messages and writes them in as few writes as fit in
// its buffer, so that thousands of lines cost a handful of system calls. It
// writes what it holds when it is flushed or dropped. The buffer is taken
// from the heap, not from the stack, which may be as small as the buffer
// (`ulimit -s 64`), and grows with what it is given, so that the one line
// of a save touches no more memory than it needs; where there is no memory
// for it to grow, it writes what it holds, and a message that does not fit
// is written at once. Messages go on whatever happens to their writes, but
// a text that must arrive whole (the file shown) asks Flush how they went.
class BufferedOutput {
public:
    BufferedOutput() = default;
    BufferedOutput(const BufferedOutput&) = delete;
    BufferedOutput& operator=(const BufferedOutput&) = delete;
    ~BufferedOutput() { static_cast<void>(Flush()); }

    template <typename... Parts>
    void Print(const Parts&... parts) {
        (Append(std::string_view(parts)), ...);
    }
    // Writes what it holds; fails as the first write that failed since the
    // output was made.
    Expected<> Flush();

private:
    void Append(std::string_view part);
    void Write(std::string_view part);

    static constexpr std::size_t kLargestBuffer = 64 * 1024;
    MallocArray<char> buffer_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    Expected<> failure_;  // of the first write that failed
};

// Points standard input, output and error at /dev/null where they are closed,
// so that no file the program opens can take their numbers and receive its
// messages; printing to a standard output that was closed fails with EBADF.
void PrepareStandardStreams();

}  // namespace mevo
