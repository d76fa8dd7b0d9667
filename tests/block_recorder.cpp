// Forks a FUSE server that passes reads and writes of /disk to an image file and logs the writes,
// fsyncs and labels it receives; separately, attaches a loop device to a file. After the fork the
// two processes share no memory: labels reach the server as writes to /mark, and records come back
// through the log file. Stop therefore unmounts, waits for the server to exit and only then parses
// the log.
#define FUSE_USE_VERSION 31

#include "block_recorder.h"
#include "fuse_child.h"

#include <fuse.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace recorder {
namespace {

// The server's state; it runs in a child process of its own and serves one
// request at a time, so the log is in the order the requests arrived.
int image = -1;
std::FILE* log = nullptr;

// An entry is one kind byte, offset and size as raw 8-byte integers, then size bytes of data; Stop
// reads the same layout. A label of 3 bytes takes 1 + 8 + 8 + 3 = 20 bytes.
void Append(Record::Kind kind, std::uint64_t offset, const char* data, std::uint64_t size) {
    std::fputc(static_cast<char>(kind), log);
    std::fwrite(&offset, sizeof offset, 1, log);
    std::fwrite(&size, sizeof size, 1, log);
    if (size > 0)
        std::fwrite(data, 1, size, log);
}

int GetAttributes(const char* path, struct stat* status, fuse_file_info*) {
    std::memset(status, 0, sizeof *status);
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
    } else if (std::strcmp(path, "/disk") == 0) {
        struct stat backing {};
        if (::fstat(image, &backing) != 0)
            return -errno;
        status->st_mode = S_IFREG | 0600;
        status->st_nlink = 1;
        // The disk shows the image's current size, which a loop device over it takes for its own.
        status->st_size = backing.st_size;
    } else if (std::strcmp(path, "/mark") == 0) {
        status->st_mode = S_IFREG | 0200;
        status->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int Open(const char* path, fuse_file_info* file) {
    if (std::strcmp(path, "/disk") != 0 && std::strcmp(path, "/mark") != 0)
        return -ENOENT;
    // Every write reaches the server when the loop device makes it, not
    // when the page cache would pass it on.
    file->direct_io = 1;
    return 0;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, "/disk") != 0)
        return -EINVAL;
    ssize_t count = ::pread(image, buffer, size, offset);
    return count < 0 ? -errno : static_cast<int>(count);
}

int Write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, "/mark") == 0) {
        // A label goes into the log alone and leaves the image untouched; returning size tells the
        // writer that all of it was taken.
        Append(Record::Kind::Mark, 0, data, size);
        return static_cast<int>(size);
    }
    if (std::strcmp(path, "/disk") != 0)
        return -EINVAL;
    ssize_t count = ::pwrite(image, data, size, offset);
    if (count < 0)
        return -errno;
    // Logged after pwrite and with its count: a short write records only the bytes that reached
    // the image, and a failed one leaves no entry.
    Append(Record::Kind::Write, static_cast<std::uint64_t>(offset), data, static_cast<std::uint64_t>(count));
    return static_cast<int>(count);
}

// The image itself is not synced; what counts is the flush's place among the logged writes.
int Sync(const char* path, int, fuse_file_info*) {
    if (std::strcmp(path, "/disk") == 0)
        Append(Record::Kind::Flush, 0, "", 0);
    return 0;
}

// Accepted for /mark, which has no content to cut; refused for /disk, whose size must stay that of
// the image.
int Truncate(const char* path, off_t, fuse_file_info*) { return std::strcmp(path, "/mark") == 0 ? 0 : -EPERM; }

// Runs in the forked child and leaves through _exit on every path, so the child never returns into
// the caller's code or runs the exit handlers it inherited.
[[noreturn]] void Serve(const std::string& imagePath, const std::string& mountpoint, const std::string& logPath) {
    image = ::open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
    log = std::fopen(logPath.c_str(), "we");
    if (image < 0 || !log)
        ::_exit(2);
    static fuse_operations operations{};
    operations.getattr = GetAttributes;
    operations.open = Open;
    operations.read = Read;
    operations.write = Write;
    operations.fsync = Sync;
    operations.truncate = Truncate;
    char name[] = "block_recorder";
    char* argv[] = {name, nullptr};
    int status = ServeUntilUnmounted(1, argv, operations, mountpoint);
    // _exit does not flush stdio buffers, so the log is closed first; an fclose that fails makes
    // the exit status 4, as a failed server does.
    bool logged = std::fclose(log) == 0;
    ::_exit(status == 0 && logged ? 0 : 4);
}

}  // namespace

BlockRecorder::BlockRecorder(const std::string& image, const std::string& mountpoint, const std::string& log)
    : mountpoint_(mountpoint), log_(log) {
    server_ = ::fork();
    if (server_ == 0)
        Serve(image, mountpoint, log);
    if (server_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    // The mountpoint starts out empty, so a stat of the disk succeeds only once the server is
    // mounted and answers GetAttributes.
    error_ = AwaitFuseServer(server_, [&] {
        struct stat status {};
        return ::stat(disk().c_str(), &status) == 0;
    });
}

BlockRecorder::~BlockRecorder() { KillFuseServer(server_, mountpoint_); }

// With direct_io set in Open, the write returns after the server has logged the label, so the
// label stands before any disk request made after this call.
void BlockRecorder::Mark(const std::string& label) const {
    int fd = ::open((mountpoint_ + "/mark").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t written = ::write(fd, label.data(), label.size());
        ::close(fd);
    }
}

std::vector<Record> BlockRecorder::Stop() {
    std::vector<Record> records;
    if (server_ <= 0)
        return records;
    ::umount2(mountpoint_.c_str(), 0);
    // The server closes its log before it exits, so once it has been waited for the log is
    // complete.
    int status = 0;
    ::waitpid(server_, &status, 0);
    // A second Stop now returns an empty list, and the destructor passes on -1 instead of the pid
    // of a child already reaped.
    server_ = -1;
    std::FILE* in = std::fopen(log_.c_str(), "re");
    if (!in)
        return records;
    // A log that breaks off inside an entry yields the whole entries before it; the partial one is
    // dropped.
    for (int kind; (kind = std::fgetc(in)) != EOF;) {
        Record record{static_cast<Record::Kind>(kind), 0, {}};
        std::uint64_t size = 0;
        if (std::fread(&record.offset, sizeof record.offset, 1, in) != 1 || std::fread(&size, sizeof size, 1, in) != 1)
            break;
        record.data.resize(size);
        if (std::fread(record.data.data(), 1, size, in) != size)
            break;
        records.push_back(std::move(record));
    }
    std::fclose(in);
    return records;
}

LoopDevice::LoopDevice(const std::string& file) {
    int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (backing < 0 || control < 0) {
        error_ = "open " + std::string(backing < 0 ? file : "/dev/loop-control") + ": " + std::strerror(errno);
    } else {
        // Another process may take the free device first: ask again.
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                error_ = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
                break;
            }
            path_ = "/dev/loop" + std::to_string(number);
            int device = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
            loop_config config{};
            config.fd = static_cast<unsigned>(backing);
            // With this flag the kernel detaches the device at its last close, which is why the
            // destructor needs no ioctl.
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (device >= 0 && ::ioctl(device, LOOP_CONFIGURE, &config) == 0) {
                fd_ = device;
                // An earlier attempt may have left its message, and an empty error() is what
                // callers take for success.
                error_.clear();
            } else {
                error_ = "LOOP_CONFIGURE " + path_ + ": " + std::strerror(errno);
                if (device >= 0)
                    ::close(device);
            }
        }
    }
    // An attached loop device holds its own reference to the backing file, so this descriptor is
    // no longer needed.
    if (backing >= 0)
        ::close(backing);
    if (control >= 0)
        ::close(control);
}

LoopDevice::~LoopDevice() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace recorder
