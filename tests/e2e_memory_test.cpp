// Lack of memory fails a run like any other failure. A limit on the address
// space: showing needs no memory for the file, and a save that cannot get
// what it needs says so. And every allocation of a run may fail, and the run
// still ends in order: a preloaded allocator (failing_allocator.c) fails the
// N-th allocation, for every N a clean run makes, and each run must end with
// a status and a message, leaving the old text or the new one and nothing
// beside it.
#include "e2e.h"
#include "save_ending.h"

#include <csignal>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <optional>
#include <sstream>
#include <sys/mount.h>

// AddressSanitizer owns malloc, reserves terabytes of address space, ends
// the process on a failed allocation and makes every stack frame several
// times larger: neither a limit nor a preloaded allocator can be tried
// under it.
#ifndef MEVO_SANITIZED
namespace e2e {
namespace {

const std::string kCountFile = "/tmp/mevo-e2e/allocations";
constexpr std::chrono::seconds kRunTimeout{20};

struct Scenario {
    std::string name;
    std::vector<std::string> arguments;
    std::optional<std::string> oldText;  // none: there is no /etc/mevo
    std::vector<std::string> links;      // further names of the file in /etc/mevo
    bool shows = false;                  // the run only shows the file
};

// What a clean run did, and how many allocations it made; the texts of the
// file's names before it and after it.
struct CleanRun {
    std::string out;
    std::optional<std::string> text;
    unsigned long allocations = 0;
    std::string oldTexts;
    std::string texts;
};

const std::string kOld = "# c\na=0\nbad line\n";

// Lines like those bench/compare.py times: settings, with a comment every
// 100 lines and a blank line every 250.
std::string GeneratedSettings(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        if (i % 100 == 0)
            text += "# section " + std::to_string(i) + "\n";
        if (i % 250 == 0)
            text += "\n";
        text += "k" + std::to_string(i) + "=value-" + std::to_string(i) + "-abcdefghijklmnop\n";
    }
    return text;
}

// "config" and the settings k0=v0 to k<count - 1>=v<count - 1>.
std::vector<std::string> ManyArguments(std::size_t count) {
    std::vector<std::string> arguments = {"config"};
    for (std::size_t i = 0; i < count; ++i)
        arguments.push_back(Setting(i));
    return arguments;
}

// Lines too long to be copied, each ended by CR LF, which the save makes a
// line feed: each line and each new line feed is a piece of its own.
std::string LongLinesEndedByCrLf(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "k" + std::to_string(i) + "=" + std::string(300, 'v') + "\r\n";
    return text;
}

// The last rows make the buffers grow as they fill: the announcements past
// the output's first size and the text past the copies' (there was no file
// to take their size from); the pieces past the first slots.
const std::vector<Scenario> kScenarios = {
    {"save by rename", {"config", "a=1", "b=2"}, kOld, {}},
    {"first save", {"config", "a=1", "b=2"}, std::nullopt, {}},
    {"save in place", {"config", "a=1", "b=2"}, kOld, {"second"}},
    {"save of settings the file holds", {"config", "a=1", "b=2"}, "# c\na=1\nbad line\n\n\nb=2", {}},
    {"showing", {"config"}, kOld, {}, true},
    {"invalid arguments", {"config", "a=1", "bad", "=x", "#k=1"}, kOld, {}},
    {"first save of many settings", ManyArguments(60), std::nullopt, {}},
    {"save that ends many long lines anew", {"config", "a=1"}, LongLinesEndedByCrLf(20), {}},
};

void Prepare(const Scenario& scenario) {
    sandbox::ResetEtc();
    if (!scenario.oldText)
        return;
    WriteConf(*scenario.oldText);
    for (const std::string& link : scenario.links)
        ASSERT_EQ(::link(kConf.c_str(), ("/etc/mevo/" + link).c_str()), 0) << std::strerror(errno);
}

std::optional<std::string> TextOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return ReadFile(path);
}

RunResult RunPreloaded(const Scenario& scenario, std::vector<std::string> environment) {
    RunOptions options;
    options.timeout = kRunTimeout;
    environment.push_back("LD_PRELOAD=" + sandbox::CarriedPath(MEVO_FAILING_ALLOCATOR));
    options.environment = std::move(environment);
    return RunMevo(scenario.arguments, options);
}

// The texts of the file's names, as the sweep checks them.
std::string TextsOf(const Scenario& scenario) {
    std::string texts;
    std::vector<std::string> names = {kConf};
    for (const std::string& link : scenario.links)
        names.push_back("/etc/mevo/" + link);
    for (const std::string& name : names) {
        std::optional<std::string> text = TextOf(name);
        texts += name + (text ? " \"" + *text + "\"\n" : " (no file)\n");
    }
    return texts;
}

// Everything that is wrong with a run that failed allocation number N:
// what every save promises, and a message that says what was missing.
// Showing ends with status 0 also when the file cannot be shown: then with
// its message.
std::vector<std::string> Problems(const Scenario& scenario, const CleanRun& clean, const RunResult& run) {
    std::set<std::string> names(scenario.links.begin(), scenario.links.end());
    names.insert("mevo.conf");
    std::vector<std::string> problems = OutOfOrder(run, {clean.oldTexts, clean.texts, names}, TextsOf(scenario));
    if (run.timedOut || run.signal != 0)
        return problems;
    if (scenario.shows && run.status == 3)
        problems.push_back("exit 3, showing");
    bool shownWithMessage = scenario.shows && run.out.ends_with("cannot allocate memory\n");
    if (run.status == 0 && run.out != clean.out && !shownWithMessage)
        problems.push_back("exit 0, but the output is \"" + OnOneLine(run.out) + "\", not \"" + OnOneLine(clean.out) +
                           "\"");
    if ((run.status == 1 || run.status == 3) && !run.out.ends_with("cannot allocate memory\n"))
        problems.push_back("exit " + std::to_string(run.status) + ", but the output's last line is \"" +
                           OnOneLine(LastLine(run.out)) + "\"");
    return problems;
}

// Whether the run ended otherwise than the clean one: the failed
// allocation was seen.
bool Differs(const CleanRun& clean, const RunResult& run) {
    return run.timedOut || run.signal != 0 || run.status != 0 || run.out != clean.out || TextOf(kConf) != clean.text;
}

class AllocationFailures : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (sandbox::HasRunner())
            GTEST_FAIL() << "the allocator is preloaded into the binary itself; under a runner ("
                         << "an emulator) it would count the runner's allocations";
        if (::access(sandbox::CarriedPath(MEVO_FAILING_ALLOCATOR).c_str(), R_OK) != 0)
            GTEST_FAIL() << "cannot read the allocator carried from " << MEVO_FAILING_ALLOCATOR << ": "
                         << std::strerror(errno);
    }
};

TEST_F(AllocationFailures, NoFailedAllocationEndsARunOutOfOrder) {
    std::vector<std::string> failures;
    std::size_t runs = 0;
    bool seen = false;
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        ASSERT_NO_FATAL_FAILURE(Prepare(scenario));
        ::unlink(kCountFile.c_str());
        std::string oldTexts = TextsOf(scenario);
        RunResult cleanRun = RunPreloaded(scenario, {"MEVO_ALLOCATION_COUNT=" + kCountFile});
        ASSERT_FALSE(cleanRun.timedOut);
        ASSERT_EQ(cleanRun.signal, 0);
        ASSERT_EQ(cleanRun.status, 0) << cleanRun.out;
        ASSERT_EQ(cleanRun.err, "");
        std::optional<std::string> count = TextOf(kCountFile);
        ASSERT_TRUE(count) << "the failing allocator reported no count: the binary did not load it (a static "
                              "binary ignores LD_PRELOAD)";
        CleanRun clean{cleanRun.out, TextOf(kConf), std::stoul(*count), oldTexts, TextsOf(scenario)};
        if (scenario.shows) {
            ASSERT_EQ(clean.text, scenario.oldText);
        }
        std::cout << scenario.name << ": " << clean.allocations << " allocations\n";

        for (unsigned long failing = 1; failing <= clean.allocations; ++failing) {
            ASSERT_NO_FATAL_FAILURE(Prepare(scenario));
            RunResult run = RunPreloaded(scenario, {"MEVO_FAIL_ALLOCATION=" + std::to_string(failing)});
            ++runs;
            seen = seen || Differs(clean, run);
            std::vector<std::string> problems = Problems(scenario, clean, run);
            if (problems.empty())
                continue;
            std::string failure = scenario.name + ", allocation " + std::to_string(failing) + ": " + problems[0];
            for (std::size_t next = 1; next < problems.size(); ++next)
                failure += "; " + problems[next];
            failures.push_back(failure);
        }
    }
    EXPECT_TRUE(seen) << "no failed allocation changed how any run ended: the allocator does not reach mevo's";
    std::ostringstream report;
    for (const std::string& failure : failures)
        report << "  " << failure << "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " runs ended out of order:\n" << report.str();
    std::cout << runs << " runs, each failing one allocation\n";
}

TEST_F(Memory, LackOfMemoryFailsLikeAnyOtherFailure) {
    RunOptions limited;
    // Showing needs no memory for the file.
    std::string big(256 << 20, 'x');
    for (std::size_t at = 0; at < big.size(); at += 100)
        big[at] = '\n';
    WriteConf(big);
    limited.addressSpaceLimit = 128 << 20;
    RunResult shown = RunMevo({"config"}, limited);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_TRUE(shown.out.size() == big.size() + 1 && shown.out == big + "\n") << shown.out.size() << " bytes shown";
    big.clear();
    big.shrink_to_fit();

    // A line longer than the memory a save may use.
    limited.addressSpaceLimit = 48 << 20;
    std::string longLine = "a=0\nlong=" + std::string(64 << 20, 'v');
    WriteConf(longLine);
    ExpectRun(RunMevo({"config", "a=1"}, limited),
              "a=1\n读取配置文件失败: read /etc/mevo/mevo.conf: cannot allocate memory\n", 1);
    EXPECT_TRUE(ReadFile(kConf) == longLine);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));

    // In place, the whole new text is held before it is written.
    std::string lines;
    while (lines.size() < (40 << 20))
        lines.append("key=value-abcdefghijklmnopqrstuvwxyz\n");
    WriteConf(lines);
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/link"), 0);
    ExpectRun(RunMevo({"config", "a=1"}, limited),
              "a=1\n保存配置文件失败: write /etc/mevo/mevo.conf: cannot allocate memory\n", 3);
    EXPECT_TRUE(ReadFile(kConf) == lines);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "link", "mevo.conf"}));
}

// A memory control group (cgroup), a child of the one this process is in,
// removed as it goes: cgroup v2's where its memory controller is enabled
// for children there, else cgroup v1's.
class MemoryGroup {
public:
    // The group with its memory limited to limit bytes, swap included; none,
    // with the reason in why, where neither kind can be had.
    static std::optional<MemoryGroup> Make(std::uint64_t limit, std::string& why) {
        std::string name = "mevo-e2e-" + std::to_string(::getpid());
        std::string parent = GroupDirectory("");
        bool v2 = !parent.empty() && Words(ReadFile(parent + "/cgroup.subtree_control"), ' ').count("memory") > 0;
        if (!v2)
            parent = GroupDirectory("memory");
        // A chroot or container with no cgroup file system mounted still has
        // the kernel's: it is mounted in this test's own mount namespace.
        if ((parent.empty() || ::access(parent.c_str(), F_OK) != 0) && MountMemoryHierarchy())
            parent = GroupDirectory("memory");
        if (parent.empty()) {
            why = "no memory control group: neither cgroup v2 with the memory controller for children nor cgroup "
                  "v1's memory controller is mounted";
            return std::nullopt;
        }
        MemoryGroup group(parent + "/" + name, v2);
        if (::mkdir(group.path_.c_str(), 0755) != 0) {
            why = "cannot make the control group " + group.path_ + ": " + std::strerror(errno);
            group.path_.clear();
            return std::nullopt;
        }
        std::string bytes = std::to_string(limit);
        const char* memory = v2 ? "memory.max" : "memory.limit_in_bytes";
        const char* swap = v2 ? "memory.swap.max" : "memory.memsw.limit_in_bytes";
        if (!Write(group.path_ + "/" + memory, bytes, why))
            return std::nullopt;
        // Without swap accounting there is no such file, and swap is not
        // limited apart.
        if (::access((group.path_ + "/" + swap).c_str(), F_OK) == 0 &&
            !Write(group.path_ + "/" + swap, v2 ? "0" : bytes, why))
            return std::nullopt;
        return group;
    }

    MemoryGroup(MemoryGroup&& other) noexcept : path_(std::exchange(other.path_, "")), v2_(other.v2_) {}
    MemoryGroup(const MemoryGroup&) = delete;
    ~MemoryGroup() {
        if (!path_.empty())
            ::rmdir(path_.c_str());
    }

    const std::string& path() const { return path_; }
    // The most the group ever held, in MiB.
    double PeakMiB() const {
        std::string bytes = ReadFile(path_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes"));
        return std::strtod(bytes.c_str(), nullptr) / (1 << 20);
    }

private:
    MemoryGroup(std::string path, bool v2) : path_(std::move(path)), v2_(v2) {}

    static std::set<std::string> Words(const std::string& text, char separator) {
        std::set<std::string> words;
        std::istringstream in(text);
        for (std::string word; std::getline(in, word, separator);)
            words.insert(word.substr(0, word.find('\n')));
        return words;
    }

    // The directory of this process's group in the cgroup v1 hierarchy of
    // controller, or in cgroup v2's where controller is empty; empty where
    // there is none.
    static std::string GroupDirectory(const std::string& controller) {
        std::string root, mountPoint;
        std::ifstream mounts("/proc/self/mountinfo");
        // The last mount of it is the one seen.
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::vector<std::string> field(std::istream_iterator<std::string>(fields), {});
            auto separator = std::find(field.begin(), field.end(), "-");
            if (field.size() < 5 || field.end() - separator < 4)
                continue;
            bool matches = controller.empty()
                               ? separator[1] == "cgroup2"
                               : separator[1] == "cgroup" && Words(separator[3], ',').count(controller) > 0;
            if (matches) {
                root = field[3];
                mountPoint = field[4];
            }
        }
        std::ifstream groups("/proc/self/cgroup");
        for (std::string line; !mountPoint.empty() && std::getline(groups, line);) {
            std::size_t first = line.find(':'), second = line.find(':', first + 1);
            std::string listed = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
            bool matches = controller.empty() ? line.starts_with("0::") : Words(listed, ',').count(controller) > 0;
            if (matches && path.starts_with(root))
                return mountPoint + (root == "/" ? path : path.substr(root.size()));
        }
        return "";
    }

    // The cgroup v1 memory hierarchy, mounted where this namespace's private
    // /tmp holds it; false where the kernel has none to give.
    static bool MountMemoryHierarchy() {
        const char* where = "/tmp/mevo-e2e/cgroup-memory";
        ::mkdir(where, 0755);
        return ::mount("cgroup", where, "cgroup", 0, "memory") == 0;
    }

    static bool Write(const std::string& path, const std::string& value, std::string& why) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        bool written = fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        if (!written)
            why = "cannot write " + value + " to " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return written;
    }

    std::string path_;
    bool v2_;
};

// A file, what a save of big=new leaves in it and what the save prints.
struct Shape {
    std::string name;
    std::string text;
    std::size_t size;  // of the file: a hole, read as zeros, past the text
    std::string savedText;
    std::string out;
};

// A file without the key: the save appends it after an empty line.
Shape Appended(std::string name, std::string text, const std::string& invalidLines = "") {
    std::string savedText = text + "\n\nbig=new";
    std::size_t size = text.size();
    return {std::move(name), std::move(text), size, std::move(savedText), "big=new\n" + invalidLines};
}

// Every shape that docs/performance.md measures, up to 64 MiB, saved with
// the setting the measure sets.
const std::vector<std::function<Shape()>> kShapes = {
    [] { return Appended("20 lines", GeneratedSettings(20)); },
    [] { return Appended("1,000,000 lines", GeneratedSettings(1'000'000)); },
    [] {
        std::string text = std::string("big=").append(32 << 20, 'v').append("\n");
        return Shape{"one 32 MiB line", text, text.size(), "big=new\n", "big=new\n"};
    },
    [] {
        std::string line(32 << 20, 'x');
        return Appended("one invalid 32 MiB line", line + "\n", "kv invalid: " + line + "\n");
    },
    [] {
        std::string text, invalidLines;
        for (int i = 0; i < 100'000; ++i) {
            std::string line = "invalid line " + std::to_string(i);
            text += line + "\n";
            invalidLines += "kv invalid: " + line + "\n";
        }
        return Appended("100,000 invalid lines", text, invalidLines);
    },
    [] {
        std::string text, savedText;
        for (int i = 0; i < 1'000'000; ++i) {
            std::string number = std::to_string(i);
            std::string line = std::string("k").append(number).append("=value-").append(number);
            text += line + "\r\n";
            savedText += line + "\n";
        }
        std::size_t size = text.size();
        return Shape{"1,000,000 lines, CR LF", std::move(text), size, savedText + "\n\nbig=new", "big=new\n"};
    },
    [] {
        std::string text, invalidLines;
        for (std::size_t i = 0; i < (32 << 20); ++i) {
            text += "x\n";
            invalidLines += "kv invalid: x\n";
        }
        return Appended("64 MiB of invalid `x` lines", text, invalidLines);
    },
    [] {
        std::string hole((64 << 20) - 4, '\0');
        return Shape{"64 MiB, a line, then a hole", "a=1\n", 64 << 20, "a=1\n" + hole + "\n\nbig=new",
                     "big=new\nkv invalid: " + hole + "\n"};
    },
};

// Under a control group's limit (systemd's MemoryMax=, a container's) the
// kernel fails no allocation: it kills the run that needs more (status
// 137, no message, the temporary file left), and what the run writes into
// a file in memory counts too. Every shape saves within 1.5 x (file +
// 4 MiB).
TEST_F(Memory, EveryShapeSavesWithinAControlGroupLimit) {
    for (const auto& make : kShapes) {
        Shape shape = make();
        SCOPED_TRACE(shape.name);
        std::size_t size = shape.size;
        sandbox::ResetEtc();
        WriteConf(shape.text);
        ASSERT_EQ(::truncate(kConf.c_str(), static_cast<off_t>(size)), 0) << std::strerror(errno);
        std::uint64_t limit = (size + (4 << 20)) * 3 / 2;
        std::string why;
        std::optional<MemoryGroup> group = MemoryGroup::Make(limit, why);
        if (!group)
            SANDBOX_SKIP(why);
        RunOptions limited;
        limited.controlGroup = group->path();
        RunResult run = RunMevo({"config", "big=new"}, limited);
        std::cout << std::fixed << std::setprecision(1) << shape.name << ": " << static_cast<double>(size) / (1 << 20)
                  << " MiB, the group's peak " << group->PeakMiB() << " MiB of "
                  << static_cast<double>(limit) / (1 << 20) << " MiB allowed\n";
        EXPECT_EQ(run.signal, 0) << "killed by " << strsignal(run.signal);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == shape.out)
            << run.out.size() << " bytes of output, not " << shape.out.size() << ": \"" << OnOneLine(run.out) << "\"";
        std::string saved = ReadFile(kConf);
        EXPECT_TRUE(saved == shape.savedText) << saved.size() << " bytes saved, not " << shape.savedText.size();
    }
}

// As `ulimit -s 64`: a stack no larger than a buffer a run might put on it.
// Every kind of run works, or fails with its message; none dies of SIGSEGV.
TEST_F(Memory, ASmallStackIsNoCrash) {
    RunOptions smallStack;
    smallStack.stackLimit = 64 << 10;
    ExpectRun(RunMevo({"config", "a=1"}, smallStack), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "\n\na=1");
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/link"), 0);
    ExpectRun(RunMevo({"config", "a=2", "bad"}, smallStack), "len kv not equal 2: bad\na=2\n", 0);
    EXPECT_EQ(ReadFile(kConf), "\n\na=2");
    RunResult shown = RunMevo({"config"}, smallStack);
    EXPECT_EQ(shown.signal, 0) << strsignal(shown.signal);
    EXPECT_EQ(shown.status, 0);
}

}  // namespace
}  // namespace e2e
#endif
