#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Records what a file system sends to its disk. The disk is the file "disk"
// of a small FUSE file system, backed by an image file; a loop device made
// over it is the block device to put a file system on. Every write that
// reaches the image, and every flush (the loop device turns a cache flush
// and a forced-unit-access write into an fsync of its backing file), is
// logged in the order the device sees it, as are the labels written to the
// file "mark", so that the record says where in it a program ran.
namespace recorder {

struct Record {
    enum class Kind : char { Write = 'W', Flush = 'F', Mark = 'M' };
    Kind kind;
    std::uint64_t offset = 0;
    std::string data;  // the bytes written, or the mark's label
};

class BlockRecorder {
public:
    // Serves image at mountpoint (an empty directory) from a child process.
    // Empty error() on success.
    BlockRecorder(const std::string& image, const std::string& mountpoint, const std::string& log);
    BlockRecorder(const BlockRecorder&) = delete;
    ~BlockRecorder();

    const std::string& error() const { return error_; }
    std::string disk() const { return mountpoint_ + "/disk"; }
    void Mark(const std::string& label) const;
    // Unmounts the FUSE file system, waits for its server and returns what
    // it logged. Nothing may use the disk any more.
    std::vector<Record> Stop();

private:
    std::string mountpoint_;
    std::string log_;
    std::string error_;
    pid_t server_ = -1;
};

// A loop device over file; closing it detaches it.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& file);
    LoopDevice(const LoopDevice&) = delete;
    ~LoopDevice();

    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
    std::string error_;
};

}  // namespace recorder
