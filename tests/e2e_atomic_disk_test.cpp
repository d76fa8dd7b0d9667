// Saves on a disk that fails: a look-up of the file that fails once, a block
// of the file that cannot be read. The directory of the file is a FUSE file
// system that passes everything through to a backing directory, where the
// test puts the files and looks at them, so that its own look-ups neither
// count as faults nor leave anything cached in the kernel.
#include "e2e.h"

#include <optional>
#include <sys/file.h>

#include "faulty_fs.h"

namespace e2e {
namespace {

const std::set<std::string> kMevoOwnNames = {"mevo.conf", kLockName};

class FaultyDisk : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(::chmod(backing_.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir("/etc/mevo", 0755), 0);
        disk_.emplace(backing_.path().string(), "/etc/mevo");
        if (!disk_->error().empty())
            SANDBOX_SKIP("a file system that fails on demand: " + disk_->error());
    }

    // The configuration file as the backing directory holds it, root's.
    std::string Conf() const { return backing_ / "mevo.conf"; }
    void WriteBackingConf(const std::string& text, mode_t mode) {
        WriteFile(Conf(), text);
        ASSERT_EQ(::chmod(Conf().c_str(), mode), 0);
    }
    mode_t ConfMode() const { return Status(Conf()).st_mode & 07777; }

    // Only the file and its lock file are in the directory: no temporary file.
    void ExpectNothingLeft() const {
        std::set<std::string> names = Entries(backing_.path());
        EXPECT_TRUE(names.contains("mevo.conf"));
        for (const std::string& name : names)
            EXPECT_TRUE(kMevoOwnNames.contains(name)) << "left in /etc/mevo: " << name;
    }

    TempDir backing_;
    std::optional<faulty::FaultyFs> disk_;
};

// The last line of text, without its line feed; text must end with one.
std::string LastLine(const std::string& text) {
    EXPECT_TRUE(text.ends_with('\n')) << text;
    std::string_view body(text.data(), text.empty() ? 0 : text.size() - 1);
    std::size_t start = body.rfind('\n');
    return std::string(body.substr(start == std::string_view::npos ? 0 : start + 1));
}

struct LookupFault {
    int k;             // the look-up of mevo.conf that fails, from the first
    int errnum;
    const char* name;  // of errnum
    const char* reason;  // errnum as mevo prints it
};
void PrintTo(const LookupFault& fault, std::ostream* out) { *out << fault.name << " at look-up " << fault.k; }

class FailedLookup : public FaultyDisk, public testing::WithParamInterface<LookupFault> {};

const std::string kOld = "node_id=7\napi_key=secret\n";

// Only a missing file may be taken for a missing file: a look-up that fails
// once never makes the save replace the file, and a look-up that was merely
// interrupted is made again.
TEST_P(FailedLookup, NeverReplacesTheFileWithoutItsSettings) {
    const LookupFault& fault = GetParam();
    WriteBackingConf(kOld, 0600);
    disk_->FailLookup("mevo.conf", fault.k, fault.errnum);

    RunResult result = RunMevo({"config", "api_host=h"});
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.err, "") << "nothing goes to standard error";
    if (fault.k == 1 && fault.errnum != EINTR) {
        EXPECT_EQ(result.out, "api_host=h\n读取配置文件失败: open /etc/mevo/mevo.conf: "s + fault.reason + "\n");
        EXPECT_EQ(result.status, 1);
    }
    if (fault.errnum == EINTR) {
        EXPECT_EQ(result.status, 0) << result.out;
    }
    if (result.status == 0) {
        EXPECT_EQ(result.out, "api_host=h\n");
        // The old text ends in a line feed: two empty lines come before the new setting.
        EXPECT_EQ(ReadFile(Conf()), kOld + "\n\napi_host=h");
    } else {
        EXPECT_TRUE(result.status == 1 || result.status == 3) << result.status;
        std::string prefix = result.status == 1 ? "读取配置文件失败: " : "保存配置文件失败: ";
        EXPECT_TRUE(LastLine(result.out).starts_with(prefix)) << result.out;
        EXPECT_EQ(ReadFile(Conf()), kOld);
    }
    EXPECT_EQ(ConfMode(), 0600);
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(EachErrnoAtEachLookUp, FailedLookup,
                         testing::ValuesIn([] {
                             std::vector<LookupFault> faults;
                             for (int k = 1; k <= 4; ++k) {
                                 faults.push_back({k, EIO, "EIO", "input/output error"});
                                 faults.push_back({k, ENOMEM, "ENOMEM", "cannot allocate memory"});
                                 faults.push_back({k, EINTR, "EINTR", "interrupted system call"});
                             }
                             return faults;
                         }()),
                         [](const testing::TestParamInfo<LookupFault>& info) {
                             return std::string(info.param.name) + "_at_" + std::to_string(info.param.k);
                         });

// About size bytes of valid settings.
std::string Settings(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text.append("setting").append(std::to_string(i)).append("=value-abcdefghijklmnopqrstuvwxyz\n");
    return text;
}

// A block that cannot be read ends the run at once, with a message, and
// leaves neither a temporary file nor the lock held.
TEST_F(FaultyDisk, AnUnreadableBlockEndsTheRunWithAMessage) {
    std::string old = Settings(64 * 1024);
    WriteBackingConf(old, 0644);
    ASSERT_TRUE(disk_->FailReads(Conf(), 8192, 12288, EIO));

    RunOptions bounded;
    bounded.timeout = std::chrono::seconds(30);
    ExpectRun(RunMevo({"config", "a=1"}, bounded),
              "a=1\n读取配置文件失败: read /etc/mevo/mevo.conf: input/output error\n", 1);
    EXPECT_EQ(ReadFile(Conf()), old);
    EXPECT_EQ(ConfMode(), 0644);
    ExpectNothingLeft();
    int lock = ::open("/etc/mevo/.mevo.conf.lock", O_RDONLY | O_CLOEXEC);
    if (lock >= 0) {
        EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is still held: " << std::strerror(errno);
        ::close(lock);
    }

    RunResult shown = RunMevo({"config"}, bounded);
    EXPECT_FALSE(shown.timedOut);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "") << "nothing goes to standard error";
    EXPECT_EQ(LastLine(shown.out), "read /etc/mevo/mevo.conf: input/output error");
}

}  // namespace
}  // namespace e2e
