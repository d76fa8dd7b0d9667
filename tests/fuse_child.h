#pragma once

// Its includer defines FUSE_USE_VERSION.
#include <fuse.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>

// The FUSE servers of the tests run in a child process each. Waits until the
// one in child server serves, as serving() tells: "" when it does, or why
// not. A server that died is forgotten (server becomes -1).
inline std::string AwaitFuseServer(pid_t& server, const std::function<bool()>& serving) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!serving()) {
        if (::waitpid(server, nullptr, WNOHANG) == server) {
            server = -1;
            return "the FUSE server could not start (is /dev/fuse there?)";
        }
        if (std::chrono::steady_clock::now() > deadline)
            return "the FUSE server did not come up within 10 seconds";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

// Starts serve(), which never returns, in a child process, and waits until
// a FUSE file system is mounted at mountpoint: "" then, or why not. The
// child is server (-1 where it is gone).
inline std::string StartFuseServer(pid_t& server, const std::string& mountpoint, const std::function<void()>& serve) {
    constexpr long kFuseMagic = 0x65735546;
    server = ::fork();
    if (server == 0)
        serve();
    if (server < 0)
        return std::string("fork: ") + std::strerror(errno);
    return AwaitFuseServer(server, [&] {
        struct statfs status {};
        return ::statfs(mountpoint.c_str(), &status) == 0 && status.f_type == kFuseMagic;
    });
}

// The init of a server whose answers may change at any moment: the kernel
// keeps no entry, attribute or missing name, and asks again each time.
inline void* InitWithoutCaching(fuse_conn_info*, fuse_config* config) {
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

// Mounts the file system of operations at mountpoint, with the arguments
// argv (program name first), and serves it until it is unmounted. Returns
// the status of the server's loop, or 3 where it could not be mounted.
inline int ServeUntilUnmounted(int argc, char** argv, const fuse_operations& operations,
                               const std::string& mountpoint) {
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    fuse* server = fuse_new(&args, &operations, sizeof operations, nullptr);
    if (!server || fuse_mount(server, mountpoint.c_str()) != 0)
        return 3;
    int status = fuse_loop(server);
    fuse_unmount(server);
    fuse_destroy(server);
    return status;
}

// Detaches the mount and ends its server at once.
inline void KillFuseServer(pid_t& server, const std::string& mountpoint) {
    if (server <= 0)
        return;
    ::umount2(mountpoint.c_str(), MNT_DETACH);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    server = -1;
}
