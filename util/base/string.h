#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "util/base/expected.h"

namespace mevo {

// A byte string in memory of its own (malloc, realloc), whose growth can
// fail and says so: `TRY(text.TryAppend(piece))`. Its bytes are followed by
// a NUL, for the system calls that take names; they stay where they are when
// the string is moved. Copies are made only by TryCopy, which can fail too.
class String {
public:
    String() = default;
    String(String&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    String& operator=(String&& other) noexcept;
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    ~String();

    static Fallible<String> TryFrom(std::string_view text);
    Fallible<String> TryCopy() const { return TryFrom(view()); }

    Fallible<> TryAppend(std::string_view piece);
    // Room for capacity bytes in all, so that appending up to it cannot fail.
    Fallible<> TryReserve(std::size_t capacity);
    // size bytes, those past the old size left as they are, for a caller
    // that fills them (a system call that writes into data()).
    Fallible<> TryResize(std::size_t size);
    // Drops the bytes from size on.
    void Truncate(std::size_t size);

    std::string_view view() const { return {data_ ? data_ : "", size_}; }
    operator std::string_view() const { return view(); }
    const char* c_str() const { return data_ ? data_ : ""; }
    // Never null, as c_str(), for either.
    char* data() { return data_ ? data_ : empty_; }
    const char* data() const { return c_str(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

    friend bool operator==(const String& a, std::string_view b) { return a.view() == b; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;          // bytes that fit, the NUL after them not counted
    static inline char empty_[1] = {};  // data() of a string that has no memory yet
};

}  // namespace mevo
