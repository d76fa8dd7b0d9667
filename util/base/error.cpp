/*
 * Completes an Error on its way to a message: InFile adds the path, Reason gives the text of the
 * cause.
 */
#include "util/base/error.h"

#include <algorithm>
#include <cstring>

namespace mevo {

Error InFile(std::string_view path, Error error) noexcept {
    // A path that a deeper step named itself is kept.
    if (error.path.empty()) {
        if (auto copy = String::TryFrom(path))
            error.path = std::move(copy).value();
    }
    return error;
}

std::string_view Reason(const Error& error, std::span<char> buffer) {
    // A fixed reason is returned as it stands, and buffer stays untouched.
    if (error.errnum == 0)
        return error.reason;
    // strerrordesc_np needs no locale and no buffer of its own.
    const char* description = ::strerrordesc_np(error.errnum);
    std::string_view text = description ? description : "unknown error";
    // A description longer than buffer is cut, and no NUL is added.
    std::size_t size = std::min(text.size(), buffer.size());
    std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size), buffer.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::string_view(buffer.data(), size);
}

}  // namespace mevo
