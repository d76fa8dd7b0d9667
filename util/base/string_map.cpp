#include "util/base/string_map.h"

#include <cstdint>
#include <utility>

namespace mevo {
namespace {

// FNV-1a: keys are short, and most lines never get this far (the rewrite
// filters them first).
std::size_t Hash(std::string_view key) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (char byte : key)
        hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001B3ull;
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

}  // namespace

std::size_t StringMap::SlotOf(std::string_view key) const {
    std::size_t mask = index_.size() - 1;
    for (std::size_t slot = Hash(key) & mask;; slot = (slot + 1) & mask) {
        std::size_t taken = index_[slot];
        if (taken == 0 || entries_[taken - 1].key.view() == key)
            return slot;
    }
}

Fallible<> StringMap::TryGrowIndex() {
    Vector<std::size_t> grown;
    TRY(grown.TryResize(index_.empty() ? 16 : 2 * index_.size(), 0));
    std::swap(index_, grown);
    for (std::size_t position = 0; position < entries_.size(); ++position)
        index_[SlotOf(entries_[position].key)] = position + 1;
    return {};
}

Fallible<> StringMap::TrySet(std::string_view key, std::string_view value) {
    if (auto position = Find(key)) {
        entries_[*position].value = TRY(String::TryFrom(value));
        return {};
    }
    // Room first, so that nothing can fail once the entry is in; doubling,
    // so that many keys cost no more than a few copies.
    if (2 * (entries_.size() + 1) > index_.size())
        TRY(TryGrowIndex());
    if (entries_.size() == entries_.capacity())
        TRY(entries_.TryReserve(std::max<std::size_t>(16, 2 * entries_.capacity())));
    Entry entry{TRY(String::TryFrom(key)), TRY(String::TryFrom(value))};
    index_[SlotOf(key)] = entries_.size() + 1;
    entries_.AppendReserved(std::move(entry));
    return {};
}

std::optional<std::size_t> StringMap::Find(std::string_view key) const {
    if (index_.empty())
        return std::nullopt;
    std::size_t taken = index_[SlotOf(key)];
    if (taken == 0)
        return std::nullopt;
    return taken - 1;
}

}  // namespace mevo
