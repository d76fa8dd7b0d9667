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
