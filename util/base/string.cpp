/*
 * Keeps a growable byte string in one malloc block. Growth goes through TryReserve, which alone
 * reallocates; TryAppend and TryResize call it before they write bytes or move the size, so a
 * failure leaves the string as it was.
 */
#include "util/base/string.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mevo {

String& String::operator=(String&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

String::~String() { std::free(data_); }

Fallible<String> String::TryFrom(std::string_view text) {
    String copy;
    TRY(copy.TryAppend(text));
    return copy;
}

Fallible<> String::TryReserve(std::size_t capacity) {
    // Without memory even a capacity of 0 allocates one byte, so that TryResize(0) has somewhere
    // to put its NUL.
    if (capacity <= capacity_ && data_)
        return {};
    // Adding 1 for the NUL would wrap to 0 here.
    if (capacity == static_cast<std::size_t>(-1))
        return Unexpected(OutOfMemory());
    auto* grown = static_cast<char*>(std::realloc(data_, capacity + 1));
    if (!grown)
        return Unexpected(OutOfMemory());
    data_ = grown;
    capacity_ = capacity;
    data_[size_] = '\0';
    return {};
}

Fallible<> String::TryAppend(std::string_view piece) {
    if (piece.empty())
        return {};
    if (piece.size() > static_cast<std::size_t>(-1) / 2 - size_)
        return Unexpected(OutOfMemory());
    // With 5 bytes held in a capacity of 5, appending 3 needs 8 and reserves 10.
    std::size_t needed = size_ + piece.size();
    // Doubling, so that a string grown piece by piece is copied only a few
    // times; a first piece gets just its own size.
    if (needed > capacity_)
        TRY(TryReserve(data_ ? std::max(needed, 2 * capacity_) : needed));
    std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ = needed;
    data_[size_] = '\0';
    return {};
}

Fallible<> String::TryResize(std::size_t size) {
    TRY(TryReserve(std::max(size, size_)));
    size_ = size;
    data_[size_] = '\0';
    return {};
}

void String::Truncate(std::size_t size) {
    // A size below size_ implies there is memory to write to; a larger one changes nothing.
    if (size < size_) {
        size_ = size;
        data_[size_] = '\0';
    }
}

}  // namespace mevo
