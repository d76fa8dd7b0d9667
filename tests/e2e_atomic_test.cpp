// A save leaves the old text or the new one and nothing beside it: full and
// read-only file systems, kills, signals and limits during a save, the
// temporary file's name, and the clean-up of what a killed run left.
#include "e2e.h"
#include "loop_file_system.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>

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

TEST_F(Atomic, FullDiskFailsBeforeTouchingTheOldText) {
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
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));

    // In place, for a file with a second link: the larger text does not fit.
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/link"), 0);
    std::string longValue(120 * 1024, 'x');
    ExpectRun(RunMevo({"config", "k1=" + longValue}),
              "k1=" + longValue +
                  "\nkv invalid: bad first\nkv invalid: bad last\n"
                  "保存配置文件失败: write /etc/mevo/mevo.conf: no space left on device\n",
              3);
    EXPECT_EQ(ReadFile(kConf), old);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "link", "mevo.conf"}));
}

TEST_F(Atomic, ReadOnlyFileSystemFailsAndChangesNothing) {
    WriteConf("a=0");
    sandbox::BindMount("/etc/mevo", "/etc/mevo", true);
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n保存配置文件失败: open /etc/mevo/mevo.conf: read-only file system\n",
              3);
    EXPECT_EQ(ReadFile(kConf), "a=0");
}

// A file the caller may not rewrite fails a save that would change it and
// one that would not alike, with the file left as it was: what a save
// reports does not depend on whether the values happen to be there.
TEST_F(Atomic, AFileThatMayNotBeRewrittenFailsEverySave) {
    struct Case {
        std::string description;
        std::function<std::string()> prepare;  // a reason to skip, or empty
        std::string message;
        uid_t user = 0;
    };
    auto withFlag = [](int flag) { return [flag] { return AddInodeFlag(kConf, flag); }; };
    const std::vector<Case> cases = {
        {"on a read-only mount",
         [] {
             sandbox::BindMount("/etc/mevo", "/etc/mevo", true);
             return ""s;
         },
         "open /etc/mevo/mevo.conf: read-only file system"},
        {"immutable", withFlag(FS_IMMUTABLE_FL), "open /etc/mevo/mevo.conf: operation not permitted"},
        {"append-only", withFlag(FS_APPEND_FL), "open /etc/mevo/mevo.conf: operation not permitted"},
        {"another user's", [] { return ""s; }, "open /etc/mevo/mevo.conf: permission denied", kNobody},
    };
    for (const Case& c : cases) {
        for (const std::string& setting : {"a=0"s, "a=1"s}) {
            SCOPED_TRACE(c.description + ", " + setting);
            sandbox::ResetEtc();
            WriteConf("a=0");
            if (std::string reason = c.prepare(); !reason.empty())
                SANDBOX_SKIP(reason);
            struct stat before = Status(kConf);
            RunOptions options;
            options.user = c.user;
            ExpectRun(RunMevo({"config", setting}, options), setting + "\n保存配置文件失败: " + c.message + "\n", 3);
            EXPECT_EQ(ReadFile(kConf), "a=0");
            struct stat after = Status(kConf);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
    }
}

// An append-only directory takes new names but gives none up: a first save
// there, which cannot rename a temporary file into place, fails without
// leaving one.
TEST_F(Atomic, AFirstSaveIntoAnAppendOnlyDirectoryLeavesNothing) {
    ASSERT_EQ(::mkdir("/etc/mevo", 0755), 0);
    if (std::string reason = AddInodeFlag("/etc/mevo", FS_APPEND_FL); !reason.empty())
        SANDBOX_SKIP(reason);
    ExpectRun(RunMevo({"config", "a=1"}),
              "a=1\n保存配置文件失败: rename /etc/mevo/mevo.conf: operation not permitted\n", 3);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName}));
}

// The steps of a save by rename, each as the call that is about to make it:
// the flush of the temporary file, its rename into place, the flush of the
// directory.
bool FlushesTheTemporaryFile(const SyscallEntry& call) {
    std::string path = sandbox::DescriptorPath(call.pid, call.arguments[0]);
    return (call.number == SYS_fsync || call.number == SYS_fdatasync) && path.starts_with("/etc/mevo/.mevo.conf.mevo-");
}
bool Renames(const SyscallEntry& call) { return call.number == SYS_renameat || call.number == SYS_renameat2; }
bool FlushesTheDirectory(const SyscallEntry& call) {
    return call.number == SYS_fsync && sandbox::DescriptorPath(call.pid, call.arguments[0]) == "/etc/mevo";
}

// SIGKILL cannot be caught: a save killed at any of its steps leaves the old
// text or the new one, and the next save finds no stale lock and clears what
// the killed one left. Each run is stopped at a step, so that every kill
// lands while the save is under way, before the file is replaced and after.
TEST_F(Atomic, KilledSavesLeaveTheOldOrTheNewText) {
    // Indented, every line comes out changed, so that the new text is
    // written in many pieces, not copied from the old in one.
    std::string old;
    for (std::size_t i = 0; old.size() < 4 << 20; ++i)
        old.append(" ").append(Setting(i)).append("\n");
    WriteConf(old);
    ExpectRun(RunMevo({"config", "k100000=new"}), "k100000=new\n", 0);
    const std::string saved = ReadFile(kConf);
    ASSERT_NE(saved, old);

    auto writesBeside = [](const SyscallEntry& call) { return WritesBeside(call, "/etc/mevo", "mevo.conf"); };
    // A write once the temporary file holds half the text.
    auto halfWritten = [&](const SyscallEntry& call) {
        struct stat status {};
        std::string fd = sandbox::DescriptorLink(call.pid, call.arguments[0]);
        return writesBeside(call) && ::stat(fd.c_str(), &status) == 0 &&
               static_cast<std::size_t>(status.st_size) >= old.size() / 2;
    };
    struct Kill {
        const char* at;
        std::function<bool(const SyscallEntry&)> moment;
        bool leavesTheNewText;
    };
    const std::vector<Kill> kills = {
        {"the lock taken", [](const SyscallEntry& call) { return call.number == SYS_flock; }, false},
        {"the first write of the temporary file", writesBeside, false},
        {"the temporary file half written", halfWritten, false},
        {"the flush of the temporary file", FlushesTheTemporaryFile, false},
        {"the rename into place", Renames, false},
        {"the flush of the directory", FlushesTheDirectory, true},
    };
    for (const Kill& kill : kills) {
        SCOPED_TRACE(kill.at);
        WriteFile(kConf, old);
        RunResult killed = RunActingAt({"config", "k100000=new"}, kill.moment, [](pid_t pid) { ::kill(pid, SIGKILL); });
        ASSERT_EQ(killed.signal, SIGKILL) << "the kill did not land during the save: status " << killed.status;
        std::string now = ReadFile(kConf);
        ASSERT_TRUE(now == old || now == saved) << now.size() << " bytes, neither the old text nor the new";
        EXPECT_EQ(now == saved, kill.leavesTheNewText);
    }

    // No stale lock, and the temporary files the kills left go.
    ExpectRun(RunMevo({"config", "after=1"}), "after=1\n", 0);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

TEST_F(Atomic, TemporaryFilesCollideWithNothing) {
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
    EXPECT_EQ(ReadFile("/etc/app/settings"), "a=1");
    const std::set<std::string> others = {"settings", ".settings.tmp", ".settings.mevo.tmp", ".settings.tmp.d"};
    EXPECT_EQ(Entries("/etc/app"), others) << "the lock file stays beside the link, in /etc/mevo";
    EXPECT_EQ(ReadFile("/etc/app/.settings.tmp"), "another program's");

    ::unlink(kConf.c_str());
    WriteConf("b=0");
    ::mkdir("/etc/mevo/.mevo.conf.tmp", 0755);
    ExpectRun(RunMevo({"config", "b=1"}), "b=1\n", 0);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, ".mevo.conf.tmp", "mevo.conf"}));

    // What a killed run left, the next save removes, and nothing else.
    ::unlink(kConf.c_str());
    ASSERT_EQ(::symlink("/etc/app/settings", kConf.c_str()), 0);
    for (int kill = 0; kill < 2; ++kill) {
        EXPECT_EQ(SaveInterrupted("2", SIGKILL, "/etc/app", "settings").signal, SIGKILL);
        EXPECT_EQ(Entries("/etc/app").size(), others.size() + 1) << "one leftover, the last killed run's";
    }
    EXPECT_EQ(ReadFile("/etc/app/settings"), "a=1");
    ExpectRun(RunMevo({"config", "a=3"}), "a=3\n", 0);
    EXPECT_EQ(Entries("/etc/app"), others);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, ".mevo.conf.tmp", "mevo.conf"}));
}

// A signal sent by kill while a save by rename writes its temporary file:
// the run dies of it and leaves the old text, and nothing beside it.
class SignalsDuringASave : public Atomic, public testing::WithParamInterface<int> {};

TEST_P(SignalsDuringASave, LeaveTheOldTextAndNoFileBehind) {
    const int signal = GetParam();
    WriteConf("a=0\n");
    RunResult result = SaveInterrupted("1", signal, "/etc/mevo", "mevo.conf");
    EXPECT_EQ(result.signal, signal) << "dies of the signal it was sent";
    EXPECT_EQ(result.out, "a=1\n");
    EXPECT_EQ(ReadFile(kConf), "a=0\n");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

std::string SignalName(const testing::TestParamInfo<int>& info) {
    if (info.param >= SIGRTMIN)
        return "SIGRTMIN_" + std::to_string(info.param - SIGRTMIN);
    return std::string("SIG") + sigabbrev_np(info.param);
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, SignalsDuringASave,
                         testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                                         SIGVTALRM, SIGPROF, SIGPWR, SIGIO, SIGRTMIN, SIGRTMAX),
                         SignalName);

// A signal that nobody sends a short-lived tool is held back while the
// temporary file exists; one the run was started with ignored must stay
// ignored all the same, and the save goes on.
TEST_F(Atomic, ASignalIgnoredAtTheStartStaysIgnoredDuringASave) {
    for (int signal : {SIGPWR, SIGRTMIN + 2}) {
        sandbox::ResetEtc();
        WriteConf("a=0\n");
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        struct sigaction before {};
        ASSERT_EQ(::sigaction(signal, &ignored, &before), 0);
        RunResult result = SaveInterrupted("1", signal, "/etc/mevo", "mevo.conf");
        ::sigaction(signal, &before, nullptr);
        ExpectRun(result, "a=1\n", 0);
        EXPECT_EQ(ReadFile(kConf), "a=1\n") << "signal " << signal;
        EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"})) << "signal " << signal;
    }
}
// kill can send any signal, those that a fault of the program raises too;
// each ends the run as SIGTERM does.
INSTANTIATE_TEST_SUITE_P(FaultSignalsSentByKill, SignalsDuringASave,
                         testing::Values(SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), SignalName);

// In place, a rewrite that has begun is finished first.
TEST_F(Atomic, TerminationSignalsLetARewriteInPlaceFinish) {
    for (int signal : {SIGTERM, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU}) {
        sandbox::ResetEtc();
        WriteConf("a=0 and a tail longer than the new text\n");
        ASSERT_EQ(::link(kConf.c_str(), "/etc/other.conf"), 0);
        ino_t inode = Status(kConf).st_ino;
        RunResult result = RunActingAt({"config", "a=1"}, WritingTo(inode), [&](pid_t pid) { ::kill(pid, signal); });
        EXPECT_EQ(result.signal, signal);
        EXPECT_EQ(ReadFile(kConf), "a=1\n") << "signal " << signal;
        EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"})) << "signal " << signal;
    }
}

TEST_F(Atomic, AFileSizeLimitFailsTheSaveAndChangesNothing) {
    const std::string old = ManySettings(256 << 10);
    RunOptions limited;
    limited.fileSizeLimit = 128 << 10;
    for (bool inPlace : {false, true}) {
        sandbox::ResetEtc();
        WriteConf(old);
        if (inPlace) {
            ASSERT_EQ(::link(kConf.c_str(), "/etc/other.conf"), 0);
        }
        ExpectRun(RunMevo({"config", "k1=changed"}, limited),
                  "k1=changed\n保存配置文件失败: write /etc/mevo/mevo.conf: file too large\n", 3);
        EXPECT_TRUE(ReadFile(kConf) == old) << (inPlace ? "in place" : "by rename");
        EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}))
            << (inPlace ? "in place" : "by rename");
    }
}

// Every line rewritten: the spaces around each "=" go, so that the new
// text, a little shorter than the old, overwrites all of it. Root may use
// blocks that others may not, so both are tried.
TEST_F(Atomic, InPlaceRewritesOnANearlyFullCopyOnWriteDiskLeaveTheOldText) {
    std::string old;
    for (std::size_t i = 0; old.size() < 9'000'000; ++i)
        old.append("k").append(std::to_string(i)).append(" = value-abcdefghijklmnopqrstuvwxyz\r\n");
    for (uid_t user : {uid_t{0}, kNobody}) {
        sandbox::ResetEtc();
        ::mkdir("/etc/mevo", 0755);
        LoopFileSystem disk("mkfs.btrfs -q -f", 128, "/etc/mevo");
        if (!disk.unavailable().empty())
            SANDBOX_SKIP(disk.unavailable());
        ASSERT_EQ(::chown("/etc/mevo", user, user), 0);
        WriteConf(old, 0644, user);
        ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/link"), 0);
        // Less room than the new text needs on a file system that writes
        // changed data to new blocks.
        disk.FillLeaving("/etc/mevo/filler", 4 << 20);

        RunOptions options;
        options.user = user;
        ExpectRun(RunMevo({"config", "k1=changed"}, options),
                  "k1=changed\n保存配置文件失败: write /etc/mevo/mevo.conf: no space left on device\n", 3);
        EXPECT_TRUE(ReadFile(kConf) == old) << "run by " << user << ": the file is not the old text byte for byte";
        EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "filler", "link", "mevo.conf"}))
            << "run by " << user;
    }
}

// Holds a POSIX record lock on the file at path for as long as it lives, in
// a process of its own, as another program that works on the file would.
class RecordLockHolder {
public:
    explicit RecordLockHolder(const std::string& path) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        EXPECT_GE(pid_, 0);
        if (pid_ == 0) {
            int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0 || ::write(ready[1], "!", 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the lock was never taken";
        ::close(ready[0]);
    }
    ~RecordLockHolder() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

TEST_F(Atomic, TheCleanUpRemovesOnlyMevosOwnLeftovers) {
    // The file is root's, reached by root's link, in a directory where
    // anyone may create files.
    ::mkdir("/etc/public", 0755);
    ASSERT_EQ(::chmod("/etc/public", 01777), 0);
    WriteFile("/etc/public/app.conf", "a=0");
    ::mkdir("/etc/mevo", 0755);
    ASSERT_EQ(::symlink("/etc/public/app.conf", kConf.c_str()), 0);
    WriteFile("/etc/public/keep", "kept");

    struct Kept {
        std::string name;
        std::string description;
        std::function<void(const std::string&)> make;
    };
    auto anotherUsers = [](const std::string& path) {
        WriteFile(path, "another user's");
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    };
    std::vector<Kept> kept = {
        {".app.conf.mevo-Nobody01", "another user's file", anotherUsers},
        {".mevo-Nobody02", "another user's file of the short pattern", anotherUsers},
        {".app.conf.mevo-HardLnk1", "a hard link's name",
         [](const std::string& path) { ASSERT_EQ(::link("/etc/public/keep", path.c_str()), 0); }},
        {".app.conf.mevo-Locked01", "a file another process holds a record lock on",
         [](const std::string& path) { WriteFile(path, "locked"); }},
        {".app.conf.mevo-SymLink1", "root's link",
         [](const std::string& path) { ASSERT_EQ(::symlink("/etc/public/keep", path.c_str()), 0); }},
        {".app.conf.mevo-NamePipe", "root's named pipe, which no one writes to",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
    std::set<std::string> names = {"app.conf", "keep"};
    std::map<std::string, std::string> texts;
    for (const Kept& k : kept) {
        std::string path = "/etc/public/" + k.name;
        k.make(path);
        names.insert(k.name);
        if (S_ISREG(Status(path).st_mode)) {
            texts[k.name] = ReadFile(path);
        }
    }
    RecordLockHolder holder("/etc/public/.app.conf.mevo-Locked01");

    // A leftover of root's own, from a save killed half way.
    EXPECT_EQ(SaveInterrupted("1", SIGKILL, "/etc/public", "app.conf").signal, SIGKILL);
    ASSERT_EQ(Entries("/etc/public").size(), names.size() + 1) << "the killed run left its temporary file";

    ExpectRun(RunMevo({"config", "a=2"}), "a=2\n", 0);
    EXPECT_EQ(ReadFile("/etc/public/app.conf"), "a=2");
    EXPECT_EQ(Entries("/etc/public"), names) << "only the killed run's leftover goes";
    for (const Kept& k : kept) {
        if (texts.contains(k.name)) {
            EXPECT_EQ(ReadFile("/etc/public/" + k.name), texts[k.name]) << k.description;
        }
    }
    std::error_code missing;
    EXPECT_EQ(fs::read_symlink("/etc/public/.app.conf.mevo-SymLink1", missing), "/etc/public/keep");
    EXPECT_EQ(Status("/etc/public/keep").st_nlink, 2u);
}

// The moment a run is about to open the file name in its directory for
// writing, by that name or anew through the descriptor it read it from.
bool OpeningForWriting(const SyscallEntry& call, const std::string& name) {
    if (call.number != SYS_openat || (call.arguments[2] & O_ACCMODE) != O_WRONLY)
        return false;
    std::string path = StringIn(call.pid, call.arguments[1]);
    return path == name || path.starts_with("/proc/self/fd/");
}

TEST_F(Atomic, InPlaceSavesWriteNoFileRenamedIntoPlaceDuringTheSave) {
    WriteConf("a=0 as it was read\n");
    ASSERT_EQ(::link(kConf.c_str(), "/etc/other.conf"), 0);
    // Another tool puts its own file at the name after mevo read the old one.
    auto renameAnotherFileIntoPlace = [](pid_t) {
        WriteFile("/etc/mevo/incoming", "b=0 another tool's\n");
        EXPECT_EQ(::rename("/etc/mevo/incoming", kConf.c_str()), 0);
    };
    auto opening = [](const SyscallEntry& call) { return OpeningForWriting(call, "mevo.conf"); };
    ExpectRun(RunActingAt({"config", "a=1"}, opening, renameAnotherFileIntoPlace),
              "a=1\n保存配置文件失败: write /etc/mevo/mevo.conf: replaced by another file during the save\n", 3);
    EXPECT_EQ(ReadFile(kConf), "b=0 another tool's\n");
    EXPECT_EQ(ReadFile("/etc/other.conf"), "a=0 as it was read\n");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

TEST_F(Atomic, SavesALinkTargetWithALongName) {
    // Too long for a temporary name made from it.
    const std::string name(245, 'n');
    const std::string file = "/etc/app/" + name;
    ::mkdir("/etc/app", 0755);
    WriteFile(file, "a=0");
    ::mkdir("/etc/mevo", 0755);
    ASSERT_EQ(::symlink(file.c_str(), kConf.c_str()), 0);
    ino_t inode = Status(file).st_ino;

    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile(file), "a=1");
    EXPECT_NE(Status(file).st_ino, inode) << "replaced by rename";
    EXPECT_EQ(Entries("/etc/app"), std::set<std::string>{name});

    // The short name a killed run leaves, the next save removes.
    EXPECT_EQ(SaveInterrupted("2", SIGKILL, "/etc/app", name).signal, SIGKILL);
    std::set<std::string> left = Entries("/etc/app");
    left.erase(name);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.begin()->starts_with(".mevo-") && left.begin()->size() == 14) << *left.begin();
    ExpectRun(RunMevo({"config", "a=3"}), "a=3\n", 0);
    EXPECT_EQ(ReadFile(file), "a=3");
    EXPECT_EQ(Entries("/etc/app"), std::set<std::string>{name});
}

// The moment a run writes its temporary file beside the configuration.
bool WritingTheNewFile(const sandbox::SyscallEntry& call) {
    return ChangesFile(call) &&
           sandbox::DescriptorPath(call.pid, call.arguments[0]).starts_with("/etc/mevo/.mevo.conf.mevo-");
}

// A save of another user's file gives the temporary file that user as owner
// before it writes to it: what a killed run leaves then belongs to that
// user, and the next save must still clear it.
TEST_F(Atomic, ClearsWhatAKilledSaveOfAnotherUsersFileLeft) {
    WriteConf("a=0", 0644, kNobody);
    RunResult killed = RunActingAt({"config", "a=1"}, WritingTheNewFile, [](pid_t pid) { ::kill(pid, SIGKILL); });
    EXPECT_EQ(killed.signal, SIGKILL);
    ASSERT_EQ(Entries("/etc/mevo").size(), 3u) << "the file, the lock file and the killed run's leftover";
    ExpectRun(RunMevo({"config", "a=2"}), "a=2\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=2");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

// An address inside the mapping of path in the stopped process pid.
std::uintptr_t MappedAddress(pid_t pid, const std::string& path) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with(" " + path))
            return std::stoull(line.substr(0, line.find('-')), nullptr, 16) + 1;
    }
    ADD_FAILURE() << path << " is not mapped";
    return 0;
}

// A SIGBUS queued by another program (rt_sigqueueinfo, SI_QUEUE) that
// names an address inside the mapped file, as the kernel's SIGBUS for a page
// that cannot be read does, ends the run as one sent by kill: only the
// kernel's is a fault. The file is long enough to be mapped.
TEST_F(Atomic, FaultSignalsSentByKillNamingTheMappedFileLeaveNoTemporaryFile) {
    const std::string old = "a=0\n" + ManySettings(64 * 1024);
    WriteConf(old);
    RunResult queued = RunActingAt({"config", "a=1"}, WritingTheNewFile, [](pid_t pid) {
        siginfo_t info{};
        info.si_signo = SIGBUS;
        info.si_code = SI_QUEUE;
        // An address in the other process, which this one never reads.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        info.si_addr = reinterpret_cast<void*>(MappedAddress(pid, kConf));
        EXPECT_EQ(::syscall(SYS_rt_sigqueueinfo, pid, SIGBUS, &info), 0) << std::strerror(errno);
    });
    EXPECT_EQ(queued.signal, SIGBUS) << "dies of the signal it was sent, status " << queued.status << ": "
                                     << queued.out;
    EXPECT_TRUE(ReadFile(kConf) == old) << "the old text";
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

// SIGKILL cannot be held: a save in place that dies of it leaves the file
// half new from where it was writing. So it writes nothing before the first
// byte that changes, and the file keeps everything before it, untouched.
TEST_F(Atomic, InPlaceSavesWriteNothingBeforeTheFirstByteThatChanges) {
    const std::string old = ManySettings(1 << 20);
    WriteConf(old);
    ASSERT_EQ(::link(kConf.c_str(), "/etc/other.conf"), 0);
    ino_t inode = Status(kConf).st_ino;
    const off_t firstChange = static_cast<off_t>(old.find("\nk5000=") + 1 + 6);
    off_t firstWrite = -1;
    auto firstWriteToTheFile = [&](const SyscallEntry& call) {
        if (!WritingTo(inode)(call))
            return false;
        EXPECT_TRUE(call.number == SYS_pwritev || call.number == SYS_pwrite64) << "call " << call.number;
        firstWrite = static_cast<off_t>(call.arguments[3]);
        return true;
    };
    ExpectRun(RunActingAt({"config", "k5000=new"}, firstWriteToTheFile, [](pid_t) {}), "k5000=new\n", 0);
    EXPECT_EQ(firstWrite, firstChange);
    std::string now = ReadFile(kConf);
    EXPECT_TRUE(now.starts_with(old.substr(0, static_cast<std::size_t>(firstChange)) + "new\n"))
        << "the new text: " << now.size() << " " << now.substr(0, 40) << "..."
        << now.substr(now.size() > 40 ? now.size() - 40 : 0);
    EXPECT_EQ(Status(kConf).st_ino, inode);
}

// What another program does to the file while a save has it mapped.
struct Cut {
    const char* name;
    std::function<void()> act;
    std::string leaves;  // the file's text afterwards, unless mevo's save wins
};

// Another program cuts the file short while a save by rename is reading it
// from a mapping: a page past the new end raises SIGBUS and a write from it
// fails with EFAULT. The save ends with a status and a message, and leaves
// the other program's text or its own, and nothing beside it. The old lines
// are indented so that they come out changed, and the save writes long
// before it has read them all.
TEST_F(Atomic, AFileCutShortDuringASaveByRenameEndsTheSaveInOrder) {
    std::string old;
    for (std::size_t i = 0; old.size() < 4 * 1024 * 1024; ++i)
        old.append(" ").append(Setting(i)).append("\n");
    const std::string shorter = "b=2\n";
    const std::vector<Cut> cuts = {
        {"truncated to nothing", [] { ASSERT_EQ(::truncate(kConf.c_str(), 0), 0); }, ""},
        {"truncated to half", [&] { ASSERT_EQ(::truncate(kConf.c_str(), old.size() / 2), 0); },
         old.substr(0, old.size() / 2)},
        {"a shorter file copied over it", [&] { WriteFile(kConf, shorter); }, shorter},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        WriteConf(old);
        RunResult result = RunActingAt({"config", "a=1"}, WritingTheNewFile, [&](pid_t) { cut.act(); });
        ASSERT_EQ(result.signal, 0) << strsignal(result.signal);
        ASSERT_TRUE(result.status == 0 || result.status == 1 || result.status == 3) << result.status;
        std::string text = ReadFile(kConf);
        if (result.status == 0) {
            EXPECT_TRUE(text.starts_with(Setting(0) + "\n") && text.find("\na=1") != std::string::npos)
                << "mevo's new text";
        } else {
            EXPECT_EQ(text, cut.leaves) << "the other program's text";
            std::string message =
                result.status == 1 ? "读取配置文件失败: read /etc/mevo/mevo.conf: " : "保存配置文件失败: ";
            EXPECT_NE(result.out.find(message), std::string::npos) << result.out;
        }
        EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
    }
}

// Once the lock is let go, the invalid lines are found again in the old
// text, which a save by rename has mapped: another program that still has
// the old file open may cut it short by then, and the mapping reads as
// zeros from the page it lost, before the listing or while a line is being
// shown (when the run asks whether its output is a terminal). What is
// listed is what the file held, never a line of zeros no one wrote; the
// save itself stands.
TEST_F(Atomic, AnOldFileCutShortOnceTheLockIsLetGoListsOnlyWhatItHeld) {
    const std::string old = "bad first\n" + ManySettings(64 * 1024) + "bad last\n";
    auto lettingGo = [](const SyscallEntry& call) {
        return call.number == SYS_flock && (call.arguments[1] & LOCK_UN) != 0;
    };
    auto showingTheFirstLine = [](const SyscallEntry& call) {
        return call.number == SYS_ioctl && call.arguments[0] == STDOUT_FILENO;
    };
    struct Cut {
        const char* name;
        std::function<bool(const SyscallEntry&)> moment;
        off_t length;
        std::string listed;
    };
    const std::vector<Cut> cuts = {
        {"to nothing, the lock let go", lettingGo, 0, ""},
        {"to half, the lock let go", lettingGo, static_cast<off_t>(old.size() / 2), "kv invalid: bad first\n"},
        {"to nothing, the first line being shown", showingTheFirstLine, 0, "kv invalid: bad first\n"},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        WriteConf(old);
        int held = ::open(kConf.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(held, 0) << std::strerror(errno);
        RunResult result =
            RunActingAt({"config", "a=1"}, cut.moment, [&](pid_t) { EXPECT_EQ(::ftruncate(held, cut.length), 0); });
        ::close(held);
        ExpectRun(result, "a=1\n" + cut.listed, 0);
        EXPECT_TRUE(ReadFile(kConf) == old + "\n\na=1") << "the new text";
        EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
    }
}

}  // namespace
}  // namespace e2e
