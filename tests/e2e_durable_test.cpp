// Flushes of the directories a save changes, on a disk that dies as they
// are made: the failure is named, for the directory holding the file and
// for the one whose entry a first save created; and the flushes of a file
// that a save leaves as it is, and of its name.
#include "e2e.h"
#include "loop_file_system.h"

#include <sys/mount.h>

namespace e2e {
namespace {

using sandbox::SyscallEntry;

// ext4 on a loop device, mounted at a directory: a file system that can be
// made to fail every write from one moment on, as a dying disk does.
class DyingDisk : public LoopFileSystem {
public:
    explicit DyingDisk(std::string at) : LoopFileSystem("mkfs.ext4 -q -F", 32, std::move(at)) {}
};

// The moment a run is about to flush what is at path.
std::function<bool(const SyscallEntry&)> Flushing(const std::string& path) {
    return [path](const SyscallEntry& call) {
        return call.number == SYS_fsync && sandbox::DescriptorPath(call.pid, call.arguments[0]) == path;
    };
}

// A save of a=1 during which the disk dies as the save is about to flush
// the directory `flushed`.
RunResult SaveAsTheDiskDies(DyingDisk& disk, const std::string& flushed) {
    return RunActingAt({"config", "a=1"}, Flushing(flushed), [&](pid_t) { disk.ShutDown(); });
}

TEST_F(Durable, FlushesOfDirectoriesAreMadeAndTheirFailuresNamed) {
    {
        // After the rename the file has changed: the message names the step
        // and says so.
        DyingDisk disk("/etc/mevo");
        if (!disk.unavailable().empty())
            SANDBOX_SKIP(disk.unavailable());
        WriteConf("a=0");
        ExpectRun(SaveAsTheDiskDies(disk, "/etc/mevo"),
                  "a=1\n保存配置文件失败: fsync /etc/mevo/: input/output error; the new text is in place, but not yet "
                  "known to be on disk\n",
                  3);
    }
    // The entry of a directory the save creates is flushed too, before the
    // file is made: a flush that fails there leaves no new text.
    sandbox::ResetEtc();
    DyingDisk disk("/etc");
    ExpectRun(SaveAsTheDiskDies(disk, "/etc"), "a=1\n保存配置文件失败: fsync /etc/: input/output error\n", 3);
}

// A save that changes no byte writes nothing, but still flushes the file:
// status 0 means that the text is on disk, whoever wrote it.
TEST_F(Durable, ASaveThatChangesNothingFlushesTheFile) {
    DyingDisk disk("/etc/mevo");
    if (!disk.unavailable().empty())
        SANDBOX_SKIP(disk.unavailable());
    WriteConf("a=1");
    ExpectRun(SaveAsTheDiskDies(disk, kConf), "a=1\n保存配置文件失败: fsync /etc/mevo/mevo.conf: input/output error\n",
              3);
}

// A save killed after its rename, before the flush of the directory, left
// the new name only in memory: the same save run again changes no byte,
// and must flush the directory as well before it may exit 0.
TEST_F(Durable, ASaveThatChangesNothingFlushesTheNameAKilledSaveLeft) {
    DyingDisk disk("/etc/mevo");
    if (!disk.unavailable().empty())
        SANDBOX_SKIP(disk.unavailable());
    WriteConf("a=0");
    RunResult killed = RunActingAt({"config", "a=1"}, Flushing("/etc/mevo"), [](pid_t pid) { ::kill(pid, SIGKILL); });
    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_EQ(ReadFile(kConf), "a=1");
    ExpectRun(SaveAsTheDiskDies(disk, "/etc/mevo"), "a=1\n保存配置文件失败: fsync /etc/mevo/: input/output error\n", 3);
}

// A save in place renames nothing, so a save of it that changes nothing
// flushes no directory: one on a read-only image (squashfs, whose
// directories cannot be flushed), with the file mounted writable on it.
TEST_F(Durable, ASaveInPlaceThatChangesNothingFlushesNoDirectory) {
    if (std::system("command -v mksquashfs >/dev/null") != 0)
        SANDBOX_SKIP("needs mksquashfs");
    ASSERT_EQ(::mkdir("/tmp/image", 0755), 0);
    WriteFile("/tmp/image/mevo.conf", "");
    ASSERT_EQ(std::system("mksquashfs /tmp/image /tmp/mevo.squashfs -quiet >/dev/null"), 0);
    ASSERT_EQ(::mkdir("/etc/mevo", 0755), 0);
    if (std::system("mount -o loop,ro /tmp/mevo.squashfs /etc/mevo") != 0)
        SANDBOX_SKIP("cannot mount a squashfs image");
    WriteFile("/etc/writable.conf", "a=1");
    sandbox::BindMount("/etc/writable.conf", kConf, false);

    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    ExpectRun(RunMevo({"config", "a=2"}), "a=2\n", 0);
    EXPECT_EQ(ReadFile("/etc/writable.conf"), "a=2");
    ::umount2(kConf.c_str(), MNT_DETACH);
    ::umount2("/etc/mevo", MNT_DETACH);
}

}  // namespace
}  // namespace e2e
