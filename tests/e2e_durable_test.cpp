// Flushes of the directories a save changes, on a disk that dies as they
// are made: the failure is named, for the directory holding the file and
// for the one whose entry a first save created.
#include "e2e.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

namespace e2e {
namespace {

using sandbox::SyscallEntry;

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

}  // namespace
}  // namespace e2e
