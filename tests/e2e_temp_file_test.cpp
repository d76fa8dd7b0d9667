// The temporary file of a save: a name that collides with nothing, no
// leftover after SIGTERM, SIGINT or SIGHUP, and leftovers of SIGKILL that
// the next save clears.
#include "e2e.h"

#include <csignal>

namespace e2e {
namespace {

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
    EXPECT_EQ(Entries("/etc/app"), others);
    EXPECT_EQ(ReadFile("/etc/app/.settings.tmp"), "another program's");

    ::unlink(kConf.c_str());
    WriteConf("b=0");
    ::mkdir("/etc/mevo/.mevo.conf.tmp", 0755);
    ExpectRun(RunMevo({"config", "b=1"}), "b=1\n", 0);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{".mevo.conf.tmp", "mevo.conf"}));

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
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{".mevo.conf.tmp", "mevo.conf"}));
}

TEST_F(EndToEnd, TerminationSignalsLeaveNoFileBehind) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        WriteConf("a=0\n");
        RunResult result = SaveInterrupted("1", signal, "/etc/mevo", "mevo.conf");
        EXPECT_EQ(result.signal, signal) << "dies of the signal it was sent";
        EXPECT_EQ(result.out, "a=1\n");
        EXPECT_EQ(ReadFile(kConf), "a=0\n");
        EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"}) << "signal " << signal;
    }

    // In place, a rewrite that has begun is finished first.
    WriteConf("a=0 and a tail longer than the new text\n");
    ASSERT_EQ(::link(kConf.c_str(), "/etc/other.conf"), 0);
    ino_t inode = Status(kConf).st_ino;
    RunResult result = RunActingAt({"config", "a=1"}, WritingTo(inode), [](pid_t pid) { ::kill(pid, SIGTERM); });
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(ReadFile(kConf), "a=1\n\n");
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});
}

}  // namespace
}  // namespace e2e
