#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

// A file system made by mkfs on a loop device, mounted at a directory.
class LoopFileSystem {
public:
    LoopFileSystem(const std::string& mkfs, std::size_t megabytes, std::string at) : at_(std::move(at)) {
        std::string tool = mkfs.substr(0, mkfs.find(' '));
        if (std::system(("command -v " + tool + " >/dev/null").c_str()) != 0) {
            unavailable_ = "needs " + tool;
            return;
        }
        std::string image = "truncate -s " + std::to_string(megabytes) + "M " + kImage;
        if (std::system((image + " && " + mkfs + " " + kImage + " >/dev/null 2>&1").c_str()) != 0) {
            unavailable_ = tool + " failed";
            return;
        }
        ::mkdir(at_.c_str(), 0755);
        if (std::system(("mount -o loop " + kImage + " " + at_).c_str()) != 0) {
            unavailable_ = "cannot mount a loop device";
            return;
        }
        mounted_ = true;
    }
    ~LoopFileSystem() {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
        ::unlink(kImage.c_str());
    }
    const std::string& unavailable() const { return unavailable_; }

    // From now on every write and flush fails with EIO, as on a dying disk
    // (ext4's shutdown, without flushing its journal).
    void ShutDown() {
        int fd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::uint32_t noLogFlush = 2;
        EXPECT_EQ(::ioctl(fd, _IOR('X', 125, std::uint32_t), &noLogFlush), 0) << std::strerror(errno);
        ::close(fd);
    }

    // Fills the file system with the file at path, then makes it shorter by
    // room bytes, so that just that much is free.
    void FillLeaving(const std::string& path, off_t room) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(1 << 20, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::fsync(fd);
        off_t size = ::lseek(fd, 0, SEEK_END);
        ASSERT_GT(size, room) << "the file system was full before it was filled";
        ASSERT_EQ(::ftruncate(fd, size - room), 0);
        ASSERT_EQ(::syncfs(fd), 0);
        ::close(fd);
    }

private:
    inline static const std::string kImage = "/tmp/loop-file-system.img";
    std::string at_;
    bool mounted_ = false;
    std::string unavailable_;
};

}  // namespace e2e
