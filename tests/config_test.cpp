/*
 * Checks through Set, Get and KeyValues that a key set again takes the new value but keeps its
 * first place.
 */
#include <gtest/gtest.h>

#include "util/config/config.h"

namespace mevo {
namespace {

TEST(Store, SetReplacesGetFindsAndKeyValuesKeepsTheOrder) {
    EXPECT_FALSE(Get("store-test-missing"));
    ASSERT_TRUE(Set("store-test-key", "1"));
    ASSERT_TRUE(Set("store-test-other", "x"));
    ASSERT_TRUE(Set("store-test-key", "2"));
    EXPECT_EQ(Get("store-test-key"), "2");
    EXPECT_TRUE(Set("store-test-key", "3"));
    EXPECT_EQ(Get("store-test-key"), "3");

    const StringMap& updates = KeyValues();
    // Four calls of Set on two keys leave two entries. The count is exact, so no other code in
    // this process may have set a key before.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates.At(0).key, "store-test-key");
    EXPECT_EQ(updates.At(0).value, "3");
    EXPECT_EQ(updates.At(1).key, "store-test-other");
    EXPECT_EQ(updates.At(1).value, "x");
}

}  // namespace
}  // namespace mevo
