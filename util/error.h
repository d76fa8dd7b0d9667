#pragma once

#include <optional>
#include <string>
#include <utility>

namespace mevo {

// The outcome of an operation that can fail: empty on success, otherwise one
// message that the caller prints unchanged.
class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // True when the operation failed.
    explicit operator bool() const { return message_.has_value(); }
    const std::string& message() const { return *message_; }

private:
    std::optional<std::string> message_;
};

// A value, or the error that prevented computing it.
template <typename T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : value_(std::move(value)) {}
    Expected(Error error) : error_(std::move(error)) {}

    // True when a value is held.
    explicit operator bool() const { return !error_; }
    T& operator*() { return value_; }
    const T& operator*() const { return value_; }
    T* operator->() { return &value_; }
    const Error& error() const { return error_; }

private:
    T value_{};
    Error error_;
};

}  // namespace mevo
