#include <gtest/gtest.h>

#include <cerrno>

#include "error_message.h"
#include "util/base/error.h"

namespace mevo {
namespace {

Expected<int> Failing(int errnum) { return Unexpected(Error{"openat", {}, errnum, {}, {}}); }

Fallible<> NoMemory() { return Unexpected(OutOfMemory()); }

// A lower layer's failure (a system call's, a container's) is said as the
// step of the caller that met it, with the errno it had.
TEST(Error, NamedSaysTheFailureAsTheCallersStep) {
    auto named = Named("open", "/etc/mevo/mevo.conf", Failing(ENOENT));
    ASSERT_FALSE(named);
    EXPECT_EQ(Message(named.error()), "open /etc/mevo/mevo.conf: no such file or directory");

    auto memory = Named("write", "/etc/mevo/mevo.conf", NoMemory());
    ASSERT_FALSE(memory);
    EXPECT_EQ(Message(memory.error()), "write /etc/mevo/mevo.conf: cannot allocate memory");

    auto value = Named("open", "x", Expected<int>(3));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 3);
}

Expected<int> Propagates() {
    TRY(NoMemory());
    return 1;
}

TEST(Error, TryPassesAContainersFailureOnAsAnError) {
    auto failed = Propagates();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().errnum, ENOMEM);
}

TEST(Error, ReasonIsInLowerCaseAndFixedReasonsPassThrough) {
    char buffer[kReasonSize];
    EXPECT_EQ(Reason(MakeError("read", "p", EISDIR), buffer), "is a directory");
    EXPECT_EQ(Reason(MakeError("read", "p", 0, "not a regular file"), buffer), "not a regular file");
    EXPECT_EQ(MakeError("read", "/a/b", EIO).path, "/a/b");
}

}  // namespace
}  // namespace mevo
