// Serves a tiny FUSE file system from a child process: a root directory with one symbolic link in
// it. The constructor stores the link's name and target, then forks; the child opens the FUSE
// device, mounts it itself and answers from its copy of the two strings until it is unmounted or
// killed.
#define FUSE_USE_VERSION 31

#include "lying_fs.h"
#include "fuse_child.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace lying {
namespace {

// The server's state; it runs in a child process of its own.
std::string linkName;
std::string linkTarget;

int GetAttributes(const char* path, struct stat* status, fuse_file_info*) {
    *status = {};
    // Owner and group are root whoever the mount is for, which is the lie the tests need.
    status->st_uid = 0;
    status->st_gid = 0;
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    // FUSE passes paths from the root of the mount, so skipping the slash leaves the bare name.
    if (path + 1 != linkName)
        return -ENOENT;
    status->st_mode = S_IFLNK | 0777;
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(linkTarget.size());
    return 0;
}

int ReadLink(const char* path, char* buffer, size_t size) {
    if (path + 1 != linkName)
        return -ENOENT;
    // FUSE wants a string ending in NUL and 0 for success, unlike readlink itself, which returns a
    // length. One byte is kept for the NUL: with a size of 5, "abcdef" is cut to "abcd".
    std::size_t length = linkTarget.copy(buffer, size - 1);
    buffer[length] = '\0';
    return 0;
}

int ReadDirectory(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    for (const char* name : {".", "..", linkName.c_str()})
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

[[noreturn]] void Serve(const std::string& mountpoint, uid_t mounter) {
    int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    // The child leaves by _exit here and below, so it does not run the exit handlers it inherited
    // from the test program.
    if (device < 0)
        ::_exit(2);
    // The device has to be open already, as the mount is tied to it by its descriptor number. The
    // root mode is octal and says directory.
    std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" + std::to_string(mounter) +
                          ",group_id=" + std::to_string(mounter) + ",allow_other";
    if (::mount("liar", mountpoint.c_str(), "fuse.liar", MS_RDONLY | MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        ::_exit(3);
    static fuse_operations operations{};
    operations.init = InitWithoutCaching;
    operations.getattr = GetAttributes;
    operations.readlink = ReadLink;
    operations.readdir = ReadDirectory;
    char name[] = "lying_fs";
    char* argv[] = {name, nullptr};
    // The library serves a mount made already through "/dev/fd/N".
    int status = ServeUntilUnmounted(1, argv, operations, "/dev/fd/" + std::to_string(device));
    ::_exit(status == 0 ? 0 : 4);
}

}  // namespace

LyingFs::LyingFs(const std::string& mountpoint, uid_t mounter, const std::string& name, const std::string& target)
    : mountpoint_(mountpoint) {
    // Both are set before the fork, since the child sees only what was there at that moment.
    linkName = name;
    linkTarget = target;
    error_ = StartFuseServer(server_, mountpoint, [&] { Serve(mountpoint, mounter); });
}

LyingFs::~LyingFs() { KillFuseServer(server_, mountpoint_); }

}  // namespace lying
