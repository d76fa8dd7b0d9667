#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <span>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "util/base/error.h"
#include "util/base/function_ref.h"
#include "util/system/fd.h"

// The system calls mevo makes, one wrapper each, named for the call (and
// the command or flag it fixes, where it fixes one: FcntlDupfdCloexec): a
// call interrupted by a signal is made again (in one place,
// RetryOnInterrupt), and a failure is an Error that names the call and its
// errno, and no path: the caller, which knows what the call was for, says
// it as its own step (As). Only signal handlers call the kernel themselves.
// close is not retried: Linux has closed the descriptor even when it
// reports EINTR.
namespace mevo::sys {

Expected<UniqueFd> Openat(int directory, const char* name, int flags, mode_t mode = 0);
// openat2 with resolve (RESOLVE_NO_SYMLINKS, ...); kernels before 5.6 fail
// it with ENOSYS.
Expected<UniqueFd> Openat2(int directory, const char* name, int flags, std::uint64_t resolve);
Expected<struct stat> Fstat(int fd);
Expected<struct stat> Fstatat(int directory, const char* name, int flags);
Expected<> Faccessat(int directory, const char* name, int mode, int flags);
// What statx says of the file at name in directory, for the fields of mask.
Expected<struct statx> Statx(int directory, const char* name, int flags, unsigned mask);
Expected<struct statfs> Fstatfs(int fd);
// The target of the link at name in directory, written into buffer (no NUL
// added); as long as the buffer where it is cut short.
Expected<std::size_t> Readlinkat(int directory, const char* name, std::span<char> buffer);
Expected<> Mkdirat(int directory, const char* name, mode_t mode);
// A new descriptor of what fd holds, closed on exec (F_DUPFD_CLOEXEC).
Expected<UniqueFd> FcntlDupfdCloexec(int fd);
Expected<> Fsync(int fd);
Expected<> Renameat(int directory, const char* from, const char* to);
// As Renameat, but fails (EEXIST) where something is at to already.
Expected<> Renameat2NoReplace(int directory, const char* from, const char* to);
// A second name, to, in directory, of the file at from; fails (EEXIST)
// where something is at to already.
Expected<> Linkat(int directory, const char* from, const char* to);
Expected<> Unlinkat(int directory, const char* name, int flags);
Expected<> Flock(int fd, int operation);
// Whether anyone holds an open-file-description record lock on the file
// that would keep a write lock off it (F_OFD_GETLK).
Expected<bool> FcntlOfdGetlk(int fd);
Expected<timespec> ClockGettime(clockid_t clock);
// Hands each name in the directory open for reading as directory to each,
// "." and ".." included, from where its offset is: the first name, in a
// directory just opened; fails only where the listing cannot begin. A name
// that cannot be read ends the listing early.
Expected<> Getdents64(int directory, FunctionRef<void(const char* name)> each);
// Sleeps for duration; a signal that interrupts it leaves the rest of it to
// sleep.
Expected<> Nanosleep(timespec duration);

Expected<> Fchown(int fd, uid_t owner, gid_t group);
Expected<> Fchmod(int fd, mode_t mode);
// The inode flags that chattr sets (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS).
Expected<int> IoctlGetFlags(int fd);
Expected<> IoctlSetFlags(int fd, int flags);

// Extended attributes. The list is the names, each ended by a NUL; with
// an empty buffer, the size they need.
Expected<std::size_t> Flistxattr(int fd, std::span<char> names);
Expected<std::size_t> Fgetxattr(int fd, const char* name, std::span<char> value);
Expected<> Fsetxattr(int fd, const char* name, std::string_view value);
Expected<> Fremovexattr(int fd, const char* name);

// Reads and writes, each the count of bytes moved.
Expected<std::size_t> Read(int fd, std::span<char> buffer);
Expected<std::size_t> Pread(int fd, std::span<char> buffer, off_t offset);
// The offset whence (SEEK_SET, SEEK_DATA, SEEK_HOLE, ...) leads to from
// offset, where fd's offset now is.
Expected<off_t> Lseek(int fd, off_t offset, int whence);
Expected<std::size_t> Writev(int fd, std::span<const iovec> pieces);
Expected<std::size_t> Pwritev(int fd, std::span<const iovec> pieces, off_t offset);
Expected<> Ftruncate(int fd, off_t length);
Expected<> Fallocate(int fd, int mode, off_t offset, off_t length);

// Memory: a mapping (never interrupted), its advice and its end.
Expected<void*> Mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset);
Expected<> Madvise(void* address, std::size_t length, int advice);
Expected<> Munmap(void* address, std::size_t length);

// Descriptors and the process.
// Waits, without end, until fd is ready for events (POLLOUT, ...).
Expected<> Poll(int fd, short events);
Expected<struct rlimit> Getrlimit(int resource);
Expected<> Sigaction(int signal, const struct sigaction* action, struct sigaction* previous);
Expected<> Sigprocmask(int how, const sigset_t* set, sigset_t* previous);
Expected<sigset_t> Sigpending();

}  // namespace mevo::sys
