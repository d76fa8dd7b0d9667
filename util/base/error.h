#pragma once

#include <cerrno>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/base/expected.h"
#include "util/base/string.h"

namespace mevo {

// What failed: the operation, the path it was on, and why, as an errno or,
// where no errno says it, as a fixed reason. It reads, once printed,
// "operation path: reason", the reason in lower case, followed by
// "; consequence" where the failure left something behind that the reader
// must know of. A failure of a step that knows no path but its file's (a
// system call, a container out of memory, a step of the save) has none
// until the caller that knows the file names it (InFile).
struct Error {
    std::string_view operation;
    String path;
    int errnum = 0;
    std::string_view reason;       // where errnum is 0
    std::string_view consequence;  // usually none
};

inline OutOfMemory::operator Error() const { return Error{{}, {}, ENOMEM, {}, {}}; }

// A failure of operation, with an errno or, where no errno says it, a fixed
// reason. It names no path: a step knows only the one file it works on,
// and the caller that knows that file's name gives it once (InFile). A step
// whose failure is about another path (a directory on the way, a directory
// it creates) names that path itself.
inline Unexpected<Error> Fail(std::string_view operation, int errnum) noexcept {
    return Unexpected(Error{operation, {}, errnum, {}, {}});
}
inline Unexpected<Error> Fail(std::string_view operation, std::string_view reason) noexcept {
    return Unexpected(Error{operation, {}, 0, reason, {}});
}

// The outcome of a step whose failure is a lower layer's (a system call's,
// a container's), said as this step's operation, with the failure's errno
// or reason: `TRY(As("write", sys::Fsync(fd)))`.
template <typename T, typename E>
Expected<T> As(std::string_view operation, Expected<T, E> outcome) {
    if (outcome) {
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(outcome).value();
    }
    Error error = std::move(outcome).error();
    error.operation = operation;
    return Unexpected(std::move(error));
}

// error, naming path where it names none yet, as LLVM's createFileError:
// given once, by the caller that knows which file the failed steps worked
// on. Should there be no memory to copy the path into, the error still says
// what failed and why: a failure must never turn into an abort on its way
// to the message.
Error InFile(std::string_view path, Error error) noexcept;
template <typename T>
Expected<T> InFile(std::string_view path, Expected<T> outcome) {
    if (outcome)
        return outcome;
    return Unexpected(InFile(path, std::move(outcome).error()));
}

// The reason of error, e.g. "no such file or directory", written into
// buffer (it needs no memory of its own).
std::string_view Reason(const Error& error, std::span<char> buffer);
constexpr std::size_t kReasonSize = 128;

}  // namespace mevo
