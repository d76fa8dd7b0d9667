// What another local user, a full file system or a signal nobody expected
// can still make of a save run by root: a hard link that leads root to a
// file only root may write, a name or a lack of inodes that leaves saves
// unlocked, flags and leftovers a save forgets, a signal that leaves a
// temporary file.
#include "e2e.h"

#include <csignal>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sstream>

namespace e2e {
namespace {

class Review : public EndToEnd {};

// A file opened for reading, closed at the end of the scope.
struct UniqueFile {
    explicit UniqueFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~UniqueFile() { ::close(fd); }
    int fd;
};

// "k<i>=<value>".
std::string Setting(int i, const std::string& value = "1") {
    std::string setting = "k";
    setting += std::to_string(i);
    setting += "=";
    setting += value;
    return setting;
}

const std::string kShadow = "/etc/shadow";
const std::string kShadowText = "root:$6$secret:19000:0:99999:7:::\n";

// A user who owns the directory that holds the file, and who may make a
// second name there for any file of the same file system wherever
// fs.protected_hardlinks is 0: a hard link checks nothing of what it names.
// The test makes the links itself rather than lower that protection for the
// whole machine; what root's run then finds is the same.
TEST_F(Review, FollowsNoHardLinkAnotherUserMade) {
    // Root's own link, such as those under /etc/alternatives.
    ASSERT_EQ(::symlink(kShadow.c_str(), "/etc/root-link"), 0);
    ::mkdir("/etc/mevo", 0755);
    ASSERT_EQ(::chown("/etc/mevo", kNobody, kNobody), 0);

    struct Case {
        std::string description;
        std::string linked;
    };
    const std::vector<Case> cases = {{"a second name of root's file", kShadow},
                                     {"a second name of root's symbolic link", "/etc/root-link"}};
    for (const Case& c : cases) {
        ::unlink(kShadow.c_str());
        WriteFile(kShadow, kShadowText);
        ASSERT_EQ(::chmod(kShadow.c_str(), 0600), 0);
        ::unlink(kConf.c_str());
        ASSERT_EQ(::link(c.linked.c_str(), kConf.c_str()), 0) << c.description;
        ExpectRun(RunMevo({"config"}), "open /etc/mevo/mevo.conf: permission denied\n", 0);
        ExpectRun(RunMevo({"config", "a=1"}), "a=1\n读取配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 1);
        EXPECT_EQ(ReadFile(kShadow), kShadowText) << c.description;
    }

    // The user's own file with a second name of the user's own is saved, in
    // place.
    ::unlink(kConf.c_str());
    WriteFile(kConf, "a=0");
    ASSERT_EQ(::chown(kConf.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/backup"), 0);
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile("/etc/mevo/backup"), "a=1\n");
}

// In a directory where everyone may create names (1777), another user puts
// something of that user's own where the lock file goes. It must neither stop
// root's saves nor let them run unlocked, where two at once lose one's keys.
TEST_F(Review, WhatAnotherUserPutsAtTheLockFileNameLosesNoSave) {
    const std::string lock = "/etc/mevo/.mevo.conf.lock";
    struct Case {
        std::string description;
        std::function<int()> plant;
    };
    const std::vector<Case> cases = {
        {"an empty file", [&] { return ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0644)); }},
        {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0644); }},
        {"a directory", [&] { return ::mkdir(lock.c_str(), 0755); }}};
    constexpr int kRuns = 50;
    for (const Case& c : cases) {
        sandbox::ResetEtc();
        WriteConf("base=1\n");
        ASSERT_EQ(::chmod("/etc/mevo", 01777), 0);
        ASSERT_EQ(c.plant(), 0) << c.description;
        ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
        std::vector<sandbox::Process> runs;
        for (int i = 0; i < kRuns; ++i)
            runs.emplace_back(std::vector<std::string>{"config", Setting(i)});
        std::set<std::string> lines = {"base=1"}, expected = {"base=1"};
        for (int i = 0; i < kRuns; ++i) {
            ExpectRun(runs[i].Finish(), Setting(i) + "\n", 0);
            expected.insert(Setting(i));
        }
        std::istringstream file(ReadFile(kConf));
        for (std::string line; std::getline(file, line);)
            if (!line.empty())
                lines.insert(line);
        EXPECT_EQ(lines, expected) << c.description;
    }
}

// Creates files in directory as user until the file system has no inode
// left, as any user who may create files on it can.
void TakeEveryInodeAs(uid_t user, const std::string& directory) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(user) != 0 || ::setuid(user) != 0)
            ::_exit(1);
        for (int i = 0;; ++i) {
            std::string name = directory;
            name += "/f";
            name += std::to_string(i);
            int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (fd < 0)
                ::_exit(errno == ENOSPC ? 0 : 1);
            ::close(fd);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not fill the file system";
}

// A file system without a free inode, before any save has made the lock
// file: root's saves can neither create it nor a temporary file, and so
// rewrite the file in place. Saves at the same time must still not lose
// one another's keys, report success for a key that is not there, or leave
// a file that is neither one text nor the other.
TEST_F(Review, SavesOnAFileSystemWithoutInodesLoseNothing) {
    ::umount2("/etc", MNT_DETACH);
    sandbox::MountTmpfs("/etc", "mode=0755,nr_inodes=64");
    ::mkdir("/etc/mevo", 0755);
    ::mkdir("/etc/public", 0755);
    ASSERT_EQ(::chmod("/etc/public", 01777), 0);
    WriteFile(kConf, "base=1");
    TakeEveryInodeAs(kNobody, "/etc/public");

    constexpr int kRounds = 30, kRuns = 8;
    for (int round = 0; round < kRounds; ++round) {
        WriteFile(kConf, "base=1");
        std::vector<std::string> settings;
        std::vector<sandbox::Process> runs;
        for (int i = 0; i < kRuns; ++i) {
            settings.push_back(Setting(i, std::string(37 * (i + 1), 'v')));
            runs.emplace_back(std::vector<std::string>{"config", settings.back()});
        }
        std::set<std::string> saved = {"base=1"}, allowed = {"base=1"};
        for (int i = 0; i < kRuns; ++i) {
            RunResult result = runs[i].Finish();
            EXPECT_TRUE(result.status == 0 || result.status == 3) << result.out;
            if (result.status == 0)
                saved.insert(settings[i]);
            allowed.insert(settings[i]);
        }
        std::set<std::string> lines;
        std::istringstream file(ReadFile(kConf));
        for (std::string line; std::getline(file, line);)
            if (!line.empty())
                lines.insert(line);
        EXPECT_TRUE(std::includes(lines.begin(), lines.end(), saved.begin(), saved.end()))
            << "round " << round << ": a key a save reported as saved is missing";
        EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), lines.begin(), lines.end()))
            << "round " << round << ": a line no save wrote";
    }
}

// What chattr sets (no dump, no atime updates) is the file's as much as its
// mode is: a save by rename gives it to the new file too, as a save in place
// keeps it.
TEST_F(Review, KeepsTheFlagsChattrSet) {
    WriteConf("a=0");
    int kept = FS_NODUMP_FL | FS_NOATIME_FL;
    {
        UniqueFile file(kConf);
        int flags = 0;
        if (::ioctl(file.fd, FS_IOC_GETFLAGS, &flags) == 0)
            flags |= kept;
        if (flags != kept || ::ioctl(file.fd, FS_IOC_SETFLAGS, &flags) != 0)
            SANDBOX_SKIP("no inode flags on tmpfs here (before Linux 6.0): "s + std::strerror(errno));
    }
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n");
    UniqueFile file(kConf);
    int flags = 0;
    ASSERT_EQ(::ioctl(file.fd, FS_IOC_GETFLAGS, &flags), 0);
    EXPECT_EQ(flags & kept, kept);
}

// The moment a run writes its temporary file beside the configuration.
bool WritingTheNewFile(const sandbox::SyscallEntry& call) {
    return ChangesFile(call) && sandbox::DescriptorPath(call.pid, call.arguments[0]).starts_with("/etc/mevo/.mevo.conf.mevo-");
}

// A save of another user's file gives the temporary file that user as owner
// before it writes to it: what a killed run leaves then belongs to that
// user, and the next save must still clear it.
TEST_F(Review, ClearsWhatAKilledSaveOfAnotherUsersFileLeft) {
    WriteConf("a=0", 0644, kNobody);
    RunResult killed = RunActingAt({"config", "a=1"}, WritingTheNewFile, [](pid_t pid) { ::kill(pid, SIGKILL); });
    EXPECT_EQ(killed.signal, SIGKILL);
    ASSERT_EQ(Entries("/etc/mevo").size(), 3u) << "the file, the lock file and the killed run's leftover";
    ExpectRun(RunMevo({"config", "a=2"}), "a=2\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=2\n");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{".mevo.conf.lock", "mevo.conf"}));
}

// kill can send any signal, those that a fault of the program raises too;
// each ends the run as SIGTERM does, and must not leave the temporary file.
TEST_F(Review, FaultSignalsSentByKillLeaveNoTemporaryFile) {
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) {
        WriteConf("a=0\n");
        RunResult result = RunActingAt({"config", "a=1"}, WritingTheNewFile, [signal](pid_t pid) { ::kill(pid, signal); });
        EXPECT_EQ(result.signal, signal) << "dies of the signal it was sent";
        EXPECT_EQ(ReadFile(kConf), "a=0\n");
        EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{".mevo.conf.lock", "mevo.conf"})) << strsignal(signal);
    }
}

}  // namespace
}  // namespace e2e
