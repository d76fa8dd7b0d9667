#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "util/base/error.h"
#include "util/base/expected.h"

namespace mevo {
namespace {

// Asking an Expected for what it does not hold is a bug of the caller's: it
// stops the program there, rather than read a value that is not one.
TEST(ExpectedDeathTest, TrapsOnTheAlternativeItDoesNotHold) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Expected<int> failed = Fail("open", ENOENT);
    const Expected<int> value = 1;
    const Expected<> done;
    // A trap, not whatever reading through a null pointer would do.
    EXPECT_EXIT(static_cast<void>(failed.value()), testing::KilledBySignal(SIGILL), "");
    EXPECT_EXIT(static_cast<void>(value.error()), testing::KilledBySignal(SIGILL), "");
    EXPECT_EXIT(static_cast<void>(done.error()), testing::KilledBySignal(SIGILL), "");
    EXPECT_EQ(*value, 1);
    EXPECT_EQ(failed.error().errnum, ENOENT);
}

}  // namespace
}  // namespace mevo
