#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/base/string.h"

// Under AddressSanitizer, as without it, a request for more memory than
// there is gets NULL, which the fallible types turn into OutOfMemory: the
// sanitizer would otherwise end the run at the request.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name AddressSanitizer looks for.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace mevo {
namespace {

TEST(String, GrowsPieceByPieceEndedByANul) {
    String text;
    EXPECT_EQ(text.view(), "");
    EXPECT_STREQ(text.c_str(), "");
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        std::string piece = std::to_string(i) + ",";
        ASSERT_TRUE(text.TryAppend(piece));
        expected += piece;
    }
    EXPECT_EQ(text.view(), expected);
    EXPECT_EQ(text.c_str()[text.size()], '\0');
    ASSERT_TRUE(text.TryAppend(std::string_view("\0z", 2)));
    EXPECT_EQ(text.size(), expected.size() + 2);
    text.Truncate(3);
    EXPECT_STREQ(text.c_str(), "0,1");
}

// A save hands views of its strings on: moving a string keeps its bytes
// where they are.
TEST(String, MovesWithoutMovingItsBytes) {
    String original = String::TryFrom("kept").value();
    const char* bytes = original.data();
    String moved = std::move(original);
    EXPECT_EQ(moved.data(), bytes);
    EXPECT_EQ(moved, "kept");
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    String assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data(), bytes);
}

// More than any machine has: the request itself fails, and the string is
// left as it was.
TEST(String, GrowthBeyondMemoryFailsAndKeepsTheText) {
    String text = String::TryFrom("abc").value();
    EXPECT_FALSE(text.TryReserve(SIZE_MAX / 2));
    EXPECT_FALSE(text.TryResize(SIZE_MAX / 4));
    EXPECT_FALSE(text.TryAppend(std::string_view(text.data(), SIZE_MAX / 2)));
    EXPECT_EQ(text, "abc");
    EXPECT_STREQ(text.c_str(), "abc");
}

TEST(String, ResizesForACallerThatFillsIt) {
    String buffer;
    ASSERT_TRUE(buffer.TryResize(4));
    std::copy_n("wxyz", 4, buffer.data());
    EXPECT_EQ(buffer, "wxyz");
    Fallible<String> copy = buffer.TryCopy();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->data(), buffer.data());
    EXPECT_EQ(*copy, "wxyz");
}

}  // namespace
}  // namespace mevo
