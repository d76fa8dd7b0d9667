#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace mevo {

struct Error;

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
// not every compiler that builds this offers yet). A failure of another
// type converts where E can be made from it: a container's OutOfMemory
// becomes an Error.
template <typename T = void, typename E = Error>
class [[nodiscard]] Expected {
public:
    Expected(const T& value) : data_(std::in_place_index<0>, value) {}
    Expected(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Expected(Unexpected<G> failure) : data_(std::in_place_index<1>, std::move(failure).error()) {}

    explicit operator bool() const { return data_.index() == 0; }
    // The value, or the error; asking for the one that is not there traps.
    T& value() & { return *Held<0>(&data_); }
    const T& value() const& { return *Held<0>(&data_); }
    T&& value() && { return std::move(*Held<0>(&data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    E& error() & { return *Held<1>(&data_); }
    const E& error() const& { return *Held<1>(&data_); }
    E&& error() && { return std::move(*Held<1>(&data_)); }

private:
    template <std::size_t Index, typename Variant>
    static auto* Held(Variant* data) {
        auto* held = std::get_if<Index>(data);
        if (!held)
            __builtin_trap();
        return held;
    }

    std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <typename G>
    Expected(Unexpected<G> failure) : error_(std::move(failure).error()) {}

    explicit operator bool() const { return !error_; }
    // Asking for the error of a success traps.
    void value() const {}
    E& error() & { return Failure(error_); }
    const E& error() const& { return Failure(error_); }
    E&& error() && { return std::move(Failure(error_)); }

private:
    template <typename Optional>
    static auto& Failure(Optional& error) {
        if (!error)
            __builtin_trap();
        return *error;
    }

    std::optional<E> error_;
};

// The outcome of a step, its failure wrapped as Failure{mark, failure}: the
// step marked, for the caller that treats failures by where they arose.
template <typename Failure, typename Mark, typename T, typename E>
Expected<T, Failure> Marked(Mark mark, Expected<T, E> outcome) {
    if (!outcome)
        return Unexpected(Failure{mark, std::move(outcome).error()});
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(outcome).value();
}

// What a container whose growth failed returns: no memory, and nothing
// else to say. The caller, which knows the operation, says it as that (see
// As in error.h).
struct OutOfMemory {
    operator Error() const;
};

template <typename T = void>
using Fallible = Expected<T, OutOfMemory>;

}  // namespace mevo

// The value of an expected, or a return of its error from the calling
// function: `auto fd = TRY(Open(path));`.
#define TRY(expression)                                                \
    __extension__({                                                    \
        auto&& try_result_ = (expression);                             \
        if (!try_result_)                                              \
            return ::mevo::Unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                \
    })
