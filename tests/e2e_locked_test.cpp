// Saves take turns on the lock file beside the configuration: concurrent
// runs lose nothing, a run waits for another's save and gives up on one that
// never ends; no user who may not save can hold a save up, a save that cannot
// have the lock file still takes turns with every other on the file itself,
// and a run that prints holds no lock.
#include "e2e.h"
#include "faulty_fs.h"
#include "loop_file_system.h"
#include "save_ending.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <grp.h>
#include <linux/fs.h>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>

namespace e2e {
namespace {

using sandbox::Process;

TEST_F(Locked, ConcurrentRunsLoseNothing) {
    WriteConf("# fleet\nbase=1\n");
    constexpr int kRuns = 50;
    auto setting = [](int i) { return "run" + std::to_string(i) + "=" + std::to_string(i); };
    std::vector<Process> runs;
    runs.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i)
        runs.emplace_back(std::vector<std::string>{"config", setting(i)});
    for (int i = 0; i < kRuns; ++i)
        ExpectRun(runs[i].Finish(), setting(i) + "\n", 0);

    std::multiset<std::string> lines;
    std::istringstream file(ReadFile(kConf));
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            lines.insert(line);
    std::multiset<std::string> expected = {"# fleet", "base=1"};
    for (int i = 0; i < kRuns; ++i)
        expected.insert(setting(i));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

// Root's lock, as another run holds it.
class LockHolder {
public:
    LockHolder() : fd_(::open(kLockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~LockHolder() { Release(); }
    void Release() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

TEST_F(Locked, WaitsForAnotherSave) {
    WriteConf("a=0");
    LockHolder lock;
    Process run({"config", "a=1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(::waitpid(run.pid(), nullptr, WNOHANG), 0) << "the run must wait for the lock";
    EXPECT_EQ(ReadFile(kConf), "a=0");
    lock.Release();
    ExpectRun(run.Finish(), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1");
}

TEST_F(Locked, GivesUpWhenTheLockIsNotReleased) {
    WriteConf("a=0");
    LockHolder lock;
    ExpectRun(RunMevo({"config", "a=1"}),
              "a=1\n保存配置文件失败: lock /etc/mevo/mevo.conf: held by another run for 10 seconds\n", 3);
    EXPECT_EQ(ReadFile(kConf), "a=0");
}

TEST_F(Locked, TheLockFileIsTheSavingUsersAlone) {
    RunOptions permissive;
    permissive.umask = 0;
    ExpectRun(RunMevo({"config", "a=1"}, permissive), "a=1\n", 0);
    struct stat status = Status(kLockFile);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u) << "whatever the umask";
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_size, 0);
}

// In a directory handed to a service user (nobody's, 0755), the lock file
// is that user's when that user saved first. It is the lock of every save:
// root's refused it as another user's and failed every save after, though
// the directory's owner, who may put anything at its name, gains nothing
// by it.
TEST_F(Locked, TheLockFileOfTheDirectorysOwnerLocksEverySave) {
    ASSERT_EQ(::mkdir("/etc/mevo", 0755), 0);
    ASSERT_EQ(::chown("/etc/mevo", kNobody, kNobody), 0);
    RunOptions owner;
    owner.user = kNobody;
    ExpectRun(RunMevo({"config", "a=1"}, owner), "a=1\n", 0);
    ASSERT_EQ(Status(kLockFile).st_uid, kNobody);
    LockHolder lock;
    Process run({"config", "b=1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(::waitpid(run.pid(), nullptr, WNOHANG), 0) << "root's save must wait for the lock";
    lock.Release();
    ExpectRun(run.Finish(), "b=1\n", 0);
    ExpectRun(RunMevo({"config", "c=1"}, owner), "c=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "\n\na=1\n\nb=1\n\nc=1");
    EXPECT_EQ(Status(kLockFile).st_uid, kNobody);
}

// Another user (nobody, unless given), who holds an flock on the directory
// and, where that user can open it, on whatever is at file's name, until it
// goes.
class HeldByAnotherUser {
public:
    explicit HeldByAnotherUser(const std::string& file = kLockFile, uid_t user = kNobody) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
                ::_exit(126);
            int directory = ::open("/etc/mevo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int lockFile = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            char held[2] = {::flock(directory, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n',
                            lockFile >= 0 && ::flock(lockFile, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n'};
            if (::write(ready[1], held, sizeof held) != sizeof held)
                ::_exit(126);
            char end;
            while (::read(release[0], &end, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char held[2] = {};
        EXPECT_EQ(::read(ready[0], held, sizeof held), 2) << "the holder never got going";
        ::close(ready[0]);
        directory_ = held[0] == 'y';
        file_ = held[1] == 'y';
    }
    ~HeldByAnotherUser() {
        ::close(release_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    bool holdsDirectory() const { return directory_; }
    bool holdsFile() const { return file_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool directory_ = false;
    bool file_ = false;
};

// Root's lock file, which another user may not open: that user, holding
// the directory and trying the lock file, holds up no save.
TEST_F(Locked, NoUserWhoMayNotSaveCanHoldUpASave) {
    WriteConf("a=0");
    ExpectRun(RunMevo({"config", "a=0"}), "a=0\n", 0);
    WriteConf("a=0");
    HeldByAnotherUser holder;
    ASSERT_TRUE(holder.holdsDirectory());
    ASSERT_FALSE(holder.holdsFile());
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1");
}

// Anyone who may read the file can hold its flock, which every save takes
// too: the save then fails after the wait, and does not hang.
TEST_F(Locked, AUserWhoHoldsTheFileMakesASaveFailAfterTheWait) {
    WriteConf("a=0");
    HeldByAnotherUser holder(kConf);
    ASSERT_TRUE(holder.holdsFile());
    ExpectRun(RunMevo({"config", "a=1"}),
              "a=1\n保存配置文件失败: lock /etc/mevo/mevo.conf: held by another run for 10 seconds\n", 3);
    EXPECT_EQ(ReadFile(kConf), "a=0");
}

// A socket of nobody's at path.
void PlantSocket(const std::string& path) {
    BindSocket(path);
    ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0);
}

TEST_F(Locked, SavesWhereTheDirectoryCannotBeRead) {
    RunOptions nobody;
    nobody.user = kNobody;
    // Search permission only: a file anyone may write is rewritten in place,
    // one only root may read is reported as unreadable.
    WriteConf("a=0", 0666);
    ASSERT_EQ(::chmod("/etc/mevo", 0711), 0);
    ino_t inode = Status(kConf).st_ino;
    ExpectRun(RunMevo({"config", "a=1"}, nobody), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1");
    EXPECT_EQ(Status(kConf).st_ino, inode);

    ASSERT_EQ(::chmod(kConf.c_str(), 0600), 0);
    ExpectRun(RunMevo({"config", "a=2"}, nobody),
              "a=2\n读取配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 1);
    EXPECT_EQ(ReadFile(kConf), "a=1");

    // Search and write permission: the file is created, and the user's own
    // lock file beside it.
    ::unlink(kConf.c_str());
    ASSERT_EQ(::chmod("/etc/mevo", 0733), 0);
    ExpectRun(RunMevo({"config", "a=3"}, nobody), "a=3\n", 0);
    EXPECT_EQ(ReadFile(kConf), "\n\na=3");
    EXPECT_EQ(Status(kConf).st_uid, kNobody);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
    EXPECT_EQ(Status(kLockFile).st_uid, kNobody);
    EXPECT_EQ(Status(kLockFile).st_mode & 07777, 0600u);
}

// The invalid lines are printed from the old text after the save, mapped
// (a larger file), which holds the file open, or read into memory (under
// 16 KiB), which holds nothing of it; a save that changes nothing leaves
// the very file the next save locks.
TEST_F(Locked, AStalledReaderHoldsUpNoOtherRun) {
    struct Case {
        const char* what;
        int lines;
        bool numbered;
        bool alreadySet;
    };
    for (auto [what, lines, numbered, alreadySet] :
         {Case{"mapped, saved", 20000, true, false}, Case{"mapped, unchanged", 20000, true, true},
          Case{"read, saved", 8000, false, false}, Case{"read, unchanged", 8000, false, true}}) {
        SCOPED_TRACE(what);
        std::string text = alreadySet ? "a=1\n" : "";
        std::string reported;
        for (int i = 0; i < lines; ++i) {
            std::string line = numbered ? "not a setting " + std::to_string(i) : "x";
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
        EXPECT_TRUE(ReadFile(kConf) == text + (alreadySet ? "\n\nb=1" : "\n\na=1\n\nb=1"));
    }
}

// "k<i>=<value>".
std::string SettingOf(int i, const std::string& value = "1") {
    std::string setting = "k";
    setting += std::to_string(i);
    setting += "=";
    setting += value;
    return setting;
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

// /etc with the file and a directory anyone may write, where another user
// then takes every inode left, before any save has made the lock file.
void FillInodesBeforeTheFirstSave(const std::string& text) {
    ::umount2("/etc", MNT_DETACH);
    sandbox::MountTmpfs("/etc", "mode=0755,nr_inodes=64");
    ::mkdir("/etc/mevo", 0755);
    ::mkdir("/etc/public", 0755);
    ASSERT_EQ(::chmod("/etc/public", 01777), 0);
    WriteFile(kConf, text);
    TakeEveryInodeAs(kNobody, "/etc/public");
}

// A file system without a free inode, before any save has made the lock
// file: root's saves can neither create it nor a temporary file, and so
// rewrite the file in place. Saves at the same time must still not lose
// one another's keys, report success for a key that is not there, or leave
// a file that is neither one text nor the other.
TEST_F(Locked, SavesOnAFileSystemWithoutInodesLoseNothing) {
    ASSERT_NO_FATAL_FAILURE(FillInodesBeforeTheFirstSave("base=1"));

    constexpr int kRounds = 30, kRuns = 8;
    for (int round = 0; round < kRounds; ++round) {
        WriteFile(kConf, "base=1");
        std::vector<std::string> settings;
        std::vector<sandbox::Process> runs;
        for (int i = 0; i < kRuns; ++i) {
            settings.push_back(SettingOf(i, std::string(37 * (i + 1), 'v')));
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

// In a directory where everyone may create names (1777), another user puts
// something of that user's own at the lock file's name before the first
// save makes it. Locking it, or something else anyone may open, would let
// that user hold up every save; saving without a lock would let two saves
// at once lose one's settings. The save fails instead, saying why, and
// leaves what is there, and the file, as they were.
TEST_F(Locked, WhatElseIsAtTheLockFilesNameFailsTheSaveAndIsLeftAlone) {
    const std::string passwd = "/etc/passwd";
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"a lock file of the user's",
         [] {
             WriteFile(kLockFile, "");
             ASSERT_EQ(::chown(kLockFile.c_str(), kNobody, kNobody), 0);
         }},
        {"a FIFO",
         [] {
             ASSERT_EQ(::mkfifo(kLockFile.c_str(), 0644), 0);
             ASSERT_EQ(::chown(kLockFile.c_str(), kNobody, kNobody), 0);
         }},
        {"a directory",
         [] {
             ASSERT_EQ(::mkdir(kLockFile.c_str(), 0755), 0);
             ASSERT_EQ(::chown(kLockFile.c_str(), kNobody, kNobody), 0);
         }},
        {"a socket", [] { PlantSocket(kLockFile); }},
        {"a link of the user's",
         [] {
             ASSERT_EQ(::symlink("/etc/mevo/nowhere", kLockFile.c_str()), 0);
             ASSERT_EQ(::lchown(kLockFile.c_str(), kNobody, kNobody), 0);
         }},
        {"root's link to a file of the user's",
         [] {
             WriteFile("/etc/nobody.lock", "");
             ASSERT_EQ(::chown("/etc/nobody.lock", kNobody, kNobody), 0);
             ASSERT_EQ(::symlink("/etc/nobody.lock", kLockFile.c_str()), 0);
         }},
        // As made where fs.protected_hardlinks is off: made it must not
        // be the owner's alone, and every user must still read it.
        {"a second name of /etc/passwd", [&] { ASSERT_EQ(::link(passwd.c_str(), kLockFile.c_str()), 0); }},
    };
    for (const auto& [description, plant] : cases) {
        SCOPED_TRACE(description);
        sandbox::ResetEtc();
        WriteFile(passwd, "root:x:0:0:root:/root:/bin/sh\n");
        ASSERT_EQ(::chmod(passwd.c_str(), 0644), 0);
        WriteConf("base=1\n");
        ASSERT_EQ(::chmod("/etc/mevo", 01777), 0);
        plant();
        struct stat before = Status(kLockFile);
        HeldByAnotherUser holder;
        std::vector<Process> runs;
        runs.reserve(5);
        for (int i = 0; i < 5; ++i)
            runs.emplace_back(std::vector<std::string>{"config", SettingOf(i)});
        for (int i = 0; i < 5; ++i)
            ExpectRun(
                runs[i].Finish(),
                SettingOf(i) +
                    "\n保存配置文件失败: lock /etc/mevo/mevo.conf: not a lock file of root's or the saving user's\n",
                3);
        EXPECT_EQ(ReadFile(kConf), "base=1\n");
        struct stat after = Status(kLockFile);
        EXPECT_EQ(after.st_ino, before.st_ino) << "what is at the lock file's name stays";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(Status(passwd).st_mode & 07777, 0644u);
    }
}

// No inode left for the lock file, before the first save made it: another
// user can take them all. The save fails rather than go on unlocked, where
// two rewrites in place at once could tear the file.
TEST_F(Locked, NoRoomForTheLockFileFailsTheSave) {
    ASSERT_NO_FATAL_FAILURE(FillInodesBeforeTheFirstSave("a=0"));
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n保存配置文件失败: lock /etc/mevo/mevo.conf: no space left on device\n",
              3);
    EXPECT_EQ(ReadFile(kConf), "a=0");
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});
}

// A lock file made by hand that others may read (0644, as `touch` makes it
// under the usual umask). Another user who opened it before the first save
// made it root's alone still holds its descriptor, and with it the lock:
// taking away the mode bits closes no descriptor already open. The user
// may not write /etc/mevo.
TEST_F(Locked, AUserWhoOpenedAHandMadeLockFileHoldsUpNoSave) {
    WriteConf("a=0");
    WriteFile(kLockFile, "");
    ASSERT_EQ(::chmod(kLockFile.c_str(), 0644), 0);
    HeldByAnotherUser holder;
    ASSERT_TRUE(holder.holdsFile());
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1");
    EXPECT_EQ(Status(kLockFile).st_mode & 07777, 0600u);
}

// Whether the run pid, left to be waited for, has ended (true) or sleeps
// between two looks at a lock another run holds (false), which it does
// nowhere else; waits for one of the two.
bool EndsBeforeItWaitsForTheLock(pid_t pid) {
    const std::string sleeping = std::to_string(SYS_clock_nanosleep) + " ";
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        if (ReadFile("/proc/" + std::to_string(pid) + "/syscall").starts_with(sleeping))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Two saves find a lock file made by hand that others may open. The second
// is about to make its fresh one when the first makes its own, puts it in
// place, holds it and is stopped halfway through its save. The second must
// wait for the first's save, not put a fresh one of its own over the one
// the first holds and save at the same time, which lost the first's key.
TEST_F(Locked, SavesThatFindAHandMadeLockFileAtOnceStillTakeTurns) {
    WriteConf("base=1\n");
    WriteFile(kLockFile, "");
    ASSERT_EQ(::chmod(kLockFile.c_str(), 0644), 0);
    RunOptions traced;
    traced.traced = true;
    const std::string fresh = kLockName + ".new";
    auto makingTheFreshOne = [&](const sandbox::SyscallEntry& call) {
        return (call.number == SYS_openat || call.number == SYS_unlinkat) &&
               StringIn(call.pid, call.arguments[1]) == fresh;
    };
    auto writingTheNewFile = [](const sandbox::SyscallEntry& call) {
        return WritesData(call) &&
               sandbox::DescriptorPath(call.pid, call.arguments[0]).starts_with("/etc/mevo/.mevo.conf.mevo-");
    };
    Process second({"config", "b=1"}, traced);
    std::optional<Process> first;
    ASSERT_TRUE(second.Trace([&](const sandbox::SyscallEntry& call) {
        if (!makingTheFreshOne(call))
            return false;
        first.emplace(std::vector<std::string>{"config", "a=1"}, traced);
        EXPECT_TRUE(first->Trace([&](const sandbox::SyscallEntry& write) {
            return writingTheNewFile(write) && ::kill(write.pid, SIGSTOP) == 0;
        }));
        return true;
    })) << "the second run never made a fresh lock file";
    EXPECT_FALSE(EndsBeforeItWaitsForTheLock(second.pid())) << "saved while the first held the lock";
    ::kill(first->pid(), SIGCONT);
    ExpectRun(first->Finish(), "a=1\n", 0);
    ExpectRun(second.Finish(), "b=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "base=1\n\n\na=1\n\nb=1");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
    EXPECT_EQ(Status(kLockFile).st_mode & 07777, 0600u);
}

// Another run's fresh lock file takes the name of a hand-made one that
// others may open while a save looks at the latter, which has then no name
// left: the save looks at the name again, and does not fail as if something
// else were there.
TEST_F(Locked, AHandMadeLockFileReplacedWhileASaveLooksAtItFailsNoSave) {
    WriteConf("a=0");
    WriteFile(kLockFile, "");
    ASSERT_EQ(::chmod(kLockFile.c_str(), 0644), 0);
    auto lookingAtTheLockFile = [](const sandbox::SyscallEntry& call) {
        return call.number == SYS_newfstatat && sandbox::DescriptorPath(call.pid, call.arguments[0]) == kLockFile;
    };
    auto replaced = [](pid_t) {
        WriteFile("/etc/mevo/fresh", "");
        ASSERT_EQ(::chmod("/etc/mevo/fresh", 0600), 0);
        ASSERT_EQ(::rename("/etc/mevo/fresh", kLockFile.c_str()), 0);
    };
    ExpectRun(RunActingAt({"config", "a=1"}, lookingAtTheLockFile, replaced), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

// In a directory handed to a service user, a lock file of that user's made
// by hand (0644, as `touch` makes it) is replaced by root's save with a
// fresh one of root's, which that user may not open. A save of that user's
// while root's puts it in place, which found it beside the old one, failed
// with "permission denied"; it goes on without the lock file, as it does
// once root's is in place, under the flock on the file.
TEST_F(Locked, ASaveThatMayNotOpenTheFreshLockFileGoesOnWithoutIt) {
    ASSERT_EQ(::mkdir("/etc/mevo", 0755), 0);
    ASSERT_EQ(::chown("/etc/mevo", kNobody, kNobody), 0);
    WriteConf("base=1\n", 0644, kNobody);
    WriteFile(kLockFile, "");
    ASSERT_EQ(::chown(kLockFile.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(kLockFile.c_str(), 0644), 0);
    auto puttingTheFreshOneInPlace = [](const sandbox::SyscallEntry& call) {
        return (call.number == SYS_renameat || call.number == SYS_renameat2) &&
               StringIn(call.pid, call.arguments[1]) == kLockName + ".new";
    };
    RunOptions owner;
    owner.user = kNobody;
    RunResult ownersSave;
    auto savedByTheOwner = [&](pid_t) { ownersSave = RunMevo({"config", "b=1"}, owner); };
    ExpectRun(RunActingAt({"config", "a=1"}, puttingTheFreshOneInPlace, savedByTheOwner), "a=1\n", 0);
    ExpectRun(ownersSave, "b=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "base=1\n\n\nb=1\n\na=1");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
    EXPECT_EQ(Status(kLockFile).st_uid, 0u);
    EXPECT_EQ(Status(kLockFile).st_mode & 07777, 0600u);
}

// A lock file of root's made by hand that others may open, which a user
// who may write the file but may not put a fresh lock file in its place
// finds: one who may not create names in /etc/mevo, or may not rename over
// root's file in a sticky one. That user failed every save until root's
// next one replaced it; as where root's own lock file is there, the save
// goes on without it.
TEST_F(Locked, AUserWhoMayNotReplaceAHandMadeLockFileSavesWithoutIt) {
    const std::vector<std::pair<std::string, mode_t>> directories = {
        {"a directory the user may not write", 0755},
        {"a sticky directory everyone may write", 01777},
    };
    RunOptions nobody;
    nobody.user = kNobody;
    for (const auto& [description, mode] : directories) {
        SCOPED_TRACE(description);
        sandbox::ResetEtc();
        WriteConf("a=0", 0666);
        ASSERT_EQ(::chmod("/etc/mevo", mode), 0);
        WriteFile(kLockFile, "");
        ASSERT_EQ(::chmod(kLockFile.c_str(), 0644), 0);
        ino_t lockFile = Status(kLockFile).st_ino;
        ExpectRun(RunMevo({"config", "a=1"}, nobody), "a=1\n", 0);
        EXPECT_EQ(ReadFile(kConf), "a=1");
        EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
        EXPECT_EQ(Status(kLockFile).st_ino, lockFile);
    }
}

// In a directory everyone may create names in (1777), another user gives
// root's lock file a second name, as `ln .mevo.conf.lock mine` does where
// fs.protected_hardlinks is off (made here by root on that user's behalf).
// The sticky bit keeps that user from taking the name back, so refusing
// such a lock file would fail every later save until root removed it; but
// the name opens root's 0600 file to nobody, who can hold no save up.
TEST_F(Locked, ASecondNameOfRootsLockFileStopsNoSave) {
    WriteConf("a=0");
    ASSERT_EQ(::chmod("/etc/mevo", 01777), 0);
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    ino_t lockFile = Status(kLockFile).st_ino;
    ASSERT_EQ(::link(kLockFile.c_str(), "/etc/mevo/mine"), 0);
    HeldByAnotherUser holder;
    ASSERT_FALSE(holder.holdsFile());
    std::vector<Process> runs;
    runs.reserve(5);
    for (int i = 0; i < 5; ++i)
        runs.emplace_back(std::vector<std::string>{"config", SettingOf(i)});
    for (int i = 0; i < 5; ++i)
        ExpectRun(runs[i].Finish(), SettingOf(i) + "\n", 0);
    std::set<std::string> lines;
    std::istringstream file(ReadFile(kConf));
    for (std::string line; std::getline(file, line);)
        lines.insert(line);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(lines.count(SettingOf(i))) << SettingOf(i) << " lost";
    EXPECT_EQ(Status(kLockFile).st_ino, lockFile) << "the lock file stays";
}

// What is wrong with a text that saves of Setting(i), each adding its own
// line to "base=1", can leave: a NUL byte, a line no save wrote (one cut
// short, or two run together), a last line cut off. Empty when nothing is.
std::string TornIn(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        return "a NUL byte";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        bool setting = line.starts_with('k') && line == Setting(std::strtoul(line.c_str() + 1, nullptr, 10));
        if (!line.empty() && line != "base=1" && !setting)
            return "the line \"" + OnOneLine(line) + "\"";
    }
    return {};
}

// Sets the inode flag chattr +i sets on path; a reason when it cannot.
std::string MakeImmutable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    std::string reason = set ? "" : "cannot make " + path + " immutable: " + std::strerror(errno);
    ::close(fd);
    return reason;
}

// The file as a service manager's read-only system leaves it writable
// (ProtectSystem=strict with ReadWritePaths=/etc/mevo/mevo.conf): /etc/mevo
// read-only, the file mounted writable on its own.
void MountOnlyTheFileWritable() {
    ::mkdir("/etc/writable", 0755);
    WriteFile("/etc/writable/mevo.conf", "base=1\n");
    ASSERT_EQ(::chmod("/etc/writable/mevo.conf", 0666), 0);
    ::mkdir("/etc/mevo", 0755);
    WriteFile(kConf, "");
    sandbox::BindMount("/etc/mevo", "/etc/mevo", true);
    sandbox::BindMount("/etc/writable/mevo.conf", kConf, false);
}

// Where the lock file cannot be made (a read-only or immutable directory,
// or root's, which another user may not open), saves still take turns:
// many at once, by root alone or by root and another user, by rename and in
// place, creating the file or not, lose no key a save reported as saved and
// leave no torn text, in the end or for a reader meanwhile.
TEST_F(Locked, SavesThatCannotHaveTheLockFileStillTakeTurns) {
    struct Setup {
        const char* name;
        std::function<std::string(std::optional<LoopFileSystem>&)> prepare;  // a reason when it cannot be made
        bool mixed;  // every other save by another user, who may write the file only
    };
    const std::vector<Setup> setups = {
        {"a read-only directory with the file mounted writable on its own",
         [](std::optional<LoopFileSystem>&) {
             MountOnlyTheFileWritable();
             return std::string();
         },
         false},
        {"the same, with another user saving too",
         [](std::optional<LoopFileSystem>&) {
             MountOnlyTheFileWritable();
             return std::string();
         },
         true},
        {"an immutable directory",
         [](std::optional<LoopFileSystem>& disk) {
             ::mkdir("/etc/mevo", 0755);
             disk.emplace("mkfs.ext4 -q -F", 32, "/etc/mevo");
             if (!disk->unavailable().empty())
                 return disk->unavailable();
             WriteConf("base=1\n");
             return MakeImmutable("/etc/mevo");
         },
         false},
        {"root's lock file, which another user saving too may not open",
         [](std::optional<LoopFileSystem>&) {
             WriteConf("base=1\n", 0666);
             WriteFile(kLockFile, "");
             EXPECT_EQ(::chmod(kLockFile.c_str(), 0600), 0);
             return std::string();
         },
         true},
        {"no file yet, in a directory another user who may not open root's lock file may write",
         [](std::optional<LoopFileSystem>&) {
             EXPECT_EQ(::mkdir("/etc/mevo", 0777), 0);
             EXPECT_EQ(::chmod("/etc/mevo", 0777), 0);
             WriteFile(kLockFile, "");
             EXPECT_EQ(::chmod(kLockFile.c_str(), 0600), 0);
             return std::string();
         },
         true},
    };
    // A few rounds each: the first saves race to create the file only once.
    constexpr std::size_t kRuns = 32, kRounds = 4;
    for (std::size_t round = 0; round < kRounds * setups.size(); ++round) {
        const Setup& setup = setups[round / kRounds];
        SCOPED_TRACE(setup.name);
        sandbox::ResetEtc();
        std::optional<LoopFileSystem> disk;
        std::string unavailable = setup.prepare(disk);
        if (!unavailable.empty())
            SANDBOX_SKIP(unavailable);
        ASSERT_FALSE(HasFatalFailure());

        std::atomic<bool> saving = true;
        std::string seen;
        std::thread reader([&] {
            while (saving && seen.empty())
                seen = TornIn(ReadFile(kConf));
        });
        std::vector<Process> runs;
        runs.reserve(kRuns);
        for (std::size_t i = 0; i < kRuns; ++i) {
            RunOptions options;
            options.user = setup.mixed && i % 2 == 1 ? kNobody : 0;
            // What one of them creates, the other may write.
            options.umask = 0;
            runs.emplace_back(std::vector<std::string>{"config", Setting(i)}, options);
        }
        std::vector<std::size_t> saved;
        for (std::size_t i = 0; i < kRuns; ++i) {
            RunResult result = runs[i].Finish();
            EXPECT_EQ(result.status, 0) << Setting(i) << ": " << OnOneLine(result.out);
            if (result.status == 0)
                saved.push_back(i);
        }
        saving = false;
        reader.join();
        EXPECT_EQ(seen, "") << "a reader saw a torn text";

        std::string text = ReadFile(kConf);
        EXPECT_EQ(TornIn(text), "") << OnOneLine(text);
        std::set<std::string> lines;
        std::istringstream file(text);
        for (std::string line; std::getline(file, line);)
            lines.insert(line);
        for (std::size_t i : saved)
            EXPECT_TRUE(lines.contains(Setting(i))) << Setting(i) << " reported as saved and lost";
    }
}

// A save of a=1 that meets, at moment, another user's save of b=1, which
// may not open root's lock file and so creates the file meanwhile: both
// report their update saved.
void ExpectBothSaved(const std::function<bool(const sandbox::SyscallEntry&)>& moment) {
    RunResult other;
    auto createdByAnother = [&](pid_t) {
        RunOptions nobody;
        nobody.user = kNobody;
        other = RunMevo({"config", "b=1"}, nobody);
    };
    ExpectRun(RunActingAt({"config", "a=1"}, moment, createdByAnother), "a=1\n", 0);
    ExpectRun(other, "b=1\n", 0);
}

// A first save, about to rename its new file into place, meets another
// user's, which may not open root's lock file and so creates the file
// meanwhile. The first must not put a text made from no file over it, which
// lost the other's key: it saves again, onto that file.
TEST_F(Locked, AFirstSaveThatAnotherCreatesTheFileAheadOfSavesOntoIt) {
    ASSERT_EQ(::mkdir("/etc/mevo", 0777), 0);
    ASSERT_EQ(::chmod("/etc/mevo", 0777), 0);
    WriteFile(kLockFile, "");
    ASSERT_EQ(::chmod(kLockFile.c_str(), 0600), 0);
    auto renamingIntoPlace = [](const sandbox::SyscallEntry& call) {
        return (call.number == SYS_renameat || call.number == SYS_renameat2) &&
               StringIn(call.pid, call.arguments[3]) == "mevo.conf";
    };
    ExpectBothSaved(renamingIntoPlace);
    EXPECT_EQ(ReadFile(kConf), "\n\nb=1\n\na=1");
}

// A save without the lock file (another user's, who may not open root's)
// makes its temporary file while root's saves, which hold the lock, clear
// the leftovers of that user's: one that came between its creation and its
// flock took it for a leftover and removed it, and the save failed with
// "rename ... no such file or directory". It takes another name instead.
TEST_F(Locked, ASaveWithoutTheLockFileKeepsItsTemporaryFileFromLeftoverRemoval) {
    ASSERT_EQ(::mkdir("/etc/mevo", 0777), 0);
    ASSERT_EQ(::chmod("/etc/mevo", 0777), 0);
    WriteFile(kLockFile, "");
    ASSERT_EQ(::chmod(kLockFile.c_str(), 0600), 0);
    RunOptions nobody;
    nobody.user = kNobody;
    auto holdingItsTempFile = [](const sandbox::SyscallEntry& call) { return call.number == SYS_flock; };
    RunResult created, cleared;
    auto createdThenCleared = [&](pid_t) {
        created = RunMevo({"config", "b=1"}, nobody);
        cleared = RunMevo({"config", "c=1"});
    };
    ExpectRun(RunActingAt({"config", "a=1"}, holdingItsTempFile, createdThenCleared, nobody), "a=1\n", 0);
    ExpectRun(created, "b=1\n", 0);
    ExpectRun(cleared, "c=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "\n\nb=1\n\nc=1\n\na=1");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

// A save without the lock file, in a directory of its user's own (nobody's,
// beside root's lock file), meets a user who may only read the directory,
// who opens the new file (0644 by the umask) and holds its flock before the
// save does. The save takes another name, and must not leave the one it
// gave up behind: no save of that user's ever clears it.
TEST_F(Locked, ASaveWithoutTheLockFileLeavesNoFileThatAReaderHeldBehind) {
    ASSERT_EQ(::mkdir("/etc/mevo", 0755), 0);
    ASSERT_EQ(::chown("/etc/mevo", kNobody, kNobody), 0);
    WriteFile(kLockFile, "");
    ASSERT_EQ(::chmod(kLockFile.c_str(), 0600), 0);
    RunOptions nobody;
    nobody.user = kNobody;
    auto holdingItsTempFile = [](const sandbox::SyscallEntry& call) { return call.number == SYS_flock; };
    // Neither root nor nobody: one who may read the directory, not write it.
    constexpr uid_t kReader = kNobody - 1;
    std::optional<HeldByAnotherUser> reader;
    auto heldByAReader = [&](pid_t) {
        for (const std::string& name : Entries("/etc/mevo"))
            if (name.starts_with(".mevo.conf.mevo-"))
                reader.emplace("/etc/mevo/" + name, kReader);
    };
    ExpectRun(RunActingAt({"config", "a=1"}, holdingItsTempFile, heldByAReader, nobody), "a=1\n", 0);
    ASSERT_TRUE(reader && reader->holdsFile()) << "the reader could not hold the new file";
    EXPECT_EQ(ReadFile(kConf), "\n\na=1");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

// A file system that cannot put a file in place only where the name is free
// (renameat2 fails with EINVAL, as NFS and CIFS do) still takes the first
// save, by a plain rename.
TEST_F(Locked, AFirstSaveWhereTheNameCannotBeKeptFreeStillSaves) {
    if (sandbox::HasRunner())
        SANDBOX_SKIP("under a runner strace would fail the runner's system calls, not mevo's");
    if (std::system("command -v strace >/dev/null") != 0)
        SANDBOX_SKIP("needs strace");
    // LeakSanitizer cannot work under a tracer.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string sanitizerOptions = "ASAN_OPTIONS="s + (inherited ? inherited + ":"s : "") + "detect_leaks=0";
    RunOptions refused;
    refused.wrapper = {"strace", "-o", "/dev/null", "-E", sanitizerOptions, "-e", "inject=renameat2:error=EINVAL"};
    ExpectRun(RunMevo({"config", "a=1"}, refused), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "\n\na=1");
}

// The same meeting where renameat2 cannot keep the name free (EINVAL, as on
// NFS and CIFS, here a FUSE server's): the name still free when renameat2
// looked, the other creates the file before the call that follows it. The
// first save must not rename over the other's file, which lost its key from
// a save with status 0.
TEST_F(Locked, AFirstSaveWhereARenameCannotKeepTheNameFreeSavesOntoTheOthersFile) {
    TempDir backing;
    ASSERT_EQ(::chmod(backing.path().c_str(), 0777), 0);
    WriteFile(backing / kLockName, "");
    ASSERT_EQ(::chmod((backing / kLockName).c_str(), 0600), 0);
    ASSERT_EQ(::mkdir("/etc/mevo", 0755), 0);
    faulty::FaultyFs disk(backing.path().string(), "/etc/mevo");
    if (!disk.error().empty())
        SANDBOX_SKIP("a file system that refuses renameat2's flags: " + disk.error());
    disk.RefuseRenameFlags();
    int callsNamingTheFile = 0;
    auto afterRenameat2Refused = [&](const sandbox::SyscallEntry& call) {
        bool naming = call.number == SYS_renameat || call.number == SYS_renameat2 || call.number == SYS_linkat;
        return naming && StringIn(call.pid, call.arguments[3]) == "mevo.conf" && ++callsNamingTheFile == 2;
    };
    ExpectBothSaved(afterRenameat2Refused);
    EXPECT_EQ(ReadFile(backing / "mevo.conf"), "\n\nb=1\n\na=1");
    EXPECT_EQ(Entries(backing.path()), (std::set<std::string>{kLockName, "mevo.conf"}));
}

// A first save put in place by a link and killed before it removed the
// temporary name leaves the new file with two names. The next save must
// clear the second one: left, it made every later save one in place, and
// was never taken for a leftover, a file with another link; in a service
// user's sticky directory, where a file of root's with two names may be a
// second name of any, every later save was refused.
TEST_F(Locked, ASecondNameLeftByALinkIntoPlaceGoesWithTheNextSave) {
    struct Case {
        std::string description;
        uid_t directoryOwner;
        mode_t directoryMode;
    };
    const std::vector<Case> cases = {
        {"root's directory", 0, 0755},
        {"a service user's sticky directory", kNobody, 01777},
    };
    ::mkdir("/etc/mevo", 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        TempDir backing;
        ASSERT_EQ(::chown(backing.path().c_str(), c.directoryOwner, c.directoryOwner), 0);
        ASSERT_EQ(::chmod(backing.path().c_str(), c.directoryMode), 0);
        faulty::FaultyFs disk(backing.path().string(), "/etc/mevo");
        if (!disk.error().empty())
            SANDBOX_SKIP("a file system that refuses renameat2's flags: " + disk.error());
        disk.RefuseRenameFlags();
        auto removingTheTemporaryName = [](const sandbox::SyscallEntry& call) {
            return call.number == SYS_unlinkat && StringIn(call.pid, call.arguments[1]).starts_with(".mevo.conf.mevo-");
        };
        RunResult killed =
            RunActingAt({"config", "a=1"}, removingTheTemporaryName, [](pid_t pid) { ::kill(pid, SIGKILL); });
        ASSERT_EQ(killed.signal, SIGKILL);
        struct stat linked {};
        ASSERT_EQ(::stat((backing / "mevo.conf").c_str(), &linked), 0);
        ASSERT_EQ(linked.st_nlink, 2u) << "the kill did not land between the link and the removal";

        ExpectRun(RunMevo({"config", "b=1"}), "b=1\n", 0);
        EXPECT_EQ(ReadFile(backing / "mevo.conf"), "\n\na=1\n\nb=1");
        EXPECT_EQ(Entries(backing.path()), (std::set<std::string>{kLockName, "mevo.conf"}));
        struct stat saved {};
        ASSERT_EQ(::stat((backing / "mevo.conf").c_str(), &saved), 0);
        EXPECT_EQ(saved.st_nlink, 1u);
        EXPECT_NE(saved.st_ino, linked.st_ino) << "saved in place, not by rename";
    }
}

}  // namespace
}  // namespace e2e
