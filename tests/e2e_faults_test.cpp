// Saves under injected faults: concurrent runs, files a rename cannot
// replace, and things that are not regular files.
#include "e2e.h"

#include <algorithm>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>

namespace e2e {
namespace {

using sandbox::Process;

// Puts an obstacle in the way of a save, such as other runs, a mount, a pipe or a held lock, then
// checks the output, the file's bytes and often the names left in the directory. Inode numbers
// tell how a save was made: an unchanged one means the file was rewritten in place. LockHolder
// opens /etc/mevo itself, so the file is written before one is made.
TEST_F(EndToEnd, ConcurrentRunsLoseNothing) {
    WriteConf("# fleet\nbase=1\n");
    constexpr int kRuns = 50;
    std::vector<Process> runs;
    // All runs start before the first Finish; otherwise they would follow one another and not
    // compete for the file.
    for (int i = 0; i < kRuns; ++i)
        runs.emplace_back(std::vector<std::string>{"config", Setting(i)});
    for (int i = 0; i < kRuns; ++i)
        ExpectRun(runs[i].Finish(), Setting(i) + "\n", 0);

    // The runs save in no fixed order, so lines are compared as a multiset, which still shows a
    // lost or doubled one.
    std::multiset<std::string> lines;
    std::istringstream file(ReadFile(kConf));
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            lines.insert(line);
    std::multiset<std::string> expected = {"# fleet", "base=1"};
    for (int i = 0; i < kRuns; ++i)
        expected.insert(Setting(i));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});
}

TEST_F(EndToEnd, FilesARenameCannotReplaceAreRewrittenInPlace) {
    // Bind-mounted on its own.
    WriteFile("/etc/outside.conf", "a=0");
    // The bind mount needs an existing file to cover; a rename onto that mount point would fail.
    WriteConf("");
    sandbox::BindMount("/etc/outside.conf", kConf, false);
    ino_t inode = Status("/etc/outside.conf").st_ino;
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile("/etc/outside.conf"), "a=1\n");
    EXPECT_EQ(Status("/etc/outside.conf").st_ino, inode);
    ::umount2(kConf.c_str(), MNT_DETACH);

    // A second hard link.
    WriteConf("b=0 with a long tail to cut off");
    ASSERT_EQ(::link(kConf.c_str(), "/etc/other.conf"), 0);
    inode = Status(kConf).st_ino;
    ExpectRun(RunMevo({"config", "b=1"}), "b=1\n", 0);
    // Had a rename replaced the file, this second name would still hold the old text.
    EXPECT_EQ(ReadFile("/etc/other.conf"), "b=1\n");
    EXPECT_EQ(Status(kConf).st_ino, inode);

    // An unprivileged user's own file in root's directory.
    ::unlink(kConf.c_str());
    // This user may write the file but not create or rename anything in the directory. The unlink
    // before it gives the file a new inode, apart from /etc/other.conf.
    WriteConf("c=0", 0600, kNobody);
    inode = Status(kConf).st_ino;
    RunOptions nobody;
    nobody.user = kNobody;
    ExpectRun(RunMevo({"config", "c=1"}, nobody), "c=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "c=1\n");
    EXPECT_EQ(Status(kConf).st_ino, inode);
    EXPECT_EQ(Status(kConf).st_uid, kNobody);
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});
}

TEST_F(EndToEnd, KeepsExtendedAttributes) {
    WriteConf("a=0");
    if (::setxattr(kConf.c_str(), "user.origin", "fleet", 5, 0) != 0)
        SANDBOX_SKIP("extended attributes unavailable here: "s + std::strerror(errno));
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    char value[16] = {};
    EXPECT_EQ(::getxattr(kConf.c_str(), "user.origin", value, sizeof value), 5);
    EXPECT_STREQ(value, "fleet");
}

// /dev replaced by a private tmpfs with its own null device, so that a
// faulty save could never reach the machine's real /dev/null.
class PrivateDev {
public:
    PrivateDev() {
        // The mount comes first, or mknod would act on the real /dev.
        sandbox::MountTmpfs("/dev", "mode=0755");
        ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    }
    ~PrivateDev() { ::umount2("/dev", MNT_DETACH); }
};

TEST_F(EndToEnd, RefusesWhatIsNotARegularFile) {
    PrivateDev dev;
    ::mkdir("/etc/mevo", 0755);
    ASSERT_EQ(::mkfifo(kConf.c_str(), 0644), 0);
    RunOptions bounded;
    // Opening a pipe for reading can block until a writer comes; the limit keeps such a run from
    // hanging the test.
    bounded.timeout = std::chrono::seconds(20);
    // Round 0 meets the pipe and leaves a link to /dev/null for round 1.
    for (int round = 0; round < 2; ++round) {
        ExpectRun(RunMevo({"config", "a=1"}, bounded),
                  "a=1\n读取配置文件失败: read /etc/mevo/mevo.conf: not a regular file\n", 1);
        ExpectRun(RunMevo({"config"}, bounded), "read /etc/mevo/mevo.conf: not a regular file\n", 0);

        ::unlink(kConf.c_str());
        ASSERT_EQ(::symlink("/dev/null", kConf.c_str()), 0);
    }
    EXPECT_TRUE(S_ISLNK(Status(kConf).st_mode));
    EXPECT_TRUE(S_ISCHR(Status("/dev/null").st_mode));
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});
    EXPECT_EQ(Entries("/dev"), std::set<std::string>{"null"});
}

TEST_F(EndToEnd, ContainsHostileFileContent) {
    std::string longLine = "long=" + std::string(1 << 20, 'v');
    // The s suffix keeps the text after the NUL byte. The last key begins with a byte order mark,
    // so it is not x, and x=2 is added as a new line.
    std::string text = longLine + "\nn\0ul = 1\nbad=\xE2\x80\n\xC2\nu=\xE3\x80\x80\n\xEF\xBB\xBFx=1"s;
    WriteConf(text);
    ExpectRun(RunMevo({"config", "x=2"}), "x=2\nkv invalid: \xC2\n", 0);
    EXPECT_EQ(ReadFile(kConf), longLine + "\nn\0ul=1\nbad=\xE2\x80\n\xC2\nu=\n\xEF\xBB\xBFx=1\n\nx=2"s);
}

class LockHolder {
public:
    // An flock lock belongs to the open file, which a forked child shares; O_CLOEXEC keeps a
    // started run from holding it after Release.
    LockHolder() : fd_(::open("/etc/mevo", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) { EXPECT_EQ(::flock(fd_, LOCK_EX), 0); }
    ~LockHolder() { Release(); }
    void Release() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

TEST_F(EndToEnd, WaitsForAnotherSave) {
    WriteConf("a=0");
    LockHolder lock;
    Process run({"config", "a=1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // With WNOHANG, 0 means the child is still running.
    EXPECT_EQ(::waitpid(run.pid(), nullptr, WNOHANG), 0) << "the run must wait for the lock";
    EXPECT_EQ(ReadFile(kConf), "a=0");
    lock.Release();
    ExpectRun(run.Finish(), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n");
}

TEST_F(EndToEnd, GivesUpWhenTheLockIsNotReleased) {
    WriteConf("a=0");
    LockHolder lock;
    // The lock stays held until the scope ends, so this run lasts for the whole wait.
    ExpectRun(RunMevo({"config", "a=1"}),
              "a=1\n保存配置文件失败: lock /etc/mevo/mevo.conf: held by another run for 10 seconds\n", 3);
    EXPECT_EQ(ReadFile(kConf), "a=0");
}

}  // namespace
}  // namespace e2e
