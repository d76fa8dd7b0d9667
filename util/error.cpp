/*
 * Turns an error into words: its fixed reason as given, or its errno's message lowercased.
 */
#include "util/error.h"

#include <cstring>

namespace mevo {

std::string Reason(const Error& error) {
    if (error.errnum == 0)
        return std::string(error.reason);
    std::string reason = std::strerror(error.errnum);
    // Only A to Z change, whatever the locale: "No such file" becomes "no such file".
    for (char& c : reason)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return reason;
}

}  // namespace mevo
