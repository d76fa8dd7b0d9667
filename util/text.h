#pragma once

#include <cstddef>
#include <list>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
        std::size_t length = ControlCharacterLength(text.substr(i), eightBit);
        if (length == 0) {
            ++i;
            continue;
        }
        emit(text.substr(start, i - start));
        for (std::size_t end = i + length; i < end; ++i) {
            auto byte = static_cast<unsigned char>(text[i]);
            const char escape[] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
            emit(std::string_view(escape, sizeof escape));
        }
        start = i;
    }
    emit(text.substr(start));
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
    return KeyValueText{text.substr(0, equals), text.substr(equals + 1)};
}

// A map from key to value that iterates in the order keys were first set.
// Setting a key again replaces its value and keeps its place.
class StringMap {
public:
    using Entry = std::pair<std::string, std::string>;

    StringMap() = default;
    // A copy indexes its own keys; a move keeps the keys where they are.
    StringMap(const StringMap& other);
    StringMap& operator=(const StringMap& other);
    StringMap(StringMap&&) noexcept = default;
    StringMap& operator=(StringMap&&) noexcept = default;

    // Leaves the map as it was when it runs out of memory (std::bad_alloc).
    void Set(std::string_view key, std::string_view value);
    // The position of key in iteration order, or nullopt when absent.
    std::optional<std::size_t> Find(std::string_view key) const;
    const Entry& At(std::size_t position) const { return *byPosition_[position]; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    // A list, so that the keys stay where they are and the index can view
    // them, and so that neither making nor moving a map needs memory.
    std::list<Entry> entries_;
    std::vector<Entry*> byPosition_;
    std::unordered_map<std::string_view, std::size_t> positions_;
};

}  // namespace mevo
