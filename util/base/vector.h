#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "util/base/expected.h"

namespace mevo {

// A sequence in memory of its own (malloc), whose growth can fail and says
// so: `TRY(lines.TryAppend(line))`. Elements are moved, never copied, when
// it grows; they must move without failing.
template <typename T>
class Vector {
    static_assert(std::is_nothrow_move_constructible_v<T>);

public:
    Vector() = default;
    Vector(Vector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Vector& operator=(Vector&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    ~Vector() { Release(); }

    // Room for capacity elements in all, so that appending up to it cannot
    // fail.
    Fallible<> TryReserve(std::size_t capacity) {
        if (capacity <= capacity_)
            return {};
        if (capacity > static_cast<std::size_t>(-1) / sizeof(T))
            return Unexpected(OutOfMemory());
        T* grown = static_cast<T*>(std::malloc(capacity * sizeof(T)));
        if (!grown)
            return Unexpected(OutOfMemory());
        for (std::size_t i = 0; i < size_; ++i) {
            new (grown + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        std::free(data_);
        data_ = grown;
        capacity_ = capacity;
        return {};
    }
    // Doubling, so that many appends cost no more than a few moves.
    Fallible<> TryAppend(T value) {
        if (size_ == capacity_)
            TRY(TryReserve(capacity_ < 8 ? 8 : 2 * capacity_));
        new (data_ + size_) T(std::move(value));
        ++size_;
        return {};
    }
    // Appends, where TryReserve made room.
    void AppendReserved(T value) {
        new (data_ + size_) T(std::move(value));
        ++size_;
    }
    // count elements in all, the new ones copies of value.
    Fallible<> TryResize(std::size_t count, const T& value) {
        TRY(TryReserve(count));
        while (size_ < count)
            AppendReserved(T(value));
        while (size_ > count)
            data_[--size_].~T();
        return {};
    }
    void Clear() {
        while (size_ > 0)
            data_[--size_].~T();
    }

    T& operator[](std::size_t index) { return data_[index]; }
    const T& operator[](std::size_t index) const { return data_[index]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    operator std::span<const T>() const { return {data_, size_}; }

private:
    void Release() {
        Clear();
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace mevo
