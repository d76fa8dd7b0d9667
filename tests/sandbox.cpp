#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace sandbox {
namespace {

const char* const kBinary = "/tmp/mevo-e2e/mevo";
std::string runnerPath;
std::string unavailable = "the sandbox was not entered";

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// The rchar line of /proc/PID/io.
std::uint64_t BytesRead(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    std::uint64_t count = 0;
    while (io >> name >> count)
        if (name == "rchar:")
            return count;
    return 0;
}

// Reads the binary to test into image; says why it cannot, or is empty.
std::string ReadBinary(const std::string& path, std::string& image) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return error ? error.message() : "not a regular file";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::strerror(errno);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return image.empty() ? "empty file" : "";
}

// A pseudo-terminal that passes bytes through as they are (no line feed
// made a carriage return and a line feed): its controlling side in ends[0],
// the terminal in ends[1]. False when there is none.
bool OpenRawTerminal(int ends[2]) {
    int control = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (control < 0 || ::grantpt(control) != 0 || ::unlockpt(control) != 0)
        return false;
    int terminal = ::open(::ptsname(control), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (terminal < 0 || ::tcgetattr(terminal, &mode) != 0)
        return false;
    ::cfmakeraw(&mode);
    if (::tcsetattr(terminal, TCSANOW, &mode) != 0)
        return false;
    ends[0] = control;
    ends[1] = terminal;
    return true;
}

}  // namespace

void Enter(const std::string& binary, const std::string& runner, const std::vector<std::string>& carried) {
    runnerPath = runner;
    // A binary that cannot be read is a mistake in how the tests were started
    // (MEVO_E2E_BINARY names no mevo), not a right this machine lacks: every
    // test fails, none is skipped. Listing the tests needs no binary.
    std::string image;
    std::string unreadable = ReadBinary(binary, image);
    if (!unreadable.empty() && !GTEST_FLAG_GET(list_tests)) {
        std::cerr << "cannot read the mevo to test, " << binary << ": " << unreadable << "\n";
        std::exit(1);
    }
    if (::geteuid() != 0) {
        unavailable = "needs root to mount file systems in a private mount namespace";
        return;
    }
    // Read before /tmp, where they may be, is hidden.
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& path : carried) {
        std::string content;
        if (ReadBinary(path, content).empty())
            files.emplace_back(CarriedPath(path), std::move(content));
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        unavailable = Reason("unshare(CLONE_NEWNS)");
        return;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        unavailable = Reason("making / private");
        return;
    }
    // A copy in a world-readable place, so that an unprivileged user can run
    // it wherever the build directory is.
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        unavailable = Reason("mounting tmpfs on /tmp");
        return;
    }
    ::mkdir("/tmp/mevo-e2e", 0755);
    std::ofstream out(kBinary, std::ios::binary);
    out << image;
    out.close();
    ::chmod(kBinary, 0755);
    // mevo reads fs.protected_hardlinks, which differs from machine to
    // machine: the tests see it on, the default of every major
    // distribution, unless one of them says otherwise.
    std::ofstream("/tmp/mevo-e2e/protected_hardlinks") << "1\n";
    if (::mount("/tmp/mevo-e2e/protected_hardlinks", "/proc/sys/fs/protected_hardlinks", nullptr, MS_BIND, nullptr) !=
        0) {
        unavailable = Reason("binding a stand-in over /proc/sys/fs/protected_hardlinks");
        return;
    }
    for (const auto& [path, content] : files) {
        std::ofstream copy(path, std::ios::binary);
        copy << content;
        copy.close();
        ::chmod(path.c_str(), 0755);
    }
    unavailable.clear();
}

std::string CarriedPath(const std::string& path) {
    return "/tmp/mevo-e2e/" + std::filesystem::path(path).filename().string();
}

const std::string& UnavailableReason() { return unavailable; }

bool HasRunner() { return !runnerPath.empty(); }

bool InContinuousIntegration() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

std::string DescriptorLink(pid_t pid, std::uint64_t fd) {
    return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
}

std::string DescriptorPath(pid_t pid, std::uint64_t fd) {
    std::string link = DescriptorLink(pid, fd);
    char target[4096];
    ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

void ResetEtc() {
    ::umount2("/etc", MNT_DETACH);
    MountTmpfs("/etc", "mode=0755");
}

void MountTmpfs(const std::string& target, const std::string& options) {
    ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()), 0) << Reason("mount tmpfs on " + target);
}

void BindMount(const std::string& source, const std::string& target, bool readOnly) {
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << Reason("bind " + source + " on " + target);
    if (readOnly) {
        ASSERT_EQ(::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << Reason("remount " + target + " read-only");
    }
}

Process::Process(const std::vector<std::string>& arguments, const RunOptions& options)
    : timeout_(options.timeout),
      readerDelay_(options.readerDelay),
      ownGroup_(!options.wrapper.empty()),
      readerLeavesEarly_(options.readerLeavesEarly) {
    int out[2];
    if (options.terminalStdout ? !OpenRawTerminal(out)
                               : ::pipe2(out, O_CLOEXEC | (options.nonBlockingStdout ? O_NONBLOCK : 0)) != 0)
        return;
    if (options.nonBlockingStdout)
        ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    err_ = ::memfd_create("mevo-stderr", MFD_CLOEXEC);

    std::vector<char*> argv;
    for (const std::string& word : options.wrapper)
        argv.push_back(const_cast<char*>(word.c_str()));
    if (!runnerPath.empty())
        argv.push_back(runnerPath.data());
    argv.push_back(const_cast<char*>(kBinary));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<std::string> variables = options.environment;
    for (char** variable = environ; *variable; ++variable) {
        std::string name(*variable, std::strcspn(*variable, "="));
        bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                    [&](const std::string& set) { return set.starts_with(name + "="); });
        if (!replaced)
            variables.emplace_back(*variable);
    }
    std::vector<char*> environment;
    environment.reserve(variables.size() + 1);
    for (std::string& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);

    std::string controlGroupProcs = options.controlGroup.empty() ? "" : options.controlGroup + "/cgroup.procs";

    pid_ = ::fork();
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, STDIN_FILENO);
        ::dup2(err_, STDERR_FILENO);
        if (!options.stderrFile.empty()) {
            int file = ::open(options.stderrFile.c_str(), options.stderrFlags | O_CLOEXEC, 0644);
            if (file < 0 || ::dup2(file, STDERR_FILENO) < 0)
                ::_exit(126);
        }
        if (options.closeStdout) {
            ::close(STDOUT_FILENO);
        } else if (!options.stdoutFile.empty()) {
            int file = ::open(options.stdoutFile.c_str(), options.stdoutFlags | O_CLOEXEC, 0644);
            if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0)
                ::_exit(126);
        } else if (options.readerGoneStdout) {
            int gone[2];
            if (::pipe(gone) != 0)
                ::_exit(126);
            ::close(gone[0]);
            ::dup2(gone[1], STDOUT_FILENO);
        } else {
            ::dup2(out[1], STDOUT_FILENO);
        }
        ::umask(options.umask);
        // In a mount namespace of its own, which the exec keeps, as its pid.
        if (options.withoutDescriptorLinks &&
            (::unshare(CLONE_NEWNS) != 0 || ::mount("tmpfs", "/proc/self/fd", "tmpfs", 0, "size=4k") != 0))
            ::_exit(126);
        // "0" is the process that writes it.
        if (!controlGroupProcs.empty()) {
            int procs = ::open(controlGroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
            if (procs < 0 || ::write(procs, "0", 1) != 1)
                ::_exit(126);
            ::close(procs);
        }
        if (ownGroup_)
            ::setpgid(0, 0);
        // As a shell starts a command in the foreground, whatever this test
        // process was started with: a background job ignores SIGINT and
        // SIGQUIT. These are the signals the tests send.
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF})
            ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.user != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(options.user) != 0 || ::setuid(options.user) != 0))
            ::_exit(126);
        if (options.addressSpaceLimit != 0) {
            rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(126);
        }
        if (options.fileSizeLimit != 0) {
            rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        if (options.stackLimit != 0) {
            rlimit limit{options.stackLimit, options.stackLimit};
            if (::setrlimit(RLIMIT_STACK, &limit) != 0)
                ::_exit(126);
        }
        // A run that dies of SIGQUIT or SIGXCPU leaves no core file in the
        // directory the tests run in.
        rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        // Stops at the exec, for Trace to take over.
        if (options.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(126);
        ::execvpe(argv[0], argv.data(), environment.data());
        ::_exit(127);
    }
    // Also here, so that the group exists before any kill of it.
    if (ownGroup_ && pid_ > 0)
        ::setpgid(pid_, pid_);
    ::close(out[1]);
    out_ = out[0];
}

void Process::Kill() { ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL); }

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      timeout_(other.timeout_),
      readerDelay_(other.readerDelay_),
      ownGroup_(other.ownGroup_),
      readerLeavesEarly_(other.readerLeavesEarly_),
      endStatus_(other.endStatus_) {}

Process::~Process() {
    if (pid_ > 0 && endStatus_ == -1) {
        Kill();
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        ::close(out_);
    if (err_ >= 0)
        ::close(err_);
}

bool Process::Trace(const std::function<bool(const SyscallEntry&)>& stopAt) {
    int status = 0;
    if (pid_ < 0 || ::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status))
        return false;
    ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    long signal = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, pid_, nullptr, signal);
        signal = 0;
        if (::waitpid(pid_, &status, 0) != pid_)
            return false;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            endStatus_ = status;
            return false;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal on its way to the process: it gets it.
            signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        SyscallEntry entry{pid_, static_cast<long>(info.entry.nr), {}};
        std::copy(std::begin(info.entry.args), std::end(info.entry.args), entry.arguments.begin());
        if (stopAt(entry)) {
            ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
            return true;
        }
    }
}

std::size_t Process::PendingOutput() const {
    int pending = 0;
    return ::ioctl(out_, FIONREAD, &pending) == 0 ? static_cast<std::size_t>(pending) : 0;
}

RunResult Process::Finish() {
    RunResult result;
    // A run that never started has nothing to wait for; waiting on pid -1
    // would take whichever other run ends first.
    if (pid_ < 0)
        return result;
    std::this_thread::sleep_for(readerDelay_);
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd poll{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&poll, 1, static_cast<int>(left.count())) == 0) {
            result.timedOut = true;
            Kill();
            break;
        }
        ssize_t count = ::read(out_, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0)
            break;
        result.out.append(buffer, static_cast<std::size_t>(count));
        if (readerLeavesEarly_) {
            ::close(std::exchange(out_, -1));
            break;
        }
    }
    int status = endStatus_;
    if (endStatus_ == -1) {
        // Ended but not yet reaped, the run still has its counts in /proc.
        // Its output may be a file, which ends nothing: the wait too has
        // its deadline.
        siginfo_t ended{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOWAIT | WNOHANG) == 0 &&
               ended.si_pid == 0) {
            if (!result.timedOut && std::chrono::steady_clock::now() > deadline) {
                result.timedOut = true;
                Kill();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        result.bytesRead = BytesRead(pid_);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);

    off_t size = ::lseek(err_, 0, SEEK_END);
    result.err.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    if (size > 0 && ::pread(err_, result.err.data(), result.err.size(), 0) < 0)
        result.err.clear();
    return result;
}

RunResult RunMevo(const std::vector<std::string>& arguments, const RunOptions& options) {
    return Process(arguments, options).Finish();
}

}  // namespace sandbox
