#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// End-to-end tests run the real binary against its real, fixed path under
// /etc. The test process moves into a private mount namespace and mounts
// empty file systems over /etc and /tmp there, so nothing outside the
// namespace is read or written. There, /proc/sys/fs/protected_hardlinks
// reads as 1, whatever the machine's setting.
namespace sandbox {

// Enters the namespace; call once before the tests run. Afterwards
// UnavailableReason() says why tests cannot run, or is empty. A runner, when
// not empty, is the program that runs the binary (an emulator).
// The files carried are copied beside the binary, where CarriedPath names
// them (a build directory under /tmp is hidden there).
void Enter(const std::string& binary, const std::string& runner, const std::vector<std::string>& carried = {});
std::string CarriedPath(const std::string& path);
const std::string& UnavailableReason();
// Whether the binary runs under a runner: a tracer then sees the runner's
// system calls, not the binary's.
bool HasRunner();

// Whether CI=true: there a test that cannot run fails instead of skipping.
bool InContinuousIntegration();

// Replaces /etc with a fresh, empty tmpfs (mode 0755, owned by root).
void ResetEtc();

// Mounts; each call aborts the test on failure.
void MountTmpfs(const std::string& target, const std::string& options);
void BindMount(const std::string& source, const std::string& target, bool readOnly);

constexpr uid_t kNobody = 65534;

struct RunOptions {
    uid_t user = 0;  // runs as this user and group when not 0
    mode_t umask = 022;
    bool closeStdout = false;                  // start with standard output closed
    bool readerGoneStdout = false;             // standard output is a pipe nobody reads
    bool nonBlockingStdout = false;            // a one-page pipe in O_NONBLOCK mode
    bool readerLeavesEarly = false;            // the reader closes the pipe after its first read
    std::string stdoutFile;                    // standard output is this file, when not empty,
    int stdoutFlags = O_WRONLY;                // opened with these flags
    std::string stderrFile;                    // standard error is this file, opened with
    int stderrFlags = O_WRONLY;                // these flags, when not empty
    std::chrono::milliseconds readerDelay{0};  // before the output is first read
    std::uint64_t addressSpaceLimit = 0;       // RLIMIT_AS in bytes, when not 0
    std::uint64_t fileSizeLimit = 0;           // RLIMIT_FSIZE in bytes, when not 0
    std::uint64_t stackLimit = 0;              // RLIMIT_STACK in bytes, when not 0
    std::string controlGroup;                  // joins this control group (its directory), when not empty
    bool traced = false;                       // stops for Trace before it runs
    bool withoutDescriptorLinks = false;       // an empty file system over its /proc/self/fd
    bool terminalStdout = false;               // standard output is a pseudo-terminal in raw mode
    std::vector<std::string> environment;      // NAME=value, set over the test's own
    std::vector<std::string> wrapper;          // a program and its arguments that run the rest (strace)
    std::chrono::seconds timeout{60};          // killed after this
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;
    bool timedOut = false;
    std::uint64_t bytesRead = 0;  // by read() and its kin, from any file (rchar)
};

// A system call that a traced process is about to make.
struct SyscallEntry {
    pid_t pid;
    long number;
    std::array<std::uint64_t, 6> arguments;
};

// The /proc link of the file descriptor fd of process pid, and the path of
// what it refers to.
std::string DescriptorLink(pid_t pid, std::uint64_t fd);
std::string DescriptorPath(pid_t pid, std::uint64_t fd);

// A running mevo.
class Process {
public:
    Process(const std::vector<std::string>& arguments, const RunOptions& options = {});
    Process(Process&& other) noexcept;
    Process(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // For a traced process: lets it run, stopping at each system call it is
    // about to make, until stopAt returns true (the call is then made once
    // the process runs on, untraced) or the process ends. True when stopAt
    // did stop it. What stopAt does, it does while the process waits.
    bool Trace(const std::function<bool(const SyscallEntry&)>& stopAt);
    // Output written and not yet read.
    std::size_t PendingOutput() const;
    // Collects the output and waits for the end.
    RunResult Finish();

private:
    void Kill();

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::chrono::seconds timeout_;
    std::chrono::milliseconds readerDelay_;
    // A wrapped run has a process group of its own, so that a kill ends the
    // wrapper and what it runs: a tracer's death lets its tracee run on.
    bool ownGroup_ = false;
    bool readerLeavesEarly_ = false;
    int endStatus_ = -1;  // the wait status, once Trace has seen the end
};

RunResult RunMevo(const std::vector<std::string>& arguments, const RunOptions& options = {});

}  // namespace sandbox
