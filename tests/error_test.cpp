#include <gtest/gtest.h>

#include <cerrno>

#include "error_message.h"
#include "util/base/error.h"

namespace mevo {
namespace {

Expected<int> Failing(int errnum) { return Unexpected(Error{"openat", {}, errnum, {}, {}}); }

Fallible<> NoMemory() { return Unexpected(OutOfMemory()); }

// A lower layer's failure (a system call's, a container's) is said as the
// step that met it, with the errno it had, and the caller that knows the
// file names it; a path a step named itself (a directory's) stays.
TEST(Error, AStepSaysItsOperationAndTheCallerNamesTheFile) {
    constexpr std::string_view kFile = "/etc/mevo/mevo.conf";
    auto opened = InFile(kFile, As("open", Failing(ENOENT)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(Message(opened.error()), "open /etc/mevo/mevo.conf: no such file or directory");

    auto memory = InFile(kFile, As("write", NoMemory()));
    ASSERT_FALSE(memory);
    EXPECT_EQ(Message(memory.error()), "write /etc/mevo/mevo.conf: cannot allocate memory");

    auto flushed = InFile(kFile, InFile("/etc/mevo/", As("fsync", Failing(EIO))));
    ASSERT_FALSE(flushed);
    EXPECT_EQ(Message(flushed.error()), "fsync /etc/mevo/: input/output error");

    auto value = InFile(kFile, As("open", Expected<int>(3)));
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
    EXPECT_EQ(Reason(Fail("read", EISDIR).error(), buffer), "is a directory");
    EXPECT_EQ(Reason(Fail("read", "not a regular file").error(), buffer), "not a regular file");
}

}  // namespace
}  // namespace mevo
