// What a save keeps and how it reports, under conditions injected for real:
// default ACLs, another writer, exhausted inodes, a file system that dies
// after the rename, a watcher of the file, and a memory limit.
#include "e2e.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <tuple>

namespace e2e {
namespace {

using sandbox::SyscallEntry;

// A POSIX ACL as the kernel keeps it in an extended attribute: version 2,
// then one (tag, permissions, id) entry after the other.
enum AclTag : std::uint16_t { kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20 };
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::string Acl(const std::vector<std::tuple<AclTag, std::uint16_t, std::uint32_t>>& entries) {
    std::string acl;
    auto append = [&](auto value) { acl.append(reinterpret_cast<const char*>(&value), sizeof value); };
    append(std::uint32_t{2});
    for (const auto& [tag, permissions, id] : entries) {
        append(static_cast<std::uint16_t>(tag));
        append(permissions);
        append(id);
    }
    return acl;
}

TEST_F(EndToEnd, SavesNeverWidenWhoMayReadTheFile) {
    WriteConf("secret=0", 0640);
    // Every file created in the directory would get a read entry for nobody.
    std::string readableByNobody =
        Acl({{kUserObj, 7, kNoId}, {kUser, 4, kNobody}, {kGroupObj, 5, kNoId}, {kMask, 5, kNoId}, {kOther, 0, kNoId}});
    if (::setxattr("/etc/mevo", "system.posix_acl_default", readableByNobody.data(), readableByNobody.size(), 0) != 0)
        SANDBOX_SKIP("POSIX ACLs unavailable here: "s + std::strerror(errno));
    RunOptions nobody;
    nobody.user = kNobody;

    ExpectRun(RunMevo({"config", "secret=1"}), "secret=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "secret=1\n");
    EXPECT_TRUE(Attributes(kConf).empty()) << "a file without an ACL stays without one";
    EXPECT_EQ(Status(kConf).st_mode & 07777, 0640u);
    ExpectRun(RunMevo({"config"}, nobody), "open /etc/mevo/mevo.conf: permission denied\n", 0);

    // A file with an ACL of its own keeps exactly that one.
    std::string own =
        Acl({{kUserObj, 6, kNoId}, {kUser, 6, 1234}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}});
    ASSERT_EQ(::setxattr(kConf.c_str(), "system.posix_acl_access", own.data(), own.size(), 0), 0);
    auto attributes = Attributes(kConf);
    mode_t mode = Status(kConf).st_mode;
    ExpectRun(RunMevo({"config", "secret=2"}), "secret=2\n", 0);
    EXPECT_EQ(Attributes(kConf), attributes);
    EXPECT_EQ(Status(kConf).st_mode, mode);

    // A new file gets what any new file there gets.
    ::unlink(kConf.c_str());
    mode_t previous = ::umask(022);
    ::close(::open("/etc/mevo/reference", O_WRONLY | O_CREAT | O_CLOEXEC, 0777));
    ::umask(previous);
    ExpectRun(RunMevo({"config", "secret=3"}), "secret=3\n", 0);
    EXPECT_EQ(Attributes(kConf), Attributes("/etc/mevo/reference"));
    EXPECT_EQ(Status(kConf).st_mode, Status("/etc/mevo/reference").st_mode);
}

TEST_F(EndToEnd, InPlaceWritesLeaveExactlyTheSavedText) {
    WriteConf("a=0\n");
    ASSERT_EQ(::link(kConf.c_str(), "/etc/other.conf"), 0);
    ino_t inode = Status(kConf).st_ino;
    // Another program appends through the second link after the file was
    // read, just before mevo writes it.
    auto appendByOtherWriter = [](pid_t) {
        int other = ::open("/etc/other.conf", O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_EQ(::write(other, "added-by-other-writer", 21), 21);
        ::close(other);
    };
    ExpectRun(RunActingAt({"config", "a=1"}, WritingTo(inode), appendByOtherWriter), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n\n");
    EXPECT_EQ(Status(kConf).st_ino, inode);
}

// The report of invalid lines comes after the file is rewritten: it shows
// the lines as they were, not the new bytes now at their place in the file.
TEST_F(EndToEnd, InPlaceSavesReportTheInvalidLinesAsTheyWere) {
    WriteConf("a=1\nbad line\n");
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/second"), 0);
    ExpectRun(RunMevo({"config", "a=12345"}), "a=12345\nkv invalid: bad line\n", 0);
    EXPECT_EQ(ReadFile("/etc/mevo/second"), "a=12345\nbad line\n\n");
}

TEST_F(EndToEnd, NoFreeInodeMeansSavingInPlace) {
    ::mkdir("/etc/mevo", 0755);
    // Room for the directory and the file, and for no temporary file.
    sandbox::MountTmpfs("/etc/mevo", "nr_inodes=2,mode=0755");
    WriteConf("a=0");
    int probe = ::open("/etc/mevo/probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_LT(probe, 0) << "the file system still has a free inode";
    ASSERT_EQ(errno, ENOSPC);
    ino_t inode = Status(kConf).st_ino;

    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n");
    EXPECT_EQ(Status(kConf).st_ino, inode);
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});
}

// ext4 on a loop device, mounted at a directory: a file system that can be
// made to fail every write from one moment on, as a dying disk does.
class DyingDisk {
public:
    explicit DyingDisk(std::string at) : at_(std::move(at)) {
        if (std::system("command -v mkfs.ext4 >/dev/null") != 0) {
            unavailable_ = "needs mkfs.ext4 (e2fsprogs)";
            return;
        }
        if (std::system("truncate -s 32M /tmp/ext4.img && mkfs.ext4 -q -F /tmp/ext4.img") != 0) {
            unavailable_ = "mkfs.ext4 failed";
            return;
        }
        ::mkdir(at_.c_str(), 0755);
        if (std::system(("mount -o loop /tmp/ext4.img " + at_).c_str()) != 0) {
            unavailable_ = "cannot mount a loop device";
            return;
        }
        mounted_ = true;
    }
    ~DyingDisk() {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
        ::unlink("/tmp/ext4.img");
    }
    const std::string& unavailable() const { return unavailable_; }

    // From now on every write and flush fails with EIO.
    void ShutDown() {
        int fd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::uint32_t noLogFlush = 2;
        EXPECT_EQ(::ioctl(fd, _IOR('X', 125, std::uint32_t), &noLogFlush), 0) << std::strerror(errno);
        ::close(fd);
    }

private:
    std::string at_;
    bool mounted_ = false;
    std::string unavailable_;
};

// A save of a=1 during which the disk dies as the save is about to flush
// the directory `flushed`.
RunResult SaveAsTheDiskDies(DyingDisk& disk, const std::string& flushed) {
    auto flushing = [&](const SyscallEntry& call) {
        return call.number == SYS_fsync && sandbox::DescriptorPath(call.pid, call.arguments[0]) == flushed;
    };
    return RunActingAt({"config", "a=1"}, flushing, [&](pid_t) { disk.ShutDown(); });
}

TEST_F(EndToEnd, FlushesOfDirectoriesAreMadeAndTheirFailuresNamed) {
    {
        // After the rename the file has changed: the message names the step.
        DyingDisk disk("/etc/mevo");
        if (!disk.unavailable().empty())
            SANDBOX_SKIP(disk.unavailable());
        WriteConf("a=0");
        ExpectRun(SaveAsTheDiskDies(disk, "/etc/mevo"), "a=1\n保存配置文件失败: fsync /etc/mevo/: input/output error\n", 3);
    }
    // The entry of a directory the save creates is flushed too.
    sandbox::ResetEtc();
    DyingDisk disk("/etc");
    ExpectRun(SaveAsTheDiskDies(disk, "/etc"), "a=1\n保存配置文件失败: fsync /etc/: input/output error\n", 3);
}

TEST_F(EndToEnd, ReplacingByRenameNeverOpensTheOldFileForWriting) {
    WriteConf("a=0");
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, kConf.c_str(), IN_MODIFY | IN_CLOSE_WRITE), 0);
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n");

    alignas(inotify_event) char events[4096];
    ssize_t size = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        EXPECT_EQ(event->mask & (IN_MODIFY | IN_CLOSE_WRITE), 0u) << "event mask " << std::hex << event->mask;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::close(watch);
}

// AddressSanitizer reserves terabytes of address space and ends the process
// on a failed allocation, so a memory limit can only be tried without it.
#ifndef MEVO_SANITIZED
TEST_F(EndToEnd, LackOfMemoryFailsLikeAnyOtherFailure) {
    RunOptions limited;
    // Showing needs no memory for the file.
    std::string big(256 << 20, 'x');
    for (std::size_t at = 0; at < big.size(); at += 100)
        big[at] = '\n';
    WriteConf(big);
    limited.addressSpaceLimit = 128 << 20;
    RunResult shown = RunMevo({"config"}, limited);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_TRUE(shown.out.size() == big.size() + 1 && shown.out == big + "\n") << shown.out.size() << " bytes shown";
    big.clear();
    big.shrink_to_fit();

    // A line longer than the memory a save may use.
    limited.addressSpaceLimit = 48 << 20;
    std::string longLine = "a=0\nlong=" + std::string(64 << 20, 'v');
    WriteConf(longLine);
    ExpectRun(RunMevo({"config", "a=1"}, limited),
              "a=1\n读取配置文件失败: read /etc/mevo/mevo.conf: cannot allocate memory\n", 1);
    EXPECT_TRUE(ReadFile(kConf) == longLine);
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});

    // In place, the whole new text is held before it is written.
    std::string lines;
    while (lines.size() < (40 << 20))
        lines.append("key=value-abcdefghijklmnopqrstuvwxyz\n");
    WriteConf(lines);
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/link"), 0);
    ExpectRun(RunMevo({"config", "a=1"}, limited),
              "a=1\n保存配置文件失败: write /etc/mevo/mevo.conf: cannot allocate memory\n", 3);
    EXPECT_TRUE(ReadFile(kConf) == lines);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{"link", "mevo.conf"}));
}
#endif

}  // namespace
}  // namespace e2e
