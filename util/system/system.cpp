/*
 * Makes system calls and turns their -1 and errno into an Expected that holds either the result or
 * an error carrying the call's name. All but Mmap go through Call, which repeats an interrupted
 * call; CallForSuccess and CallForCount build on it, one dropping the result, the other making it
 * unsigned. Results the kernel writes through a pointer land in a local that is returned only once
 * TRY has let a success pass. No state is kept here between calls, and newly opened descriptors
 * leave as UniqueFd.
 */
#include "util/system/system.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "util/system/retry_on_interrupt.h"

namespace mevo::sys {
namespace {

// The call, made again while a signal interrupts it; its result, or its
// failure named after it.
template <typename Invoke>
auto Call(std::string_view call, Invoke invoke) -> Expected<decltype(invoke())> {
    auto result = RetryOnInterrupt(invoke);
    // Only -1 counts as failure, so invoke must return a type that compares with it. errno is read
    // straight after the call, before other code can change it.
    if (result == -1)
        return Fail(call, errno);
    return result;
}

// For calls whose result says nothing beyond success; a positive one, such as poll's count of
// ready descriptors, is dropped too.
template <typename Invoke>
Expected<> CallForSuccess(std::string_view call, Invoke invoke) {
    TRY(Call(call, invoke));
    return {};
}

// The count a call returns (of bytes, mostly), or its failure.
template <typename Invoke>
Expected<std::size_t> CallForCount(std::string_view call, Invoke invoke) {
    // The cast comes after TRY has returned on -1, so a failure can never turn into a huge
    // unsigned count.
    return static_cast<std::size_t>(TRY(Call(call, invoke)));
}

}  // namespace

Expected<UniqueFd> Openat(int directory, const char* name, int flags, mode_t mode) {
    return UniqueFd(TRY(Call("openat", [&] { return ::openat(directory, name, flags, mode); })));
}

Expected<UniqueFd> Openat2(int directory, const char* name, int flags, std::uint64_t resolve) {
    open_how how{};
    // Widened through unsigned: an int with its top bit set would otherwise be sign-extended into
    // the 64-bit field, and openat2 refuses flags it does not know. The mode stays 0, which the
    // kernel requires where nothing is created.
    how.flags = static_cast<unsigned>(flags);
    how.resolve = resolve;
    return UniqueFd(TRY(
        Call("openat2", [&] { return static_cast<int>(::syscall(SYS_openat2, directory, name, &how, sizeof how)); })));
}

Expected<struct stat> Fstat(int fd) {
    struct stat status {};
    TRY(Call("fstat", [&] { return ::fstat(fd, &status); }));
    return status;
}

Expected<struct stat> Fstatat(int directory, const char* name, int flags) {
    struct stat status {};
    TRY(Call("fstatat", [&] { return ::fstatat(directory, name, &status, flags); }));
    return status;
}

Expected<> Faccessat(int directory, const char* name, int mode, int flags) {
    return CallForSuccess("faccessat", [&] { return ::faccessat(directory, name, mode, flags); });
}

Expected<struct statx> Statx(int directory, const char* name, int flags, unsigned mask) {
    struct statx status {};
    TRY(Call("statx", [&] { return ::statx(directory, name, flags, mask, &status); }));
    return status;
}

Expected<struct statfs> Fstatfs(int fd) {
    struct statfs status {};
    TRY(Call("fstatfs", [&] { return ::fstatfs(fd, &status); }));
    return status;
}

Expected<std::size_t> Read(int fd, std::span<char> buffer) {
    return CallForCount("read", [&] { return ::read(fd, buffer.data(), buffer.size()); });
}

Expected<std::size_t> Readlinkat(int directory, const char* name, std::span<char> buffer) {
    // The kernel adds no terminating null, and cuts a longer target silently: a count equal to the
    // buffer's size may mean that the rest is missing.
    return CallForCount("readlinkat", [&] { return ::readlinkat(directory, name, buffer.data(), buffer.size()); });
}

Expected<> Mkdirat(int directory, const char* name, mode_t mode) {
    return CallForSuccess("mkdirat", [&] { return ::mkdirat(directory, name, mode); });
}

Expected<UniqueFd> FcntlDupfdCloexec(int fd) {
    // The copy shares the file offset and flock locks of fd, but is closed on exec.
    return UniqueFd(TRY(Call("fcntl", [&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); })));
}

Expected<> Fsync(int fd) {
    return CallForSuccess("fsync", [&] { return ::fsync(fd); });
}

Expected<> Renameat(int directory, const char* from, const char* to) {
    return CallForSuccess("renameat", [&] { return ::renameat(directory, from, directory, to); });
}

Expected<> Renameat2NoReplace(int directory, const char* from, const char* to) {
    return CallForSuccess("renameat2", [&] { return ::renameat2(directory, from, directory, to, RENAME_NOREPLACE); });
}

Expected<> Linkat(int directory, const char* from, const char* to) {
    // With flags 0 a symbolic link is not followed: the new name is for the link itself.
    return CallForSuccess("linkat", [&] { return ::linkat(directory, from, directory, to, 0); });
}

Expected<> Unlinkat(int directory, const char* name, int flags) {
    return CallForSuccess("unlinkat", [&] { return ::unlinkat(directory, name, flags); });
}

Expected<> Flock(int fd, int operation) {
    return CallForSuccess("flock", [&] { return ::flock(fd, operation); });
}

Expected<bool> FcntlOfdGetlk(int fd) {
    struct flock probe {};
    // A write lock conflicts with read and write locks alike, so probing for one finds either. The
    // zeroed start and length cover the whole file, and l_pid must be 0 for this command.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    TRY(Call("fcntl", [&] { return ::fcntl(fd, F_OFD_GETLK, &probe); }));
    // The kernel sets l_type to F_UNLCK where the lock could be had, and otherwise describes the
    // lock in the way. Nothing is locked by asking.
    return probe.l_type != F_UNLCK;
}

Expected<timespec> ClockGettime(clockid_t clock) {
    timespec now{};
    TRY(Call("clock_gettime", [&] { return ::clock_gettime(clock, &now); }));
    return now;
}

Expected<> Getdents64(int directory, FunctionRef<void(const char* name)> each) {
    // Aligned for the records the kernel writes into it.
    alignas(dirent64) char entries[4096];
    for (bool first = true;; first = false) {
        auto filled = Call("getdents64", [&] { return ::getdents64(directory, entries, sizeof entries); });
        // Only a failure of the first read is reported; a later one ends the listing with success,
        // as the directory's end does, after the names already passed on.
        if (!filled && first)
            return Unexpected(std::move(filled).error());
        if (!filled || *filled == 0)
            return {};
        // Records vary in length, so each one's d_reclen leads to the next: with 56 bytes filled
        // by records of 24 and 32, at goes 0, 24, 56 and stops.
        for (ssize_t at = 0; at < *filled;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            // The name points into entries, which the next read overwrites, so each must copy what
            // it wants to keep. "." and ".." are passed on like other names.
            each(entry->d_name);
            at += entry->d_reclen;
        }
    }
}

Expected<> Nanosleep(timespec duration) {
    // On an interruption the kernel leaves what is left of it in duration,
    // which the call made again sleeps.
    return CallForSuccess("nanosleep", [&] { return ::nanosleep(&duration, &duration); });
}

Expected<> Fchown(int fd, uid_t owner, gid_t group) {
    return CallForSuccess("fchown", [&] { return ::fchown(fd, owner, group); });
}

Expected<> Fchmod(int fd, mode_t mode) {
    return CallForSuccess("fchmod", [&] { return ::fchmod(fd, mode); });
}

Expected<int> IoctlGetFlags(int fd) {
    int flags = 0;
    TRY(Call("ioctl", [&] { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags); }));
    return flags;
}

Expected<> IoctlSetFlags(int fd, int flags) {
    return CallForSuccess("ioctl", [&] { return ::ioctl(fd, FS_IOC_SETFLAGS, &flags); });
}

Expected<std::size_t> Flistxattr(int fd, std::span<char> names) {
    return CallForCount("flistxattr", [&] { return ::flistxattr(fd, names.data(), names.size()); });
}

Expected<std::size_t> Fgetxattr(int fd, const char* name, std::span<char> value) {
    return CallForCount("fgetxattr", [&] { return ::fgetxattr(fd, name, value.data(), value.size()); });
}

Expected<> Fsetxattr(int fd, const char* name, std::string_view value) {
    // Flags 0 creates the attribute or replaces its value, whichever applies.
    return CallForSuccess("fsetxattr", [&] { return ::fsetxattr(fd, name, value.data(), value.size(), 0); });
}

Expected<> Fremovexattr(int fd, const char* name) {
    return CallForSuccess("fremovexattr", [&] { return ::fremovexattr(fd, name); });
}

Expected<std::size_t> Pread(int fd, std::span<char> buffer, off_t offset) {
    return CallForCount("pread", [&] { return ::pread(fd, buffer.data(), buffer.size(), offset); });
}

Expected<off_t> Lseek(int fd, off_t offset, int whence) {
    return Call("lseek", [&] { return ::lseek(fd, offset, whence); });
}

Expected<std::size_t> Writev(int fd, std::span<const iovec> pieces) {
    auto count = static_cast<int>(pieces.size());
    // Fewer bytes than the pieces hold may be written, and that is a success: the caller has to go
    // on from the count.
    return CallForCount("writev", [&] { return ::writev(fd, pieces.data(), count); });
}

Expected<std::size_t> Pwritev(int fd, std::span<const iovec> pieces, off_t offset) {
    auto count = static_cast<int>(pieces.size());
    return CallForCount("pwritev", [&] { return ::pwritev(fd, pieces.data(), count, offset); });
}

Expected<> Ftruncate(int fd, off_t length) {
    return CallForSuccess("ftruncate", [&] { return ::ftruncate(fd, length); });
}

Expected<> Fallocate(int fd, int mode, off_t offset, off_t length) {
    return CallForSuccess("fallocate", [&] { return ::fallocate(fd, mode, offset, length); });
}

Expected<void*> Mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    // Not made through Call: mmap fails with MAP_FAILED, a pointer, which cannot be compared with
    // -1 there.
    void* mapped = ::mmap(address, length, protection, flags, fd, offset);
    if (mapped == MAP_FAILED)
        return Fail("mmap", errno);
    return mapped;
}

Expected<> Madvise(void* address, std::size_t length, int advice) {
    return CallForSuccess("madvise", [&] { return ::madvise(address, length, advice); });
}

Expected<> Munmap(void* address, std::size_t length) {
    return CallForSuccess("munmap", [&] { return ::munmap(address, length); });
}

Expected<> Poll(int fd, short events) {
    pollfd watched{fd, events, 0};
    // Waits without a time limit, starting again after a signal. Success does not prove that the
    // event came: an error or hang-up on fd ends the wait too, and revents is not passed on.
    return CallForSuccess("poll", [&] { return ::poll(&watched, 1, -1); });
}

Expected<struct rlimit> Getrlimit(int resource) {
    rlimit limit{};
    // The cast is for C++, where glibc declares the parameter as an enumeration that an int does
    // not convert to.
    TRY(Call("getrlimit", [&] { return ::getrlimit(static_cast<__rlimit_resource>(resource), &limit); }));
    return limit;
}

Expected<> Sigaction(int signal, const struct sigaction* action, struct sigaction* previous) {
    return CallForSuccess("sigaction", [&] { return ::sigaction(signal, action, previous); });
}

Expected<> Sigprocmask(int how, const sigset_t* set, sigset_t* previous) {
    return CallForSuccess("sigprocmask", [&] { return ::sigprocmask(how, set, previous); });
}

Expected<sigset_t> Sigpending() {
    sigset_t pending;
    // pending has no value until the call fills it; TRY returns first on failure, so it is never
    // read unset.
    TRY(CallForSuccess("sigpending", [&] { return ::sigpending(&pending); }));
    return pending;
}

}  // namespace mevo::sys
