#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/string.h"
#include "util/vector.h"

namespace mevo {

// Removes Unicode White_Space from both ends of a byte string. Bytes that are
// not valid UTF-8, and U+FEFF, are never white space.
std::string_view TrimUnicodeWhiteSpace(std::string_view text);

// An ASCII byte that is not white space (nor part of a multi-byte character).
constexpr bool IsNonSpaceAscii(unsigned char byte) { return byte > 0x20 && byte < 0x80; }

inline std::string_view Trim(std::string_view text) {
    // Most lines start and end with a plain byte; only the others need the
    // full look at white space, multi-byte included (the two speeds are
    // measured in docs/performance.md).
    if (!text.empty() && IsNonSpaceAscii(static_cast<unsigned char>(text.front())) &&
        IsNonSpaceAscii(static_cast<unsigned char>(text.back())))
        return text;
    return TrimUnicodeWhiteSpace(text);
}

// The first length bytes of text, and its bytes from start on: substr
// without the check of the bounds, which needs the C++ library for the
// exception it throws; the callers know length and start are within text.
constexpr std::string_view Before(std::string_view text, std::size_t length) { return {text.data(), length}; }
constexpr std::string_view After(std::string_view text, std::size_t start) {
    return {text.data() + start, text.size() - start};
}

// The length of the control character that text starts with, which a
// terminal takes as a command: 1 for a C0 control but tab, and for DEL; 2
// for a C1 control in UTF-8 (U+0080 to U+009F); 0 for anything else. A
// terminal that takes every byte for a character (ISO 8859, the C locale)
// takes each byte from 0x80 to 0x9F for a C1 control, also one inside a
// UTF-8 character ("\xc3\x9b" is CSI there): for it, eightBit counts each
// such byte as a control character of its own.
constexpr std::size_t ControlCharacterLength(std::string_view text, bool eightBit = false) {
    auto first = static_cast<unsigned char>(text.front());
    if ((first < 0x20 && first != '\t') || first == 0x7F || (eightBit && first >= 0x80 && first <= 0x9F))
        return 1;
    if (eightBit)
        return 0;
    bool c1 = first == 0xC2 && text.size() > 1 && static_cast<unsigned char>(text[1]) >= 0x80 &&
              static_cast<unsigned char>(text[1]) <= 0x9F;
    return c1 ? 2 : 0;
}

bool HasControlCharacters(std::string_view text, bool eightBit = false);

// Hands text to emit in pieces, each byte of a control character replaced
// by its escape ("\x1b", "\xc2\x9b"); eightBit as for ControlCharacterLength.
template <typename Emit>
void EscapeControlCharacters(std::string_view text, const Emit& emit, bool eightBit = false) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = ControlCharacterLength(After(text, i), eightBit);
        if (length == 0) {
            ++i;
            continue;
        }
        emit(Before(After(text, start), i - start));
        for (std::size_t end = i + length; i < end; ++i) {
            auto byte = static_cast<unsigned char>(text[i]);
            const char escape[] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
            emit(std::string_view(escape, sizeof escape));
        }
        start = i;
    }
    emit(After(text, start));
}

// The text before the first "=" and everything after it; nullopt without "=".
struct KeyValueText {
    std::string_view key;
    std::string_view value;
};
inline std::optional<KeyValueText> SplitAtFirstEquals(std::string_view text) {
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    return KeyValueText{Before(text, equals), After(text, equals + 1)};
}

// A map from key to value that iterates in the order keys were first set.
// Setting a key again replaces its value and keeps its place.
class StringMap {
public:
    struct Entry {
        String key;
        String value;
    };

    StringMap() = default;
    StringMap(StringMap&&) noexcept = default;
    StringMap& operator=(StringMap&&) noexcept = default;

    // Leaves the map as it was when it runs out of memory.
    Fallible<> TrySet(std::string_view key, std::string_view value);
    // The position of key in iteration order, or nullopt when absent.
    std::optional<std::size_t> Find(std::string_view key) const;
    const Entry& At(std::size_t position) const { return entries_[position]; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Entry* begin() const { return entries_.begin(); }
    const Entry* end() const { return entries_.end(); }

private:
    // The slot of key in index_: the one that holds its position, or the
    // empty one where it would go.
    std::size_t SlotOf(std::string_view key) const;
    Fallible<> TryGrowIndex();

    Vector<Entry> entries_;
    // Open addressing, by a hash of the key: each slot holds a position in
    // entries_ plus one, or 0 when free; never more than half are taken.
    Vector<std::size_t> index_;
};

}  // namespace mevo
