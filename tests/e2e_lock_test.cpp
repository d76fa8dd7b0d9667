// The lock of a save never fails a save that could be made without it, and
// is never held while the run prints.
#include "e2e.h"

#include <thread>

namespace e2e {
namespace {

using sandbox::Process;

TEST_F(EndToEnd, SavesWhereTheDirectoryCannotBeRead) {
    RunOptions nobody;
    nobody.user = kNobody;
    // Search permission only: a file anyone may write is rewritten in place,
    // one only root may read is reported as unreadable.
    WriteConf("a=0", 0666);
    ASSERT_EQ(::chmod("/etc/mevo", 0711), 0);
    ino_t inode = Status(kConf).st_ino;
    ExpectRun(RunMevo({"config", "a=1"}, nobody), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n");
    EXPECT_EQ(Status(kConf).st_ino, inode);

    ASSERT_EQ(::chmod(kConf.c_str(), 0600), 0);
    ExpectRun(RunMevo({"config", "a=2"}, nobody),
              "a=2\n读取配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 1);
    EXPECT_EQ(ReadFile(kConf), "a=1\n");

    // Search and write permission: the file is created.
    ::unlink(kConf.c_str());
    ASSERT_EQ(::chmod("/etc/mevo", 0733), 0);
    ExpectRun(RunMevo({"config", "a=3"}, nobody), "a=3\n", 0);
    EXPECT_EQ(ReadFile(kConf), "\n\na=3");
    EXPECT_EQ(Status(kConf).st_uid, kNobody);
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});
}

TEST_F(EndToEnd, AStalledReaderHoldsUpNoOtherRun) {
    std::string text;
    std::string reported;
    for (int i = 0; i < 20000; ++i) {
        std::string line = "not a setting " + std::to_string(i);
        text += line + "\n";
        reported += "kv invalid: " + line + "\n";
    }
    WriteConf(text);
    // Its output is read only at the end, so it stalls once the pipe is full.
    Process stalled({"config", "a=1"});
    for (int wait = 0; wait < 3000 && stalled.PendingOutput() < 60000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(stalled.PendingOutput(), 60000u) << "the run never filled its output";

    RunResult other = RunMevo({"config", "b=1"});
    EXPECT_EQ(other.status, 0) << other.out.substr(other.out.rfind('\n', other.out.size() - 2));
    EXPECT_TRUE(other.out == "b=1\n" + reported);
    RunResult first = stalled.Finish();
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(first.out == "a=1\n" + reported);
    EXPECT_TRUE(ReadFile(kConf) == text + "\n\na=1\n\nb=1");
}

}  // namespace
}  // namespace e2e
