#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace mevo {

// What failed: the operation, the path it was on, and why, as an errno or,
// where no errno says it, as a fixed reason. It reads, once printed,
// "operation path: reason", the reason in lower case.
struct Error {
    std::string_view operation;
    std::string path;
    int errnum = 0;
    std::string_view reason;  // where errnum is 0
};

template <typename T = void>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> SystemError(std::string_view operation, std::string path, int errnum) {
    return std::unexpected(Error{operation, std::move(path), errnum, {}});
}
inline std::unexpected<Error> PathError(std::string_view operation, std::string path, std::string_view reason) {
    return std::unexpected(Error{operation, std::move(path), 0, reason});
}

// The reason of error, e.g. "no such file or directory".
std::string Reason(const Error& error);

// Makes the system call again for as long as a signal interrupts it.
template <typename Call>
auto RetryOnInterrupt(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

}  // namespace mevo

// The value of an expected, or a return of its error from the calling
// function: `auto fd = TRY(Open(path));`.
#define TRY(expression)                                                    \
    __extension__({                                                        \
        auto&& try_result_ = (expression);                                 \
        if (!try_result_)                                                  \
            return std::unexpected(std::move(try_result_).error());        \
        std::move(try_result_).value();                                    \
    })
