#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/base/string.h"
#include "util/base/vector.h"

namespace mevo {
namespace {

// Growing moves the elements: strings keep their bytes, and each is
// destroyed once (AddressSanitizer sees a double free or a leak).
TEST(Vector, GrowsByMovingItsElements) {
    Vector<String> strings;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(strings.TryAppend(String::TryFrom(std::to_string(i)).value()));
    const char* first = strings[0].data();
    ASSERT_TRUE(strings.TryReserve(1000));
    EXPECT_EQ(strings[0].data(), first);
    ASSERT_EQ(strings.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(strings[i], std::to_string(i));
    Vector<String> moved = std::move(strings);
    EXPECT_TRUE(strings.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    EXPECT_EQ(moved[99], "99");
    moved.Clear();
    EXPECT_TRUE(moved.empty());
}

TEST(Vector, ResizesWithCopiesOfAValue) {
    Vector<bool> flags;
    ASSERT_TRUE(flags.TryResize(5, false));
    flags[2] = true;
    ASSERT_TRUE(flags.TryResize(7, true));
    EXPECT_EQ(std::vector<bool>(flags.begin(), flags.end()),
              (std::vector<bool>{false, false, true, false, false, true, true}));
    ASSERT_TRUE(flags.TryResize(1, true));
    EXPECT_EQ(flags.size(), 1u);
}

TEST(Vector, GrowthBeyondMemoryFailsAndKeepsTheElements) {
    Vector<std::uint64_t> numbers;
    ASSERT_TRUE(numbers.TryAppend(7));
    EXPECT_FALSE(numbers.TryReserve(SIZE_MAX / 16));
    EXPECT_FALSE(numbers.TryReserve(SIZE_MAX / 4));
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_EQ(numbers[0], 7u);
}

}  // namespace
}  // namespace mevo
