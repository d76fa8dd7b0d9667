#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// End-to-end tests run the real binary against its real, fixed path under
// /etc. The test process moves into a private mount namespace and mounts
// empty file systems over /etc and /tmp there, so nothing outside the
// namespace is read or written.
namespace sandbox {

// Enters the namespace; call once before the tests run. Afterwards
// UnavailableReason() says why tests cannot run, or is empty.
void Enter(const std::string& binary);
const std::string& UnavailableReason();

// Replaces /etc with a fresh, empty tmpfs (mode 0755, owned by root).
void ResetEtc();

// Mounts; each call aborts the test on failure.
void MountTmpfs(const std::string& target, const std::string& options);
void BindMount(const std::string& source, const std::string& target, bool readOnly);

constexpr uid_t kNobody = 65534;

struct RunOptions {
    uid_t user = 0;          // runs as this user and group when not 0
    mode_t umask = 022;
    bool closeStdout = false;         // start with standard output closed
    bool readerGoneStdout = false;    // standard output is a pipe nobody reads
    std::chrono::seconds timeout{60}; // killed after this
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;         // exit status, or -1 when killed by a signal
    int signal = 0;
    bool timedOut = false;
};

// A running mevo.
class Process {
public:
    Process(const std::vector<std::string>& arguments, const RunOptions& options = {});
    Process(Process&& other) noexcept;
    Process(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // Collects the output and waits for the end.
    RunResult Finish();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::chrono::seconds timeout_;
};

RunResult RunMevo(const std::vector<std::string>& arguments, const RunOptions& options = {});

}  // namespace sandbox
