/*
 * Checks the order, overwriting, lookup and moving of StringMap through TrySet, Find and At. Where
 * order matters, the map is flattened into a vector of pairs, so that one comparison covers keys,
 * values and sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/base/string_map.h"

namespace mevo {
namespace {

std::vector<std::pair<std::string, std::string>> Entries(const StringMap& map) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [key, value] : map)
        entries.emplace_back(key.view(), value.view());
    return entries;
}

TEST(StringMap, KeepsFirstInsertionOrderAndLastValue) {
    StringMap map;
    ASSERT_TRUE(map.TrySet("b", "1"));
    ASSERT_TRUE(map.TrySet("a", "2"));
    ASSERT_TRUE(map.TrySet("b", "3"));
    // Setting "b" again replaces its value at position 0, so "a" stays at position 1.
    EXPECT_EQ(Entries(map), (std::vector<std::pair<std::string, std::string>>{{"b", "3"}, {"a", "2"}}));
    EXPECT_EQ(map.Find("a"), 1u);
    EXPECT_FALSE(map.Find("c"));
    EXPECT_FALSE(map.Find("B"));
    EXPECT_FALSE(StringMap().Find(""));
}

// Many keys grow the index several times; each is still found where it
// was set, and a moved map finds them too.
TEST(StringMap, FindsEveryKeyAfterGrowingAndMoving) {
    StringMap original;
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(original.TrySet("key" + std::to_string(i), std::to_string(i)));
    // The empty string is a key like the others: set after key0 to key999, it takes position 1000.
    ASSERT_TRUE(original.TrySet("", "empty"));
    StringMap moved = std::move(original);
    for (int i = 0; i < 1000; ++i) {
        auto position = moved.Find("key" + std::to_string(i));
        // ASSERT, since the next line dereferences position, which is empty when the key is not
        // found.
        ASSERT_EQ(position, static_cast<std::size_t>(i));
        EXPECT_EQ(moved.At(*position).value, std::to_string(i));
    }
    EXPECT_EQ(moved.Find(""), 1000u);
    EXPECT_FALSE(moved.Find("key1000"));
    EXPECT_EQ(moved.size(), 1001u);
}

}  // namespace
}  // namespace mevo
