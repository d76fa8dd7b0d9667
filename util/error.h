#pragma once

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mevo {

// What failed: the operation, the path it was on, and why, as an errno or,
// where no errno says it, as a fixed reason. It reads, once printed,
// "operation path: reason", the reason in lower case, followed by
// "; consequence" where the failure left something behind that the reader
// must know of.
struct Error {
    std::string_view operation;
    std::string path;
    int errnum = 0;
    std::string_view reason;       // where errnum is 0
    std::string_view consequence;  // usually none
};

// The failure an Expected holds instead of a value.
template <typename E>
class Unexpected {
public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};
template <typename E>
Unexpected(E) -> Unexpected<E>;

// A value, or the failure that prevented computing it (std::expected, which
// not every compiler that builds this offers yet).
template <typename T = void, typename E = Error>
class [[nodiscard]] Expected {
public:
    Expected(const T& value) : data_(std::in_place_index<0>, value) {}
    Expected(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Expected(Unexpected<G> failure) : data_(std::in_place_index<1>, std::move(failure).error()) {}

    explicit operator bool() const { return data_.index() == 0; }
    T& value() & { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &std::get<0>(data_); }
    E& error() & { return std::get<1>(data_); }
    const E& error() const& { return std::get<1>(data_); }
    E&& error() && { return std::get<1>(std::move(data_)); }

private:
    std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <typename G>
    Expected(Unexpected<G> failure) : error_(std::move(failure).error()) {}

    explicit operator bool() const { return !error_; }
    void value() const {}
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

// An error naming path. Should there be no memory to copy the path into,
// the error still says what failed and why, without the path: a failure
// must never turn into an abort on its way to the message.
Error MakeError(std::string_view operation, std::string_view path, int errnum, std::string_view reason = {}) noexcept;

inline Unexpected<Error> SystemError(std::string_view operation, std::string_view path, int errnum) noexcept {
    return Unexpected(MakeError(operation, path, errnum));
}
inline Unexpected<Error> PathError(std::string_view operation, std::string_view path, std::string_view reason) noexcept {
    return Unexpected(MakeError(operation, path, 0, reason));
}

// The reason of error, e.g. "no such file or directory", written into
// buffer (it needs no memory of its own).
std::string_view Reason(const Error& error, std::span<char> buffer);
constexpr std::size_t kReasonSize = 128;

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
            return ::mevo::Unexpected(std::move(try_result_).error());     \
        std::move(try_result_).value();                                    \
    })
