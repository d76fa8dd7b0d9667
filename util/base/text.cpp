#include "util/base/text.h"

#include <algorithm>

namespace mevo {
namespace {

constexpr bool IsAsciiSpace(unsigned char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

constexpr unsigned char Byte(std::string_view text, std::size_t index) {
    return static_cast<unsigned char>(text[index]);
}

// Length of the multi-byte white space encoded by the two or three bytes
// starting at lead, or 0. These are the UTF-8 forms of U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::size_t MultiByteSpaceLength(unsigned char lead, unsigned char second, unsigned char third) {
    switch (lead) {
    case 0xC2:
        return second == 0x85 || second == 0xA0 ? 2 : 0;
    case 0xE1:
        return second == 0x9A && third == 0x80 ? 3 : 0;
    case 0xE2:
        if (second == 0x80) {
            bool space = (third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF;
            return space ? 3 : 0;
        }
        return second == 0x81 && third == 0x9F ? 3 : 0;
    case 0xE3:
        return second == 0x80 && third == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

// Length of the white space that starts text, or 0.
std::size_t LeadingSpaceLength(std::string_view text) {
    unsigned char first = Byte(text, 0);
    if (first < 0x80)
        return IsAsciiSpace(first) ? 1 : 0;
    if (text.size() < 2)
        return 0;
    std::size_t length = MultiByteSpaceLength(first, Byte(text, 1), text.size() >= 3 ? Byte(text, 2) : 0);
    return length <= text.size() ? length : 0;
}

// Length of the white space that ends text, or 0. A white-space sequence is
// only taken when its lead byte is where decoding backwards would start,
// which holds because every byte after the lead is a continuation byte.
std::size_t TrailingSpaceLength(std::string_view text) {
    std::size_t size = text.size();
    unsigned char last = Byte(text, size - 1);
    if (last < 0x80)
        return IsAsciiSpace(last) ? 1 : 0;
    if (size >= 2 && Byte(text, size - 2) == 0xC2 && MultiByteSpaceLength(0xC2, last, 0) == 2)
        return 2;
    if (size >= 3 && MultiByteSpaceLength(Byte(text, size - 3), Byte(text, size - 2), last) == 3)
        return 3;
    return 0;
}

}  // namespace

std::string_view TrimUnicodeWhiteSpace(std::string_view text) {
    while (!text.empty()) {
        std::size_t length = LeadingSpaceLength(text);
        if (length == 0)
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t length = TrailingSpaceLength(text);
        if (length == 0)
            break;
        text.remove_suffix(length);
    }
    return text;
}

}  // namespace mevo
