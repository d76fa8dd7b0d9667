// A FUSE file system whose server lies about owners, for the Ansible
// module's hostile cases, run as a process of its own:
//   ansible_fuse_server MOUNTPOINT MOUNTER FSNAME link TARGET
//       a directory of root's holding mevo.conf, a link of root's to TARGET
//   ansible_fuse_server MOUNTPOINT MOUNTER FSNAME file TEXT
//       a regular file of root's (mode 0600, one link) holding TEXT
// It mounts itself as fusermount mounts one for the user MOUNTER (user_id=,
// allow_other), with FSNAME as the mount's source, says "ready" on standard
// output once mounted, and serves until it is unmounted or killed.
#define FUSE_USE_VERSION 31

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuse_child.h"

namespace {

bool servesFile = false;
std::string content;  // the link's target, or the file's text

int GetAttributes(const char* path, struct stat* status, fuse_file_info*) {
    *status = {};
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(content.size());
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = servesFile ? S_IFREG | 0600 : S_IFDIR | 0755;
        status->st_nlink = servesFile ? 1 : 2;
        return 0;
    }
    if (servesFile || std::strcmp(path, "/mevo.conf") != 0)
        return -ENOENT;
    status->st_mode = S_IFLNK | 0777;
    return 0;
}

int ReadLink(const char*, char* buffer, size_t size) {
    std::size_t length = content.copy(buffer, size - 1);
    buffer[length] = '\0';
    return 0;
}

int Open(const char*, fuse_file_info*) { return 0; }

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (offset >= static_cast<off_t>(content.size()))
        return 0;
    return static_cast<int>(content.copy(buffer, size, static_cast<std::size_t>(offset)));
}

int ReadDirectory(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    for (const char* name : {".", "..", "mevo.conf"})
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT MOUNTER FSNAME link|file TARGET|TEXT\n", argv[0]);
        return 2;
    }
    servesFile = std::strcmp(argv[4], "file") == 0;
    content = argv[5];
    int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        std::perror("open /dev/fuse");
        return 2;
    }
    std::string options = "fd=" + std::to_string(device) + ",rootmode=" + (servesFile ? "100000" : "40000") +
                          ",user_id=" + argv[2] + ",group_id=" + argv[2] + ",allow_other";
    if (::mount(argv[3], argv[1], "fuse.liar", MS_RDONLY | MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        std::perror("mount");
        return 3;
    }
    std::puts("ready");
    std::fflush(stdout);
    static fuse_operations operations{};
    operations.init = InitWithoutCaching;
    operations.getattr = GetAttributes;
    operations.readlink = ReadLink;
    operations.open = Open;
    operations.read = Read;
    operations.readdir = ReadDirectory;
    char name[] = "ansible_fuse_server";
    char* serverArgv[] = {name, nullptr};
    return ServeUntilUnmounted(1, serverArgv, operations, "/dev/fd/" + std::to_string(device)) == 0 ? 0 : 4;
}
