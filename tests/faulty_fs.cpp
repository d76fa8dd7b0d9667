// Mirrors a backing directory through FUSE and injects the errors, short counts, substitute bytes
// and delays that a test arms while the mount is in use. The constructor maps a Knobs block shared
// by the test and the server process; the public methods write it and the handlers consult it as
// requests arrive, so arming needs no message. Handlers work on a path relative to root or on the
// descriptor kept in fh, and return a failed call's errno negated. FUSE_USE_VERSION must come
// before fuse.h, which picks its API by it.
#define FUSE_USE_VERSION 31

#include "faulty_fs.h"
#include "fuse_child.h"

#include <fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace faulty {

// What the test has armed, in memory it shares with the server. The test
// writes the plain fields while the atomic one is 0, then sets it.
struct Knobs {
    // The last component of a path, not a whole path, so entries of the same name in different
    // directories share one countdown.
    char lookupName[256] = {};
    int lookupErrno = 0;
    std::atomic<int> lookupsLeft{0};  // the look-up that takes it to 0 fails

    // Device and inode as the backing file system reports them, so the match follows the file
    // through a rename and does not pass to a new file put at its old path.
    dev_t readDevice = 0;
    ino_t readInode = 0;
    off_t readBegin = 0;
    off_t readEnd = 0;
    std::atomic<int> readErrno{0};  // 0: reads succeed

    dev_t replacedDevice = 0;
    ino_t replacedInode = 0;
    char otherPath[4096] = {};
    std::atomic<bool> servingOther{false};

    // Ignored while slowly is set; directIo switches both kinds of short write on.
    off_t stallAt = 0;
    bool slowly = false;
    std::atomic<bool> directIo{false};
    std::atomic<unsigned> writes{0};

    dev_t endDevice = 0;
    ino_t endInode = 0;
    off_t endAt = 0;
    std::atomic<bool> readsEnd{false};

    std::atomic<bool> renameFlagsRefused{false};

    std::atomic<bool> pollsStall{false};

    // Counted only under FailingAfterTheFirstRun, and across all files together.
    std::atomic<unsigned> holeLooks{0};
    std::atomic<FaultyFs::HoleAnswers> holeAnswers{FaultyFs::HoleAnswers::Honest};
};

namespace {

// The server's state; it runs in a child process of its own.
int root = -1;
// Kept beside root for the extended attribute calls, which take a path and no directory
// descriptor.
std::string backingPath;
// Set in the server process before Serve runs, so the handlers use it without a null check.
Knobs* knobs = nullptr;

// A path as FUSE gives it ("/a/b"), relative to the backing directory.
const char* At(const char* path) { return path[1] == '\0' ? "." : path + 1; }
std::string Full(const char* path) { return backingPath + path; }
// Reads errno, so the system call has to be the argument itself or the last call before it.
int Result(int status) { return status < 0 ? -errno : 0; }

// What the server creates belongs to the caller, as on a local file system.
int OwnByCaller(const char* path) {
    // The context describes the request being handled, so this works only when called from within
    // a handler. AT_SYMLINK_NOFOLLOW lets Symlink give away the link and not its target.
    const fuse_context* caller = fuse_get_context();
    return Result(::fchownat(root, At(path), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW));
}

// Counts down only on a matching name. With k = 2 the first match leaves 1 and succeeds, the
// second reaches 0 and fails, and later ones stop at the first test. The path can be null for an
// open file whose name was removed.
bool LookupFails(const char* path) {
    if (!path || knobs->lookupsLeft.load() <= 0)
        return false;
    const char* name = std::strrchr(path, '/') + 1;
    return std::strcmp(name, knobs->lookupName) == 0 && --knobs->lookupsLeft == 0;
}

// Tests the atomic first, so the plain fields are read only once armed. The ranges are half-open:
// with [4096, 8192) armed, a read of 4096 bytes at 0 passes, as it ends where the range begins,
// and one of 4097 bytes fails.
bool ReadFails(int fd, off_t offset, size_t size) {
    struct stat status {};
    return knobs->readErrno.load() != 0 && ::fstat(fd, &status) == 0 && status.st_dev == knobs->readDevice &&
           status.st_ino == knobs->readInode && offset < knobs->readEnd &&
           offset + static_cast<off_t>(size) > knobs->readBegin;
}

// Only the start of the read counts: one that begins before endAt is passed on at its full size,
// even where it runs past endAt.
bool ReadsNothing(int fd, off_t offset) {
    struct stat status {};
    return knobs->readsEnd.load() && offset >= knobs->endAt && ::fstat(fd, &status) == 0 &&
           status.st_dev == knobs->endDevice && status.st_ino == knobs->endInode;
}

bool ServesOther(int fd) {
    struct stat status {};
    return knobs->servingOther.load() && ::fstat(fd, &status) == 0 && status.st_dev == knobs->replacedDevice &&
           status.st_ino == knobs->replacedInode;
}

// How much of a write of size bytes at offset the disk takes, as armed.
size_t Taken(size_t size, off_t offset) {
    if (!knobs->directIo.load())
        return size;
    // The counter's old value decides: the first write after arming sees 0 and takes up to 1024
    // bytes, the second sees 1 and takes nothing, and so on.
    if (knobs->slowly)
        return knobs->writes++ % 2 == 1 ? 0 : std::min<size_t>(size, 1024);
    if (offset >= knobs->stallAt)
        return 0;
    // With stallAt 1000, a write of 4096 bytes at 0 takes 1000, and the next one, at 1000, has
    // already returned 0 above. The difference is positive here, so the cast is sound.
    return std::min<size_t>(size, static_cast<size_t>(knobs->stallAt - offset));
}

void* Init(fuse_conn_info*, fuse_config* config) {
    // With all three timeouts at 0 the kernel asks the server again for names, attributes and
    // missing entries. Otherwise a cached answer would hide an armed look-up failure.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // Passes on the backing files' inode numbers instead of ones the library makes up, so hard
    // links and replaced files look as they do underneath.
    config->use_ino = 1;
    // Removes a name at once, even while the file is open, rather than
    // leaving a .fuse_hidden file in its directory.
    config->hard_remove = 1;
    return nullptr;
}

int GetAttributes(const char* path, struct stat* status, fuse_file_info* file) {
    if (LookupFails(path))
        return -knobs->lookupErrno;
    // An open file is answered through its descriptor, which still works after its name has been
    // removed or given to another file.
    if (file)
        return Result(::fstat(static_cast<int>(file->fh), status));
    return Result(::fstatat(root, At(path), status, AT_SYMLINK_NOFOLLOW));
}

int ReadLink(const char* path, char* buffer, size_t size) {
    // readlinkat does not terminate what it writes, while FUSE expects a C string, so one byte is
    // held back for the terminator. A longer target is cut.
    ssize_t length = ::readlinkat(root, At(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

int MakeDirectory(const char* path, mode_t mode) {
    if (::mkdirat(root, At(path), mode) != 0)
        return -errno;
    return OwnByCaller(path);
}

int MakeNode(const char* path, mode_t mode, dev_t device) {
    if (::mknodat(root, At(path), mode, device) != 0)
        return -errno;
    return OwnByCaller(path);
}

int Unlink(const char* path) { return Result(::unlinkat(root, At(path), 0)); }
int RemoveDirectory(const char* path) { return Result(::unlinkat(root, At(path), AT_REMOVEDIR)); }

int Symlink(const char* target, const char* path) {
    if (::symlinkat(target, root, At(path)) != 0)
        return -errno;
    return OwnByCaller(path);
}

int Rename(const char* from, const char* to, unsigned int flags) {
    // Plain renames still pass, so a caller that falls back to one after EINVAL can be tested.
    if (flags != 0 && knobs->renameFlagsRefused.load())
        return -EINVAL;
    return Result(::renameat2(root, At(from), root, At(to), flags));
}

int Link(const char* from, const char* to) { return Result(::linkat(root, At(from), root, At(to), 0)); }

int ChangeMode(const char* path, mode_t mode, fuse_file_info* file) {
    if (file)
        return Result(::fchmod(static_cast<int>(file->fh), mode));
    return Result(::fchmodat(root, At(path), mode, 0));
}

int ChangeOwner(const char* path, uid_t user, gid_t group, fuse_file_info* file) {
    if (file)
        return Result(::fchown(static_cast<int>(file->fh), user, group));
    return Result(::fchownat(root, At(path), user, group, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size, fuse_file_info* file) {
    if (file)
        return Result(::ftruncate(static_cast<int>(file->fh), size));
    // No truncate call takes a directory descriptor, so the file is opened relative to root first.
    int fd = ::openat(root, At(path), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // Taken before close, which could overwrite the errno of ftruncate.
    int status = Result(::ftruncate(fd, size));
    ::close(fd);
    return status;
}

int SetTimes(const char* path, const timespec times[2], fuse_file_info* file) {
    if (file)
        return Result(::futimens(static_cast<int>(file->fh), times));
    return Result(::utimensat(root, At(path), times, AT_SYMLINK_NOFOLLOW));
}

int Open(const char* path, fuse_file_info* file) {
    int fd = ::openat(root, At(path), file->flags | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // The backing descriptor lives in fh from here until Release closes it; the handlers for open
    // files get it back by a cast.
    file->fh = static_cast<std::uint64_t>(fd);
    // Decided once per open: a file opened before writes or reads were armed keeps the kernel's
    // page cache, and its callers may not see the short counts.
    file->direct_io = knobs->directIo.load() || knobs->readsEnd.load();
    return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* file) {
    int fd = ::openat(root, At(path), file->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<std::uint64_t>(fd);
    file->direct_io = knobs->directIo.load() || knobs->readsEnd.load();
    return OwnByCaller(path);
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    int fd = static_cast<int>(file->fh);
    // Where several faults are armed for one file, an error wins over an early end, and that over
    // the other file's bytes.
    if (ReadFails(fd, offset, size))
        return -knobs->readErrno.load();
    if (ReadsNothing(fd, offset))
        return 0;
    ssize_t count = -1;
    if (ServesOther(fd)) {
        int other = ::open(knobs->otherPath, O_RDONLY | O_CLOEXEC);
        count = ::pread(other, buffer, size, offset);
        ::close(other);
    } else {
        count = ::pread(fd, buffer, size, offset);
    }
    return count < 0 ? -errno : static_cast<int>(count);
}

int Write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* file) {
    size_t taken = Taken(size, offset);
    // Returning fewer bytes than asked, or 0, is no error to FUSE; under direct_io the caller's
    // write returns that count.
    if (taken == 0)
        return 0;
    ssize_t count = ::pwrite(static_cast<int>(file->fh), data, taken, offset);
    return count < 0 ? -errno : static_cast<int>(count);
}

// FUSE calls this at each close of a descriptor, perhaps several times for one open, so the
// backing descriptor must stay open until Release.
int Flush(const char*, fuse_file_info*) { return 0; }
int Release(const char*, fuse_file_info* file) { return Result(::close(static_cast<int>(file->fh))); }

int Sync(const char*, int dataOnly, fuse_file_info* file) {
    int fd = static_cast<int>(file->fh);
    return Result(dataOnly ? ::fdatasync(fd) : ::fsync(fd));
}

// FUSE hands back, as an integer, the handle of the directory opendir kept.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
DIR* DirectoryOf(const fuse_file_info* file) { return reinterpret_cast<DIR*>(file->fh); }

int Poll(const char*, fuse_file_info*, fuse_pollhandle* handle, unsigned* ready) {
    // The handler owns the handle it is given. No later notification is ever sent, so it is
    // released at once.
    if (handle)
        fuse_pollhandle_destroy(handle);
    if (knobs->pollsStall.load())
        std::this_thread::sleep_for(std::chrono::seconds(20));
    *ready = POLLIN | POLLOUT;
    return 0;
}

int OpenDirectory(const char* path, fuse_file_info* file) {
    int fd = ::openat(root, At(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!directory) {
        // Saved because close may change errno. On success the directory stream owns fd, and
        // closedir closes both.
        int error = errno;
        if (fd >= 0)
            ::close(fd);
        return -error;
    }
    file->fh = reinterpret_cast<std::uint64_t>(directory);
    return 0;
}

// All entries at once: the library keeps them and hands them out.
int ReadDirectory(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* file, fuse_readdir_flags) {
    // The stream outlives a single listing, so it is rewound to give each one from the start.
    DIR* directory = DirectoryOf(file);
    ::rewinddir(directory);
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart, and the final return then gives 0 at the end.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        struct stat status {};
        status.st_ino = entry->d_ino;
        status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        // Offset 0 tells the library to collect the entries itself, so the handler's own offset
        // parameter goes unused.
        if (fill(buffer, entry->d_name, &status, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            return 0;
    }
    return -errno;
}

int ReleaseDirectory(const char*, fuse_file_info* file) { return Result(::closedir(DirectoryOf(file))); }

int SyncDirectory(const char*, int dataOnly, fuse_file_info* file) {
    int fd = ::dirfd(DirectoryOf(file));
    return Result(dataOnly ? ::fdatasync(fd) : ::fsync(fd));
}

int FileSystemStatus(const char*, struct statvfs* status) { return Result(::fstatvfs(root, status)); }

off_t Seek(const char*, off_t offset, int whence, fuse_file_info* file) {
    using enum FaultyFs::HoleAnswers;
    FaultyFs::HoleAnswers answers = knobs->holeAnswers.load();
    // Data found at 4096 followed by a look for its end gets 4096 back, a run of no length. Looks
    // for data are still answered honestly.
    if (answers == HoleAtData && whence == SEEK_HOLE)
        return offset;
    // The first two looks see 0 and 1 and pass, which covers one SEEK_DATA and one SEEK_HOLE; the
    // third sees 2 and fails.
    if (answers == FailingAfterTheFirstRun && knobs->holeLooks++ > 1)
        return -EINVAL;
    off_t found = ::lseek(static_cast<int>(file->fh), offset, whence);
    return found < 0 ? -errno : found;
}

int Allocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* file) {
    return Result(::fallocate(static_cast<int>(file->fh), mode, offset, length));
}

int SetAttribute(const char* path, const char* name, const char* value, size_t size, int flags) {
    // The l variants act on a symbolic link itself, in keeping with the no-follow flags used
    // elsewhere.
    return Result(::lsetxattr(Full(path).c_str(), name, value, size, flags));
}

int GetAttribute(const char* path, const char* name, char* value, size_t size) {
    ssize_t length = ::lgetxattr(Full(path).c_str(), name, value, size);
    return length < 0 ? -errno : static_cast<int>(length);
}

int ListAttributes(const char* path, char* names, size_t size) {
    ssize_t length = ::llistxattr(Full(path).c_str(), names, size);
    return length < 0 ? -errno : static_cast<int>(length);
}

int RemoveAttribute(const char* path, const char* name) { return Result(::lremovexattr(Full(path).c_str(), name)); }

int Access(const char* path, int mask) { return Result(::faccessat(root, At(path), mask, AT_EACCESS)); }

// Leaves only through _exit, so the exit handlers and buffered output copied from the test process
// are not run a second time.
[[noreturn]] void Serve(const std::string& backing, const std::string& mountpoint) {
    backingPath = backing;
    root = ::open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        ::_exit(2);
    // Static and zeroed, so an operation not assigned below stays null and the library treats it
    // as not implemented.
    static fuse_operations operations{};
    operations.init = Init;
    operations.getattr = GetAttributes;
    operations.readlink = ReadLink;
    operations.mkdir = MakeDirectory;
    operations.mknod = MakeNode;
    operations.unlink = Unlink;
    operations.rmdir = RemoveDirectory;
    operations.symlink = Symlink;
    operations.rename = Rename;
    operations.link = Link;
    operations.chmod = ChangeMode;
    operations.chown = ChangeOwner;
    operations.truncate = Truncate;
    operations.utimens = SetTimes;
    operations.open = Open;
    operations.create = Create;
    operations.read = Read;
    operations.write = Write;
    operations.flush = Flush;
    operations.release = Release;
    operations.fsync = Sync;
    operations.poll = Poll;
    operations.opendir = OpenDirectory;
    operations.readdir = ReadDirectory;
    operations.releasedir = ReleaseDirectory;
    operations.fsyncdir = SyncDirectory;
    operations.statfs = FileSystemStatus;
    operations.fallocate = Allocate;
    operations.lseek = Seek;
    operations.setxattr = SetAttribute;
    operations.getxattr = GetAttribute;
    operations.listxattr = ListAttributes;
    operations.removexattr = RemoveAttribute;
    operations.access = Access;
    // Permissions are checked by the kernel, from the attributes, as on a
    // local file system; other users may use it too.
    char name[] = "faulty_fs";
    char option[] = "-o";
    char options[] = "default_permissions,allow_other,fsname=faulty_fs";
    char* argv[] = {name, option, options, nullptr};
    // The exit status tells failures apart: 2 is a backing directory that did not open, 3 is
    // passed on from this call, and 4 stands for any other non-zero result.
    int status = ServeUntilUnmounted(3, argv, operations, mountpoint);
    ::_exit(status == 0 ? 0 : status == 3 ? 3 : 4);
}

}  // namespace

FaultyFs::FaultyFs(const std::string& backing, const std::string& mountpoint) : mountpoint_(mountpoint) {
    // Mapped before the server starts, since a shared anonymous mapping reaches another process
    // only by inheritance. When it fails, knobs_ stays null, so the arming methods may be called
    // only while error() is empty.
    void* shared = ::mmap(nullptr, sizeof(Knobs), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        error_ = std::string("mmap: ") + std::strerror(errno);
        return;
    }
    knobs_ = new (shared) Knobs;
    error_ = StartFuseServer(server_, mountpoint, [&] {
        knobs = knobs_;
        Serve(backing, mountpoint);
    });
}

FaultyFs::~FaultyFs() {
    KillFuseServer(server_, mountpoint_);
    // Null when the constructor's mmap failed.
    if (knobs_) {
        knobs_->~Knobs();
        ::munmap(knobs_, sizeof(Knobs));
    }
}

// Disarms, fills in the fields, then arms, so the count is never live beside a half-written name.
// A k of 0 or less arms nothing. strncpy never touches the last byte, which stays 0, so a name
// over 255 bytes is cut but still terminated.
void FaultyFs::FailLookup(const std::string& name, int k, int errnum) {
    knobs_->lookupsLeft = 0;
    std::strncpy(knobs_->lookupName, name.c_str(), sizeof knobs_->lookupName - 1);
    knobs_->lookupErrno = errnum;
    knobs_->lookupsLeft = k;
}

// The path must lead into the backing directory: the same file seen through the mount has another
// device number and would never match. An errnum of 0 leaves reads succeeding.
bool FaultyFs::FailReads(const std::string& path, off_t begin, off_t end, int errnum) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    knobs_->readErrno = 0;
    knobs_->readDevice = status.st_dev;
    knobs_->readInode = status.st_ino;
    knobs_->readBegin = begin;
    knobs_->readEnd = end;
    knobs_->readErrno = errnum;
    return true;
}

bool FaultyFs::ServeOtherBytes(const std::string& path, const std::string& other) {
    struct stat status {};
    // Everything is checked before the first store, so a false return leaves an earlier arming in
    // force. A path of 4095 bytes still fits with its terminator, which the strcpy below relies
    // on.
    if (::stat(path.c_str(), &status) != 0 || ::access(other.c_str(), R_OK) != 0 ||
        other.size() >= sizeof knobs_->otherPath)
        return false;
    knobs_->servingOther = false;
    knobs_->replacedDevice = status.st_dev;
    knobs_->replacedInode = status.st_ino;
    std::strcpy(knobs_->otherPath, other.c_str());
    knobs_->servingOther = true;
    return true;
}

// Shares directIo with SlowWrites, so the later call of the two replaces the earlier one.
void FaultyFs::StallWrites(off_t stallAt) {
    knobs_->directIo = false;
    knobs_->slowly = false;
    knobs_->stallAt = stallAt;
    knobs_->directIo = true;
}

void FaultyFs::SlowWrites() {
    knobs_->directIo = false;
    knobs_->slowly = true;
    // Restarts the alternation, so the first write after this call takes data.
    knobs_->writes = 0;
    knobs_->directIo = true;
}

// Like FailReads, needs the path in the backing directory, and arms one file at a time: a second
// call replaces the first.
bool FaultyFs::EndReadsAt(const std::string& path, off_t offset) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    knobs_->readsEnd = false;
    knobs_->endDevice = status.st_dev;
    knobs_->endInode = status.st_ino;
    knobs_->endAt = offset;
    knobs_->readsEnd = true;
    return true;
}

// The flag stands alone, with no plain fields to fill in first, so a single store arms it.
void FaultyFs::RefuseRenameFlags() { knobs_->renameFlagsRefused = true; }

void FaultyFs::StallPolls() { knobs_->pollsStall = true; }

void FaultyFs::AnswerHoleLooks(HoleAnswers answers) {
    // Reset before the mode is stored, so that the first look under the new mode counts from 0.
    knobs_->holeLooks = 0;
    knobs_->holeAnswers = answers;
}

}  // namespace faulty
