#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <linux/fs.h>
#include <map>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "sandbox.h"
#include "temp_dir.h"

namespace e2e {

using namespace std::string_literals;
namespace fs = std::filesystem;
using sandbox::kNobody;
using sandbox::RunMevo;
using sandbox::RunOptions;
using sandbox::RunResult;

inline const std::string kConf = "/etc/mevo/mevo.conf";
// The lock file beside it, which every save that can creates and keeps.
inline const std::string kLockName = ".mevo.conf.lock";
inline const std::string kLockFile = "/etc/mevo/" + kLockName;
inline const std::string kUsage = "\nUsage:\nmevo config key1=value1 key2=value2 key3=value=3 ...\n\nExample:\n"
                                  "mevo config type=v2board server_type=v2ray\n\n可多次调用进行配置\n\n";

// The directory and the file as root made them, with the given text.
inline void WriteConf(const std::string& text, mode_t mode = 0644, uid_t owner = 0) {
    ::mkdir("/etc/mevo", 0755);
    WriteFile(kConf, text);
    ASSERT_EQ(::chmod(kConf.c_str(), mode), 0);
    ASSERT_EQ(::chown(kConf.c_str(), owner, owner), 0);
}

// The setting "k<i>=v<i>".
inline std::string Setting(std::size_t i) {
    std::string number = std::to_string(i);
    return std::string("k").append(number).append("=v").append(number);
}

// Settings up to about size bytes, with comments mixed in.
inline std::string ManySettings(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        if (i % 50 == 0)
            text.append("# section\n");
        text.append(Setting(i)).append("-abcdefghijklmnopqrstuvwxyz\n");
    }
    return text;
}

// Every extended attribute of path, by name.
inline std::map<std::string, std::string> Attributes(const std::string& path) {
    std::map<std::string, std::string> attributes;
    char names[4096];
    ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t start = 0; start < size; start += static_cast<ssize_t>(std::strlen(names + start)) + 1) {
        char value[4096];
        ssize_t length = ::lgetxattr(path.c_str(), names + start, value, sizeof value);
        attributes[names + start] = std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
    }
    return attributes;
}

// Every name under root with its type and mode, owner, and content or link
// target: equal before and after a run when the run changed nothing there.
inline std::map<std::string, std::string> Tree(const std::string& root = "/etc") {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string path = entry.path().string();
        struct stat status = Status(path);
        std::string& description = tree[path];
        description = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) + " ";
        if (S_ISREG(status.st_mode))
            description += ReadFile(path);
        else if (S_ISLNK(status.st_mode))
            description += fs::read_symlink(path).string();
    }
    return tree;
}

// Adds the inode flag flag (FS_APPEND_FL, say, as chattr +a sets it) to
// the file or directory at path; a reason when it cannot.
inline std::string AddInodeFlag(const std::string& path, int flag) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool added = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                 (flags |= flag, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    std::string reason = added ? "" : "no inode flags on " + path + " here: " + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return reason;
}

// Standard error stays empty but for the one message that cannot go to
// standard output.
inline void ExpectRun(const RunResult& result, const std::string& out, int status, const std::string& err = "") {
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.err, err);
}

// Skips the running test with the reason; under CI=true it fails instead,
// so that a CI run never passes without it.
#define SANDBOX_SKIP(reason)                                          \
    do {                                                              \
        if (::sandbox::InContinuousIntegration())                     \
            GTEST_FAIL() << "cannot run under CI=true: " << (reason); \
        GTEST_SKIP() << (reason);                                     \
    } while (false)

// Whether the traced call writes bytes to the descriptor it is given first.
inline bool WritesData(const sandbox::SyscallEntry& call) {
    switch (call.number) {
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
    case SYS_pwritev2:
        return true;
    default:
        return false;
    }
}

// Whether the traced call writes to, or sets the length of, the file open
// as its first argument.
inline bool ChangesFile(const sandbox::SyscallEntry& call) {
    if (WritesData(call))
        return true;
    switch (call.number) {
    case SYS_fallocate:
    case SYS_ftruncate:
        return true;
    default:
        return false;
    }
}

// Whether the call's first argument is the file with this inode.
inline bool OnInode(const sandbox::SyscallEntry& call, ino_t inode) {
    struct stat status {};
    std::string fd = sandbox::DescriptorLink(call.pid, call.arguments[0]);
    return ::stat(fd.c_str(), &status) == 0 && status.st_ino == inode;
}

// A socket at path, as a server that listened there leaves it. Nothing can
// open it (ENXIO).
inline void BindSocket(const std::string& path) {
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(server);
}

// The string at address in the memory of the stopped process pid.
inline std::string StringIn(pid_t pid, std::uint64_t address) {
    char text[256] = {};
    int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t length = ::pread(memory, text, sizeof text - 1, static_cast<off_t>(address));
    ::close(memory);
    return length > 0 ? std::string(text) : std::string();
}

// Runs mevo with arguments (and options), traced, and acts at the first
// system call for which moment is true, while the run waits to make it. The
// test fails when that moment never comes.
inline RunResult RunActingAt(const std::vector<std::string>& arguments,
                             const std::function<bool(const sandbox::SyscallEntry&)>& moment,
                             const std::function<void(pid_t)>& act, RunOptions traced = {}) {
    traced.traced = true;
    sandbox::Process run(arguments, traced);
    bool reached = run.Trace([&](const sandbox::SyscallEntry& call) {
        if (!moment(call))
            return false;
        act(call.pid);
        return true;
    });
    EXPECT_TRUE(reached) << "the run never made the call to act at";
    return run.Finish();
}

// The moment a run is about to write to the file with this inode.
inline std::function<bool(const sandbox::SyscallEntry&)> WritingTo(ino_t inode) {
    return [inode](const sandbox::SyscallEntry& call) { return ChangesFile(call) && OnInode(call, inode); };
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!sandbox::UnavailableReason().empty())
            SANDBOX_SKIP("end-to-end tests skipped: " + sandbox::UnavailableReason());
        sandbox::ResetEtc();
    }
};

// One suite per guarantee, each test in the suite of the one it proves, so
// that a guarantee runs by name (ctest -R '^Locked\.'). The suite is the
// first word of the test file's name: tools/name_e2e_suites.sh.
class Atomic : public EndToEnd {};
class Command : public EndToEnd {};
class Durable : public EndToEnd {};
class Kept : public EndToEnd {};
class Links : public EndToEnd {};
class Locked : public EndToEnd {};
class Memory : public EndToEnd {};
class Output : public EndToEnd {};
class Refused : public EndToEnd {};

}  // namespace e2e
