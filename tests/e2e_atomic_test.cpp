// A save leaves the old text or the new one and nothing beside it: full and
// read-only file systems, kills, signals and limits during a save, the
// temporary file's name, and the clean-up of what a killed run left.
#include "e2e.h"

#include <csignal>
#include <random>
#include <thread>

namespace e2e {
namespace {

using sandbox::Process;
using sandbox::SyscallEntry;

// Whether the call writes to a file in directory other than the one named.
bool WritesBeside(const SyscallEntry& call, const std::string& directory, const std::string& file) {
    std::string path = sandbox::DescriptorPath(call.pid, call.arguments[0]);
    return ChangesFile(call) && path.starts_with(directory + "/") && path != directory + "/" + file &&
           path.find('/', directory.size() + 1) == std::string::npos;
}

// A save of a=<value>, sent signal once it writes its temporary file.
RunResult SaveInterrupted(const std::string& value, int signal, const std::string& directory, const std::string& file) {
    auto writingBeside = [&](const SyscallEntry& call) { return WritesBeside(call, directory, file); };
    return RunActingAt({"config", "a=" + value}, writingBeside, [&](pid_t pid) { ::kill(pid, signal); });
}

TEST_F(EndToEnd, FullDiskFailsBeforeTouchingTheOldText) {
    ::mkdir("/etc/mevo", 0755);
    sandbox::MountTmpfs("/etc/mevo", "size=1m,mode=0755");
    // Larger than one chunk of a save, so that the disk fills up while the
    // file is still being read; the invalid line at its end is still found.
    std::string old = "bad first\n" + ManySettings(960 * 1024) + "bad last";
    WriteConf(old);

    // By rename: the temporary copy does not fit.
    ExpectRun(RunMevo({"config", "k1=changed"}),
              "k1=changed\nkv invalid: bad first\nkv invalid: bad last\n"
              "保存配置文件失败: write /etc/mevo/mevo.conf: no space left on device\n",
              3);
    EXPECT_EQ(ReadFile(kConf), old);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockFile, "mevo.conf"}));

    // In place, for a file with a second link: the larger text does not fit.
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/link"), 0);
    std::string longValue(120 * 1024, 'x');
    ExpectRun(RunMevo({"config", "k1=" + longValue}),
              "k1=" + longValue + "\nkv invalid: bad first\nkv invalid: bad last\n"
              "保存配置文件失败: write /etc/mevo/mevo.conf: no space left on device\n",
              3);
    EXPECT_EQ(ReadFile(kConf), old);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockFile, "link", "mevo.conf"}));
}

TEST_F(EndToEnd, ReadOnlyFileSystemFailsAndChangesNothing) {
    WriteConf("a=0");
    sandbox::BindMount("/etc/mevo", "/etc/mevo", true);
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n保存配置文件失败: open /etc/mevo/mevo.conf: read-only file system\n", 3);
    EXPECT_EQ(ReadFile(kConf), "a=0");
}

TEST_F(EndToEnd, KilledSavesLeaveTheOldOrTheNewText) {
    const std::string old = ManySettings(24 << 20);
    WriteConf(old);
    auto started = std::chrono::steady_clock::now();
    ExpectRun(RunMevo({"config", "k100000=new"}), "k100000=new\n", 0);
    auto saveTime = std::chrono::steady_clock::now() - started;
    const std::string saved = ReadFile(kConf);
    ASSERT_NE(saved, old);

    std::mt19937 random(20261221);
    // Some kills come after the save has ended, so both outcomes show.
    auto saveMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(saveTime).count();
    std::uniform_int_distribution<long long> delay(0, saveMicroseconds * 4 / 3);
    int killed = 0;
    int sawNew = 0;
    for (int attempt = 0; attempt < 25; ++attempt) {
        WriteFile(kConf, old);
        Process run({"config", "k100000=new"});
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(run.pid(), SIGKILL);
        killed += run.Finish().signal == SIGKILL;

        std::string now = ReadFile(kConf);
        ASSERT_TRUE(now == old || now == saved) << "attempt " << attempt << ": " << now.size() << " bytes";
        sawNew += now == saved;
    }
    std::cout << killed << " of 25 saves killed, " << sawNew << " left the new text\n";

    // No stale lock, and the one temporary file a kill can leave goes.
    ExpectRun(RunMevo({"config", "after=1"}), "after=1\n", 0);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockFile, "mevo.conf"}));
}

TEST_F(EndToEnd, TemporaryFilesCollideWithNothing) {
    // Another program's temporary file beside the file a link leads to, and
    // a directory at the name older versions of mevo used.
    ::mkdir("/etc/app", 0755);
    WriteFile("/etc/app/settings", "a=0");
    WriteFile("/etc/app/.settings.tmp", "another program's");
    ::mkdir("/etc/mevo", 0755);
    ASSERT_EQ(::symlink("/etc/app/settings", kConf.c_str()), 0);
    ::mkdir("/etc/app/.settings.mevo.tmp", 0755);
    ::mkdir("/etc/app/.settings.tmp.d", 0755);

    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile("/etc/app/settings"), "a=1\n");
    const std::set<std::string> others = {"settings", ".settings.tmp", ".settings.mevo.tmp", ".settings.tmp.d"};
    EXPECT_EQ(Entries("/etc/app"), others) << "the lock file stays beside the link, in /etc/mevo";
    EXPECT_EQ(ReadFile("/etc/app/.settings.tmp"), "another program's");

    ::unlink(kConf.c_str());
    WriteConf("b=0");
    ::mkdir("/etc/mevo/.mevo.conf.tmp", 0755);
    ExpectRun(RunMevo({"config", "b=1"}), "b=1\n", 0);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockFile, ".mevo.conf.tmp", "mevo.conf"}));

    // What a killed run left, the next save removes, and nothing else.
    ::unlink(kConf.c_str());
    ASSERT_EQ(::symlink("/etc/app/settings", kConf.c_str()), 0);
    for (int kill = 0; kill < 2; ++kill) {
        EXPECT_EQ(SaveInterrupted("2", SIGKILL, "/etc/app", "settings").signal, SIGKILL);
        EXPECT_EQ(Entries("/etc/app").size(), others.size() + 1) << "one leftover, the last killed run's";
    }
    EXPECT_EQ(ReadFile("/etc/app/settings"), "a=1\n");
    ExpectRun(RunMevo({"config", "a=3"}), "a=3\n", 0);
    EXPECT_EQ(Entries("/etc/app"), others);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockFile, ".mevo.conf.tmp", "mevo.conf"}));
}

TEST_F(EndToEnd, TerminationSignalsLeaveNoFileBehind) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        WriteConf("a=0\n");
        RunResult result = SaveInterrupted("1", signal, "/etc/mevo", "mevo.conf");
        EXPECT_EQ(result.signal, signal) << "dies of the signal it was sent";
        EXPECT_EQ(result.out, "a=1\n");
        EXPECT_EQ(ReadFile(kConf), "a=0\n");
        EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockFile, "mevo.conf"})) << "signal " << signal;
    }

    // In place, a rewrite that has begun is finished first.
    WriteConf("a=0 and a tail longer than the new text\n");
    ASSERT_EQ(::link(kConf.c_str(), "/etc/other.conf"), 0);
    ino_t inode = Status(kConf).st_ino;
    RunResult result = RunActingAt({"config", "a=1"}, WritingTo(inode), [](pid_t pid) { ::kill(pid, SIGTERM); });
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(ReadFile(kConf), "a=1\n\n");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockFile, "mevo.conf"}));
}

}  // namespace
}  // namespace e2e
