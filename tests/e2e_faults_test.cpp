// Saves under injected faults: full and read-only file systems, and killed
// runs.
#include "e2e.h"

#include <random>
#include <thread>

namespace e2e {
namespace {

using sandbox::Process;

// The setting "k<i>=v<i>".
std::string Setting(std::size_t i) {
    std::string number = std::to_string(i);
    return std::string("k").append(number).append("=v").append(number);
}

// Settings up to about size bytes, with comments mixed in.
std::string ManySettings(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        if (i % 50 == 0)
            text.append("# section\n");
        text.append(Setting(i)).append("-abcdefghijklmnopqrstuvwxyz\n");
    }
    return text;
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
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});

    // In place, for a file with a second link: the larger text does not fit.
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/link"), 0);
    std::string longValue(120 * 1024, 'x');
    ExpectRun(RunMevo({"config", "k1=" + longValue}),
              "k1=" + longValue + "\nkv invalid: bad first\nkv invalid: bad last\n"
              "保存配置文件失败: write /etc/mevo/mevo.conf: no space left on device\n",
              3);
    EXPECT_EQ(ReadFile(kConf), old);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{"link", "mevo.conf"}));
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
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});
}

}  // namespace
}  // namespace e2e
