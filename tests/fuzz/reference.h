/*
 * Gives the fuzzers a second opinion on trimming and line splitting. Trim cuts the text into units
 * with Decode, then drops white-space units from both ends and returns what lies between, byte for
 * byte. An invalid byte is a unit of its own and never white space, so it stops the trimming.
 */
#pragma once

// Plain, slow reference forms of the text rules, written independently of
// the tool's code so that the fuzzers can compare the two.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// One decoded piece of text: a valid UTF-8 character or one invalid byte.
struct Unit {
    std::size_t size;
    bool space;
};

inline bool IsWhiteSpace(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text must not be empty, as the first byte is read unchecked.
inline Unit Decode(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return {1, IsWhiteSpace(lead)};
    std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (size == 0 || lead > 0xF4 || text.size() < size)
        return {1, false};
    // Keeps the lead byte's payload bits: C2 A0 gives 0x02, then (0x02 << 6) | 0x20 = 0xA0, a
    // space.
    std::uint32_t c = lead & (0x7F >> size);
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {1, false};
        c = (c << 6) | (byte(i) & 0x3F);
    }
    // Refuses overlong forms: C0 A0 would decode to 0x20, but two bytes must encode at least 0x80.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[size] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return {1, false};
    return {size, IsWhiteSpace(c)};
}

inline std::string Trim(std::string_view text) {
    std::vector<Unit> units;
    for (std::size_t at = 0; at < text.size();) {
        units.push_back(Decode(text.substr(at)));
        at += units.back().size;
    }
    std::size_t begin = 0, end = units.size(), from = 0, to = text.size();
    while (begin < end && units[begin].space)
        from += units[begin++].size;
    while (end > begin && units[end - 1].space)
        to -= units[--end].size;
    return std::string(text.substr(from, to - from));
}

// There is one line more than there are newlines: "" gives one empty line, "a\n" gives "a" and "".
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    return lines;
}

}  // namespace reference
