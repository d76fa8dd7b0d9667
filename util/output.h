#pragma once

#include <span>
#include <string_view>

namespace mevo {

// Writes the parts, one after the other, to standard output at once and
// unbuffered, so that every message is out before the process ends on any
// path; they need not be joined first, so printing needs no memory. A
// standard output in non-blocking mode is waited on until the reader takes
// more. A reader that went away or a closed standard output must not stop
// the work, so those failures are ignored.
void PrintParts(std::span<const std::string_view> parts);
template <typename... Parts>
void Print(const Parts&... parts) {
    const std::string_view views[] = {std::string_view(parts)...};
    PrintParts(views);
}

// Points standard input, output and error at /dev/null where they are closed,
// so that no file the program opens can take their numbers and receive its
// messages. Also ignores SIGPIPE, so that a closed pipe cannot end the run.
void PrepareStandardStreams();

}  // namespace mevo
