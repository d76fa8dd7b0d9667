// Every system call of a save fails in turn, by strace's fault injection, and
// each run must still end as a save promises: status 0 and the new text, or
// status 1 or 3, its message and the old text; never a signal, never a
// temporary file left behind.
#include "e2e.h"
#include "save_ending.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace e2e {
namespace {

const std::vector<std::string> kSave = {"config", "a=1", "new=2"};
const std::string kAnnouncements = "a=1\nnew=2\n";
const std::string kOldText = "# c\na=0\nb=1\n";
const std::string kReadFailed = "读取配置文件失败: ";
const std::string kSaveFailed = "保存配置文件失败: ";

#ifdef MEVO_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The calls a save must survive the failure of, by strace's names for them.
const std::set<std::string> kFailedCalls = {
    "openat",   "open",      "newfstatat", "fstatat",   "statx",     "fstat",        "read",      "pread64",
    "write",    "writev",    "pwrite64",   "pwritev",   "fsync",     "fdatasync",    "fallocate", "ftruncate",
    "fchown",   "fchmod",    "flistxattr", "fgetxattr", "fsetxattr", "fremovexattr", "flock",     "fcntl",
    "renameat", "renameat2", "getdents64", "unlinkat",  "mkdir",     "mkdirat",      "mmap",      "readlinkat",
    "linkat",   "symlinkat", "close",      "lseek"};
const std::set<std::string> kOutOfSpaceCalls = {"write", "writev", "pwrite64", "pwritev", "fallocate", "ftruncate"};
const std::set<std::string> kInterruptibleCalls = {"read",  "write", "writev", "pwrite64", "pwritev",
                                                   "flock", "fcntl", "fsync",  "openat",   "fallocate"};

// The errors a call is failed with, by name: the one every call can return,
// and those its kind of call meets in practice.
std::vector<std::string> ErrorsFor(const std::string& call) {
    std::vector<std::string> errors = {"EIO"};
    if (kOutOfSpaceCalls.contains(call))
        errors.push_back("ENOSPC");
    if (kInterruptibleCalls.contains(call))
        errors.push_back("EINTR");
    return errors;
}

struct Scenario {
    std::string name;
    void (*prepare)();
    std::set<std::string> names;  // what /etc/mevo may hold after a run, besides the lock file
};

void FileHolding(const std::string& text) {
    WriteConf(text, 0640);
    if (::setxattr(kConf.c_str(), "user.x", "kept", 4, 0) != 0)
        SANDBOX_SKIP("no user extended attributes on tmpfs here (before Linux 6.6): "s + std::strerror(errno));
}

void ExistingFile() { FileHolding(kOldText); }

// What the save makes of the old text: the save writes nothing.
void SettledFile() { FileHolding("# c\na=1\nb=1\n\n\nnew=2"); }

void NoDirectory() {}

void FileWithSecondLink() {
    ExistingFile();
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/second"), 0) << std::strerror(errno);
}

// Names the scenario in the test's name and its messages.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// By rename; a first save, making /etc/mevo; in place, since a rename would
// cut the second link off; no new file, as the text stays as it is.
const Scenario kScenarios[] = {
    {"ByRename", ExistingFile, {"mevo.conf"}},
    {"Unchanged", SettledFile, {"mevo.conf"}},
    {"FirstSave", NoDirectory, {"mevo.conf"}},
    {"InPlace", FileWithSecondLink, {"mevo.conf", "second"}},
};

struct FileState {
    bool exists = false;
    std::string text;
    mode_t mode = 0;
    nlink_t links = 0;
    std::map<std::string, std::string> attributes;

    bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
    FileState state;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return state;
    state.exists = true;
    state.text = ReadFile(path);
    state.mode = status.st_mode;
    state.links = status.st_nlink;
    state.attributes = Attributes(path);
    return state;
}

// The file as the sweep checks it, in full.
std::string Describe(const FileState& state) {
    if (!state.exists)
        return "missing";
    std::ostringstream shown;
    shown << '"' << OnOneLine(state.text, std::string::npos) << "\" mode 0" << std::oct << (state.mode & 07777)
          << std::dec << ", " << state.links << " link(s), "
          << (state.attributes.empty() ? "no attributes" : "attributes");
    for (const auto& [name, value] : state.attributes)
        shown << ' ' << name << '=' << value;
    return shown.str();
}

// One occurrence of a call, counted from the start of the process per name,
// as strace's when= counts it.
struct Occurrence {
    std::string call;
    int number = 0;
};

// The calls of a save in a full strace log of it: those after mevo's first
// write to standard output, the announcements. Nothing when there was no
// such write.
std::optional<std::vector<Occurrence>> CallsOfTheSave(const std::string& log) {
    std::map<std::string, int> made;
    bool saving = false;
    std::vector<Occurrence> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::size_t open = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_");
        if (open == 0 || open == std::string::npos || line[open] != '(')
            continue;
        std::string call = line.substr(0, open);
        int number = ++made[call];
        // A sanitized build maps memory of its own, more or less of it from
        // one run to the next, so that the n-th mapping of one run may be
        // the sanitizer's in the next: mapping faults are injected into the
        // plain build only. Its plain writes probe memory through a pipe of
        // its own (mevo writes with writev and pwritev).
        bool sanitizers = kSanitized && (call == "mmap" || call == "write");
        if (saving && kFailedCalls.contains(call) && !sanitizers)
            calls.push_back({call, number});
        if ((call == "write" || call == "writev") && line.compare(open, 3, "(1,") == 0)
            saving = true;
    }
    if (!saving)
        return std::nullopt;
    return calls;
}

// mevo run by strace, which logs to log and takes the further options.
RunResult RunUnderStrace(const std::string& log, const std::vector<std::string>& options) {
    // LeakSanitizer cannot work under a tracer and would fail every run of a
    // sanitized mevo at its end.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string sanitizerOptions = "ASAN_OPTIONS="s + (inherited ? inherited + ":"s : "") + "detect_leaks=0";
    RunOptions traced;
    traced.wrapper = {"strace", "-o", log, "-E", sanitizerOptions};
    traced.wrapper.insert(traced.wrapper.end(), options.begin(), options.end());
    traced.timeout = std::chrono::seconds(20);
    return RunMevo(kSave, traced);
}

// mevo with the given occurrence of a call failed with error, an errno's
// name. strace injects only into the calls it traces.
RunResult RunWithFault(const std::string& log, const Occurrence& occurrence, const std::string& error) {
    return RunUnderStrace(
        log, {"-e", "trace=" + occurrence.call, "-e",
              "inject=" + occurrence.call + ":error=" + error + ":when=" + std::to_string(occurrence.number)});
}

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');)
        if (!directory.empty() && ::access(directory.append("/").append(program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// What a save must end with: the text before, the text after a fault-free
// save, and that save's output.
struct Ends {
    FileState old;
    FileState saved;
    std::string out;
};

// What is wrong with how a run ended; nothing when it kept every promise:
// those of every save, the output of the fault-free one, and the message of
// the step that failed.
std::vector<std::string> Problems(const RunResult& run, const Scenario& scenario, const Ends& ends) {
    std::vector<std::string> problems =
        OutOfOrder(run, {Describe(ends.old), Describe(ends.saved), scenario.names}, Describe(StateOf(kConf)));
    if (run.timedOut || run.signal != 0)
        return problems;
    if (run.status == 0 && run.out != ends.out)
        problems.push_back("output \"" + OnOneLine(run.out) + "\"");
    if (run.status == 1 || run.status == 3) {
        const std::string& prefix = run.status == 1 ? kReadFailed : kSaveFailed;
        if (!LastLine(run.out).starts_with(prefix))
            problems.push_back("no message starting \"" + prefix + "\"");
    }
    return problems;
}

class SyscallFailures : public EndToEnd, public testing::WithParamInterface<Scenario> {
protected:
    // A fresh /etc, as the scenario starts; false when it cannot be made.
    bool Prepare() {
        sandbox::ResetEtc();
        GetParam().prepare();
        return !HasFatalFailure() && !IsSkipped();
    }
};

TEST_P(SyscallFailures, LeaveTheOldOrTheNewText) {
    if (sandbox::HasRunner())
        SANDBOX_SKIP("under a runner strace would fail the runner's system calls, not mevo's");
    if (!OnPath("strace"))
        SANDBOX_SKIP("needs strace");
    const Scenario& scenario = GetParam();
    TempDir logs;
    const std::string log = logs / "strace.log";

    if (!Prepare())
        return;
    Ends ends;
    ends.old = StateOf(kConf);
    RunResult reference = RunUnderStrace(log, {});
    if (reference.status != 0 && reference.err.starts_with("strace"))
        SANDBOX_SKIP("strace cannot trace here: " + reference.err);
    ExpectRun(reference, kAnnouncements, 0);
    ends.saved = StateOf(kConf);
    ends.out = reference.out;
    if (ends.old.exists) {
        EXPECT_EQ(ends.saved.mode, ends.old.mode);
        EXPECT_EQ(ends.saved.attributes, ends.old.attributes);
        EXPECT_EQ(ends.saved.links, ends.old.links);
    }
    EXPECT_EQ(Leftovers(scenario.names), std::vector<std::string>{});
    auto calls = CallsOfTheSave(ReadFile(log));
    ASSERT_TRUE(calls) << "no write of the announcements to standard output in the log:\n" << ReadFile(log);

    std::vector<std::string> failures;
    int runs = 0;
    for (const Occurrence& occurrence : *calls) {
        for (const std::string& error : ErrorsFor(occurrence.call)) {
            if (!Prepare())
                return;
            RunResult run = RunWithFault(log, occurrence, error);
            ++runs;
            std::vector<std::string> problems = Problems(run, scenario, ends);
            if (ReadFile(log).find("(INJECTED)") == std::string::npos)
                problems.push_back("the fault was never injected");
            if (problems.empty())
                continue;
            std::string failure =
                occurrence.call + " #" + std::to_string(occurrence.number) + " " + error + ": " + HowItEnded(run);
            for (const std::string& problem : problems)
                failure += "; " + problem;
            failures.push_back(failure);
        }
    }
    std::cout << scenario.name << ": " << calls->size() << " calls of the save, " << runs << " runs with a fault, "
              << failures.size() << " failed\n";
    std::string list;
    for (const std::string& failure : failures)
        list += "  " + failure + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " runs broke a promise:\n" << list;
}

INSTANTIATE_TEST_SUITE_P(Saves, SyscallFailures, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
