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
#include <optional>
#include <sstream>

// AddressSanitizer owns malloc, reserves terabytes of address space and ends
// the process on a failed allocation: neither a limit nor a preloaded
// allocator can be tried under it.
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

const std::vector<Scenario> kScenarios = {
    {"save by rename", {"config", "a=1", "b=2"}, kOld, {}},
    {"first save", {"config", "a=1", "b=2"}, std::nullopt, {}},
    {"save in place", {"config", "a=1", "b=2"}, kOld, {"second"}},
    {"save of settings the file holds", {"config", "a=1", "b=2"}, "# c\na=1\nbad line\n\n\nb=2", {}},
    {"showing", {"config"}, kOld, {}, true},
    {"invalid arguments", {"config", "a=1", "bad", "=x", "#k=1"}, kOld, {}},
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

}  // namespace
}  // namespace e2e
#endif

namespace e2e {
namespace {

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
