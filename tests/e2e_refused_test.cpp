// What a run refuses: to read or replace what is not a regular file, to
// store a setting the file could not read back as it was given, and to let
// hostile content of the file stop it or be lost.
#include "e2e.h"
#include "loop_file_system.h"

#include <optional>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace e2e {
namespace {

// /dev replaced by a private tmpfs with its own null device, so that a
// faulty save could never reach the machine's real /dev/null.
class PrivateDev {
public:
    PrivateDev() {
        sandbox::MountTmpfs("/dev", "mode=0755");
        ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    }
    ~PrivateDev() { ::umount2("/dev", MNT_DETACH); }
};

TEST_F(Refused, RefusesWhatIsNotARegularFile) {
    PrivateDev dev;
    ::mkdir("/etc/mevo", 0755);
    RunOptions bounded;
    bounded.timeout = std::chrono::seconds(20);
    const std::vector<std::pair<const char*, std::function<void()>>> kinds = {
        {"a FIFO", [] { ASSERT_EQ(::mkfifo(kConf.c_str(), 0644), 0); }},
        {"a socket", [] { BindSocket(kConf); }},
        {"a link to a device", [] { ASSERT_EQ(::symlink("/dev/null", kConf.c_str()), 0); }},
    };
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        ::unlink(kConf.c_str());
        make();
        ExpectRun(RunMevo({"config", "a=1"}, bounded),
                  "a=1\n读取配置文件失败: read /etc/mevo/mevo.conf: not a regular file\n", 1);
        ExpectRun(RunMevo({"config"}, bounded), "read /etc/mevo/mevo.conf: not a regular file\n", 1);
    }
    EXPECT_TRUE(S_ISLNK(Status(kConf).st_mode));
    EXPECT_TRUE(S_ISCHR(Status("/dev/null").st_mode));
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
    EXPECT_EQ(Entries("/dev"), std::set<std::string>{"null"});
}

TEST_F(Refused, ContainsHostileFileContent) {
    std::string longLine = "long=" + std::string(1 << 20, 'v');
    std::string text = longLine + "\nn\0ul = 1\nbad=\xE2\x80\n\xC2\nu=\xE3\x80\x80\n\xEF\xBB\xBFx=1"s;
    WriteConf(text);
    ExpectRun(RunMevo({"config", "x=2"}), "x=2\nkv invalid: \xC2\n", 0);
    EXPECT_EQ(ReadFile(kConf), longLine + "\nn\0ul=1\nbad=\xE2\x80\n\xC2\nu=\n\xEF\xBB\xBFx=1\n\nx=2"s);
}

TEST_F(Refused, RefusesLineFeedsInsideASetting) {
    WriteConf("a=1");
    ExpectRun(RunMevo({"config", "b=1\nc=2", "d=4"}), "kv contains line feed: b=1\\nc=2\nd=4\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n\nd=4");
    ExpectRun(RunMevo({"config", "x\ny=1"}), "kv contains line feed: x\\ny=1\na=1\n\nd=4\n", 0);
}

// The file would read such a setting back as a comment, so each save would
// add another copy of it.
TEST_F(Refused, RefusesKeysThatBeginWithAHash) {
    ExpectRun(RunMevo({"config", "#x=1", "a=2"}), "key starts with #: #x=1\na=2\n", 0);
    EXPECT_EQ(ReadFile(kConf), "\n\na=2");
    ExpectRun(RunMevo({"config", "#x=1", "a=2"}), "key starts with #: #x=1\na=2\n", 0);
    EXPECT_EQ(ReadFile(kConf), "\n\na=2");

    // Trimmed first, as every argument is; a # further on is part of the key.
    ExpectRun(RunMevo({"config", "  # y = 1 ", "a#b=3"}), "key starts with #: # y = 1\na#b=3\n", 0);
    EXPECT_EQ(ReadFile(kConf), "\n\na=2\n\na#b=3");
}

// Free blocks of the file system at path.
std::uint64_t FreeBlocks(const std::string& path) {
    struct statvfs status {};
    EXPECT_EQ(::statvfs(path.c_str(), &status), 0);
    return status.f_bfree;
}

struct Sparse {
    const char* name;
    std::string mkfs;  // a loop device's file system, or a 16 MiB tmpfs when empty
    off_t size;        // "a=1\n" and a hole up to this size
    std::string out;
    int status;
};

// A file of a few bytes and a large hole reads as zeros, which no one
// wrote: a save must neither fill a tmpfs with pages for them (which other
// writers would then miss, for as long as the file lives) nor spend hours
// on a terabyte of them. Too large to rewrite, it fails before anything is
// written; smaller, it is read, and only the copy the save writes takes
// room, which a save that fails gives back.
TEST_F(Refused, AFileWithHolesInventsNothing) {
    const std::string tooLarge =
        "a=2\n读取配置文件失败: read /etc/mevo/mevo.conf: file too large to rewrite (more than 2 GiB)\n";
    const std::vector<Sparse> files = {
        {"4 GiB on a 16 MiB tmpfs", "", off_t{4} << 30, tooLarge, 1},
        {"1 TiB on ext4", "mkfs.ext4 -q -F", off_t{1} << 40, tooLarge, 1},
        {"64 MiB on a 16 MiB tmpfs", "", off_t{64} << 20,
         "a=2\nkv invalid: " + std::string((64 << 20) - 4, '\0') +
             "\n保存配置文件失败: write /etc/mevo/mevo.conf: no space left on device\n",
         3},
    };
    for (const Sparse& file : files) {
        SCOPED_TRACE(file.name);
        sandbox::ResetEtc();
        ::mkdir("/etc/mevo", 0755);
        std::optional<LoopFileSystem> disk;
        if (file.mkfs.empty()) {
            sandbox::MountTmpfs("/etc/mevo", "size=16m,mode=0755");
        } else {
            disk.emplace(file.mkfs, 64, "/etc/mevo");
            if (!disk->unavailable().empty())
                SANDBOX_SKIP(disk->unavailable());
        }
        WriteConf("a=1\n");
        ASSERT_EQ(::truncate(kConf.c_str(), file.size), 0);
        std::uint64_t free = FreeBlocks("/etc/mevo");
        RunOptions bounded;
        bounded.timeout = std::chrono::seconds(60);
        ExpectRun(RunMevo({"config", "a=2"}, bounded), file.out, file.status);
        EXPECT_EQ(Status(kConf).st_size, file.size);
        EXPECT_EQ(FreeBlocks("/etc/mevo"), free) << "the save took room and kept it";
        std::set<std::string> left = Entries("/etc/mevo");
        left.erase("lost+found");
        EXPECT_EQ(left, (std::set<std::string>{kLockName, "mevo.conf"}));
    }
}

// The moment a run is about to open the file it found at name, with this
// access mode: by its name, or anew through the descriptor it looked at.
std::function<bool(const sandbox::SyscallEntry&)> OpeningTheFileFound(const std::string& name, unsigned accessMode) {
    return [name, accessMode](const sandbox::SyscallEntry& call) {
        if (call.number != SYS_openat || (call.arguments[2] & O_ACCMODE) != accessMode ||
            (call.arguments[2] & (O_PATH | O_CREAT | O_DIRECTORY)) != 0)
            return false;
        std::string path = StringIn(call.pid, call.arguments[1]);
        return path == name || path.starts_with("/proc/self/fd/");
    };
}

// Once the walk has checked the file, another program puts a FIFO at its
// name (RENAME_EXCHANGE) just before the run opens it. Opened, even without
// blocking, a FIFO wakes a writer waiting on it, and a device may act
// (rewind a tape, hang up a line): what is opened must be what was checked.
// The test holds the FIFO open for reading, so that it could be opened for
// writing too, and watches it for any open.
TEST_F(Refused, OpensTheFileItCheckedNotWhatTookItsName) {
    struct Case {
        std::string description;
        std::vector<std::string> arguments;
        std::string name;  // of the file exchanged for the FIFO
        unsigned accessMode;
        bool secondName;  // a second hard link makes the save rewrite the file in place
        // Where only root or the saving user may write the directory, nobody
        // else can put a FIFO there, and the file is opened at once.
        bool othersMayWrite;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {"shown", {"config"}, "mevo.conf", O_RDONLY, false, false, "a=0\n\n", 0},
        // Found again at the name once the save has the file's lock, the
        // FIFO is refused as one there from the start.
        {"saved by rename",
         {"config", "a=1"},
         "mevo.conf",
         O_RDONLY,
         false,
         true,
         "a=1\n读取配置文件失败: read /etc/mevo/mevo.conf: not a regular file\n",
         1},
        {"saved in place",
         {"config", "a=1"},
         "mevo.conf",
         O_WRONLY,
         true,
         false,
         "a=1\n保存配置文件失败: write /etc/mevo/mevo.conf: replaced by another file during the save\n",
         3},
        // In a directory anyone may write (0777), from the lock file that
        // an earlier save left. The FIFO at its name is then no lock file.
        {"the lock file",
         {"config", "a=1"},
         kLockName,
         O_RDONLY,
         false,
         true,
         "a=1\n保存配置文件失败: lock /etc/mevo/mevo.conf: not a lock file of root's or the saving user's\n",
         3},
    };
    const std::string fifo = "/etc/mevo/fifo";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        sandbox::ResetEtc();
        WriteConf("a=0\n");
        if (c.secondName) {
            ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/second"), 0);
        }
        if (c.name == kLockName) {
            ExpectRun(RunMevo({"config", "a=0"}), "a=0\n", 0);
        }
        if (c.othersMayWrite) {
            ASSERT_EQ(::chmod("/etc/mevo", 0777), 0);
        }
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(opens, fifo.c_str(), IN_OPEN), 0);
        auto swap = [&](pid_t) {
            std::string exchanged = "/etc/mevo/" + c.name;
            EXPECT_EQ(::renameat2(AT_FDCWD, exchanged.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE), 0);
        };
        ExpectRun(RunActingAt(c.arguments, OpeningTheFileFound(c.name, c.accessMode), swap), c.out, c.status);
        char events[4096];
        EXPECT_LT(::read(opens, events, sizeof events), 0) << "the FIFO was opened";
        ::close(opens);
        ::close(reader);
    }
}

// Where /proc is not mounted, the file is opened again by the name the walk
// checked, and checked to be the same file. Only /proc/self/fd is hidden
// here: the runtime of a sanitized build cannot start without /proc.
TEST_F(Refused, SavesAndShowsWithoutProc) {
    WriteConf("a=0");
    RunOptions withoutProc;
    withoutProc.withoutDescriptorLinks = true;
    ExpectRun(RunMevo({"config"}, withoutProc), "a=0\n", 0);
    ExpectRun(RunMevo({"config", "a=1"}, withoutProc), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1");
    // In place, through a second name.
    WriteConf("a=0");
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/second"), 0);
    ExpectRun(RunMevo({"config", "a=2"}, withoutProc), "a=2\n", 0);
    EXPECT_EQ(ReadFile("/etc/mevo/second"), "a=2");
}

}  // namespace
}  // namespace e2e
