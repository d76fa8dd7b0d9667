// What the system calls of a small save cost on their own: the calls that
// `mevo config k10=v` makes to save a 20-line file by rename, as strace
// shows them (the first allocation's among them), one after another and
// with nothing else done (no checks of what they return, no rewrite, no
// messages but the one line). With
// --least, only the calls no durable atomic save can skip: open the
// directory and the file, read it, create a temporary file, write, flush,
// rename it over the file, flush the directory. bench/compare.sh --pairs
// times both against /bin/true beside mevo, so that what mevo adds to its
// calls, and its calls to the least save, can be told apart.
//
//   save_calls [--least] DIRECTORY    saves DIRECTORY/mevo.conf, its old text unchanged
//
// It uses no part of the C++ library, so that it links the C library alone,
// as mevo does.
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr char kTemp[] = ".mevo.conf.mevo-calls";

constexpr int kEnding[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void IgnoreSignal(int) {}

int Least(int directory) {
    int file = ::openat(directory, "mevo.conf", O_RDONLY | O_CLOEXEC);
    char text[4096];
    ssize_t size = ::read(file, text, sizeof text);
    int temp = ::openat(directory, kTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    iovec piece{text, static_cast<std::size_t>(size > 0 ? size : 0)};
    ::writev(temp, &piece, 1);
    ::fsync(temp);
    ::renameat(directory, kTemp, directory, "mevo.conf");
    ::close(temp);
    ::fsync(directory);
    ::close(file);
    return 0;
}

// mevo's calls for the save, in its order, from its start to its exit.
int AsMevo(const char* path) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::close(null);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGPIPE);
    sigaddset(&held, SIGXFSZ);
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
    struct stat status;
    ::fstat(2, &status);
    ::fstat(1, &status);
    auto* text = static_cast<char*>(std::malloc(4096));
    // Standard error a regular file, as for a script that logs its errors:
    // mevo looks whether it is the file itself.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_DIRECTORY;
    how.resolve = RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    int directory = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    ::fstatat(directory, "mevo.conf", &status, AT_SYMLINK_NOFOLLOW);
    char announced[] = "k10=v\n";
    iovec line{announced, sizeof announced - 1};
    ::writev(1, &line, 1);

    ::fstat(directory, &status);
    int lock = ::openat(directory, ".mevo.conf.lock", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0)
        lock = ::openat(directory, ".mevo.conf.lock",
                        O_RDONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::fstat(lock, &status);
    ::flock(lock, LOCK_EX | LOCK_NB);
    ::fstatat(directory, ".mevo.conf.lock", &status, AT_SYMLINK_NOFOLLOW);
    int file = ::openat(directory, "mevo.conf", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    ::flock(file, LOCK_EX | LOCK_NB);
    struct statx extended;
    ::statx(file, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &extended);
    ::fstatat(directory, "mevo.conf", &status, AT_SYMLINK_NOFOLLOW);
    char entries[4096];
    ::syscall(SYS_getdents64, directory, entries, sizeof entries);
    ::syscall(SYS_getdents64, directory, entries, sizeof entries);
    ::faccessat(file, "", W_OK, AT_EACCESS | AT_EMPTY_PATH);
    int flags = 0;
    ::ioctl(file, FS_IOC_GETFLAGS, &flags);
    ::statx(directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended);
    ::ioctl(directory, FS_IOC_GETFLAGS, &flags);
    ssize_t size = ::read(file, text, 4095);
    size = size > 0 ? size : 0;
    ::read(file, text + size, 1);

    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    int temp = ::openat(directory, kTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::flock(temp, LOCK_EX | LOCK_NB);
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigfillset(&action.sa_mask);
    for (int signal : kEnding)
        ::sigaction(signal, &action, nullptr);
    sigset_t allowed = all;
    for (int signal : kEnding)
        sigdelset(&allowed, signal);
    ::sigprocmask(SIG_SETMASK, &allowed, nullptr);
    ::flistxattr(file, nullptr, 0);
    ::fchown(temp, status.st_uid, status.st_gid);
    ::flistxattr(temp, nullptr, 0);
    ::fchmod(temp, status.st_mode & 07777);
    std::size_t half = static_cast<std::size_t>(size) / 2;
    iovec pieces[] = {{text, half}, {text + half, static_cast<std::size_t>(size) - half}};
    ::pwritev(temp, pieces, 2, 0);
    ::fstat(file, &status);
    ::fsync(temp);
    sigset_t pending;
    ::sigpending(&pending);
    ::renameat(directory, kTemp, directory, "mevo.conf");
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(temp);
    ::fsync(directory);
    ::close(file);
    ::close(lock);
    ::close(directory);
    std::free(text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool least = argc == 3 && std::strcmp(argv[1], "--least") == 0;
    if (argc != 2 && !least) {
        static const char usage[] = "usage: save_calls [--least] DIRECTORY\n";
        ::write(2, usage, sizeof usage - 1);
        return 2;
    }
    if (!least)
        return AsMevo(argv[1]);
    int directory = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int status = Least(directory);
    ::close(directory);
    return status;
}
