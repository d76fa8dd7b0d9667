#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/base/string.h"
#include "util/base/vector.h"

namespace mevo {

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
