// Saves on a disk that fails: a look-up of the file that fails once, a block
// of the file that cannot be read. The directory of the file is a FUSE file
// system that passes everything through to a backing directory, where the
// test puts the files and looks at them, so that its own look-ups neither
// count as faults nor leave anything cached in the kernel.
#include "e2e.h"

#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>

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
    // A line, a hole of a megabyte less the line, and a line; the text.
    std::string WriteBackingConfWithHole() {
        WriteBackingConf("k=old\n", 0644);
        int fd = ::open(Conf().c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::pwrite(fd, "q=1\n", 4, 1 << 20), 4);
        ::close(fd);
        EXPECT_LT(Status(Conf()).st_blocks * 512, Status(Conf()).st_size) << "the file has no hole";
        return ReadFile(Conf());
    }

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
    int k;  // the look-up of mevo.conf that fails, from the first
    int errnum;
    const char* name;    // of errnum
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

INSTANTIATE_TEST_SUITE_P(EachErrnoAtEachLookUp, FailedLookup, testing::ValuesIn([] {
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
    int lock = ::open(kLockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock >= 0) {
        EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is still held: " << std::strerror(errno);
        ::close(lock);
    }

    RunResult shown = RunMevo({"config"}, bounded);
    EXPECT_FALSE(shown.timedOut);
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err, "") << "nothing goes to standard error";
    EXPECT_EQ(LastLine(shown.out), "read /etc/mevo/mevo.conf: input/output error");
}

struct Stall {
    const char* name;
    std::function<void(faulty::FaultyFs&, const std::string& conf)> arm;
    std::vector<std::string> arguments;
    std::string stdoutFile;  // on the failing disk, when not empty
    std::string out;
    int status;
    bool saved;  // the file holds the new text, not the old one
};

// A disk that takes nothing (a FUSE file with direct_io whose write returns
// 0) ends the save with a message, the lock let go and the file as it was;
// in place the old text goes back over what was written. A disk that is
// slow but takes something now and then is written to the end.
TEST_F(FaultyDisk, AWriteThatMakesNoProgressEndsTheSave) {
    const std::string old = Settings(64 * 1024);
    const std::string stuck = "setting0=changed\n保存配置文件失败: write /etc/mevo/mevo.conf: no progress\n";
    const std::vector<Stall> stalls = {
        {"by rename, stuck at its first byte",
         [](faulty::FaultyFs& disk, const std::string&) { disk.StallWrites(0); },
         {"config", "setting0=changed"},
         "",
         stuck,
         3,
         false},
        {"in place, stuck past the first changed byte",
         [](faulty::FaultyFs& disk, const std::string& conf) {
             ASSERT_EQ(::link(conf.c_str(), (fs::path(conf).parent_path() / "link").c_str()), 0);
             disk.StallWrites(4096);
         },
         {"config", "setting0=changed"},
         "",
         stuck,
         3,
         false},
        {"by rename, slow but moving",
         [](faulty::FaultyFs& disk, const std::string&) { disk.SlowWrites(); },
         {"config", "setting0=changed"},
         "",
         "setting0=changed\n",
         0,
         true},
        {"showing into a file that takes nothing",
         [](faulty::FaultyFs& disk, const std::string&) { disk.StallWrites(0); },
         {"config"},
         "/etc/mevo/shown",
         "",
         1,
         false},
    };
    for (const Stall& stall : stalls) {
        SCOPED_TRACE(stall.name);
        for (const std::string& name : Entries(backing_.path()))
            ::unlink((backing_.path() / name).c_str());
        WriteBackingConf(old, 0644);
        stall.arm(*disk_, Conf());
        RunOptions options;
        options.timeout = std::chrono::seconds(20);
        if (!stall.stdoutFile.empty()) {
            options.stdoutFile = stall.stdoutFile;
            options.stdoutFlags = O_WRONLY | O_CREAT | O_TRUNC;
        }
        ExpectRun(RunMevo(stall.arguments, options), stall.out, stall.status);
        std::string now = ReadFile(Conf());
        if (stall.saved) {
            EXPECT_TRUE(now.starts_with("setting0=changed\nsetting1=")) << "the new text";
        } else {
            EXPECT_TRUE(now == old) << "the file is not the old text byte for byte";
        }
        int lock = ::open((backing_.path() / kLockName).c_str(), O_RDONLY | O_CLOEXEC);
        if (lock >= 0) {
            EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
            ::close(lock);
        }
        std::set<std::string> left = Entries(backing_.path());
        left.erase("link");
        left.erase("shown");
        left.erase(kLockName);
        EXPECT_EQ(left, std::set<std::string>{"mevo.conf"});
        disk_->StallWrites(1L << 40);
    }
}

// The moment a run is about to write text (not to reserve room) to its
// temporary file beside the configuration: the old text has been parsed by
// then, and the long runs of it are written from where it was read.
bool WritingTextToTheNewFile(const sandbox::SyscallEntry& call) {
    return WritesData(call) &&
           sandbox::DescriptorPath(call.pid, call.arguments[0]).starts_with("/etc/mevo/.mevo.conf.mevo-");
}

// The file's text as a save of k=new makes it from text, whose every line
// is a setting already trimmed and ends in a line feed.
std::string SavedWithNewK(std::string text) {
    text.replace(text.find("k=old"), 5, "k=new");
    return text;
}

// Another version of the file takes the place of the old one's bytes while
// a save has read it, at the same length, and its size and modification
// time say nothing changed. The save must write one of the two texts with
// the update, or fail as a read and leave the other version; never offsets
// found in one version filled with bytes of the other. The long line is
// written from where the text was read, as a run of unchanged lines is;
// a long one makes the text long enough to be mapped where it may be, a
// short one leaves it small enough to be read.
TEST_F(Atomic, ASaveNeverWritesASpliceOfTwoTexts) {
    struct Splice {
        const char* name;
        bool onFuse;
        std::size_t lineLength;
        bool failsAsRead;  // with status 1, leaving the other version; else the save's text is written
    };
    const std::vector<Splice> splices = {
        // As `touch -r`, `rsync -c --inplace -t` or a restore that keeps the
        // times do: only the change time tells.
        {"a mapped text rewritten in place at the same length, its times put back", false, 64 * 1024, true},
        {"a text read whole rewritten in place at the same length, its times put back", false, 300, true},
        // As a network file system serves another client's change: the
        // file is read once, so that the save has the version it read.
        {"a FUSE file that serves other bytes when read again", true, 64 * 1024, false},
    };
    for (const Splice& splice : splices) {
        SCOPED_TRACE(splice.name);
        const std::string longLine = "p=" + std::string(splice.lineLength, 'a') + "\n";
        const std::string old = "k=old\n" + longLine;
        const std::string other = longLine + "k=old\n";
        sandbox::ResetEtc();
        ASSERT_EQ(::mkdir("/etc/mevo", 0755), 0);
        TempDir backing;
        std::optional<faulty::FaultyFs> disk;
        std::string file = kConf;
        if (splice.onFuse) {
            ASSERT_EQ(::chmod(backing.path().c_str(), 0755), 0);
            file = backing.path() / "mevo.conf";
            WriteFile(file, old);
            WriteFile(backing.path() / "other", other);
            disk.emplace(backing.path().string(), "/etc/mevo");
            if (!disk->error().empty())
                SANDBOX_SKIP("a file system that serves other bytes: " + disk->error());
        } else {
            WriteConf(old);
        }
        auto replaceTheBytes = [&](pid_t) {
            if (splice.onFuse) {
                ASSERT_TRUE(disk->ServeOtherBytes(file, backing.path() / "other"));
                // An open drops what the kernel holds of the file, as a
                // server's notice of a change does.
                int reopened = ::open(kConf.c_str(), O_RDONLY | O_CLOEXEC);
                EXPECT_GE(reopened, 0) << std::strerror(errno);
                ::close(reopened);
                return;
            }
            struct stat before = Status(kConf);
            int fd = ::open(kConf.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::futimens(fd, times), 0);
            ::close(fd);
        };
        const std::string changed =
            "k=new\n读取配置文件失败: read /etc/mevo/mevo.conf: changed by another program during the save\n";
        ExpectRun(RunActingAt({"config", "k=new"}, WritingTextToTheNewFile, replaceTheBytes),
                  splice.failsAsRead ? changed : "k=new\n", splice.failsAsRead ? 1 : 0);
        EXPECT_EQ(ReadFile(file), splice.failsAsRead ? other : SavedWithNewK(old));
        EXPECT_EQ(Entries(splice.onFuse ? backing.path().string() : "/etc/mevo"),
                  splice.onFuse ? (std::set<std::string>{kLockName, "mevo.conf", "other"}) : kMevoOwnNames);
    }
}

// A file with holes is read by its runs of data, found with lseek, which a
// FUSE server answers itself. One whose answers are no layout a file can
// have (a hole where it has just found data, a failure once it answered
// for the first run) must neither hold the save in a loop of looks, with
// the lock held, nor leave the read to begin where the looks moved the
// file's offset: the save writes the whole file with the update.
TEST_F(FaultyDisk, AServerThatAnswersNoLayoutOfAFileHasTheFileReadWhole) {
    using enum faulty::FaultyFs::HoleAnswers;
    for (auto answers : {HoleAtData, FailingAfterTheFirstRun}) {
        SCOPED_TRACE(answers == HoleAtData ? "a hole where data was found" : "failing after the first run");
        const std::string old = WriteBackingConfWithHole();
        ASSERT_FALSE(HasFatalFailure());
        disk_->AnswerHoleLooks(answers);

        RunOptions bounded;
        bounded.timeout = std::chrono::seconds(30);
        ExpectRun(RunMevo({"config", "k=new"}, bounded), "k=new\n", 0);
        disk_->AnswerHoleLooks(Honest);
        EXPECT_TRUE(ReadFile(Conf()) == SavedWithNewK(old)) << "the file's text with the update";
        ExpectNothingLeft();
    }
}

// A file with holes is laid out by its size, its runs of data read into
// it. A server whose read ends (reads nothing) before a run's end, though
// the size stays, must fail the save as a file that changed, its text left:
// never save the run's place as zeros, the lines there lost.
TEST_F(FaultyDisk, AReadThatEndsBeforeTheSizeOfAFileWithHolesFailsTheSave) {
    const std::string old = WriteBackingConfWithHole();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(disk_->EndReadsAt(Conf(), 1 << 20));

    ExpectRun(RunMevo({"config", "k=new"}),
              "k=new\n读取配置文件失败: read /etc/mevo/mevo.conf: changed by another program during the save\n", 1);
    EXPECT_TRUE(ReadFile(Conf()) == old) << "the file as it was";
    ExpectNothingLeft();
}

// A text too short to be mapped is read, and a read takes at least two
// calls: the one that gets the text and the one that finds its end.
// Another program that writes a longer version of the file in between (as
// `cat other > mevo.conf` does) would have the save take the old text's
// bytes up to its length and the other version's after it, a text that no
// one wrote; its size and times tell the save that the file changed, as
// they do for a mapped text. Just under the size that is mapped and far
// under it.
TEST_F(Atomic, ASaveNeverWritesASpliceOfTwoTextsReadInSeveralCalls) {
    for (std::size_t size : {std::size_t{16 * 1024 - 1}, std::size_t{6}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        sandbox::ResetEtc();
        const std::string old = "k=old\n" + (size > 6 ? "p=" + std::string(size - 9, 'a') + "\n" : "");
        ASSERT_EQ(old.size(), size);
        const std::string other = std::string(size, '#') + "\nq=other version\n";
        WriteConf(old);
        int reads = 0;
        auto secondReadOfTheFile = [&](const sandbox::SyscallEntry& call) {
            return call.number == SYS_read && sandbox::DescriptorPath(call.pid, call.arguments[0]) == kConf &&
                   ++reads == 2;
        };
        ExpectRun(RunActingAt({"config", "k=new"}, secondReadOfTheFile, [&](pid_t) { WriteFile(kConf, other); }),
                  "k=new\n读取配置文件失败: read /etc/mevo/mevo.conf: changed by another program during the save\n", 1);
        std::string now = ReadFile(kConf);
        EXPECT_TRUE(now == other) << "the other program's text, not: " << now.substr(0, 80);
        EXPECT_EQ(Entries("/etc/mevo"), kMevoOwnNames);
    }
}

// Makes the mmap that the stopped process pid is about to make fail as the
// kernel fails one for which there is no room: its length is made larger
// than any address space.
#ifndef PTRACE_SET_SYSCALL_INFO
#define PTRACE_SET_SYSCALL_INFO 0x4212
#endif
bool FailMappingAtEntry(pid_t pid) {
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY)
        return false;
    info.entry.args[1] = std::uint64_t{1} << 62;
    return ::ptrace(static_cast<__ptrace_request>(PTRACE_SET_SYSCALL_INFO), pid, sizeof info, &info) == 0;
}

// Every text is read in two calls at least (one with holes by its data,
// a call a run), whatever way the save puts the
// new one in place and wherever the file is: in place (a second hard link),
// by rename on a file system that is not mapped (overlayfs, as a
// container's /etc is), a file with holes, and a file that could have been
// mapped when the mapping fails. Another program that writes a longer
// version of the file between the calls must fail the save as a read, its
// version kept, before a byte of the new text is written.
TEST_F(Atomic, EveryReadOfTheFileIsCheckedForAnotherVersion) {
    struct Shape {
        const char* name;
        std::function<void(const std::string& text)> make;
        std::string text;
        bool failMapping;
        std::set<std::string> names;  // in /etc/mevo after the run
    };
    auto lines = [](std::size_t count) {
        std::string text = "k=old\n";
        for (std::size_t i = 1; i < count; ++i)
            text.append(Setting(i)).append("\n");
        return text;
    };
    const std::string large = "k=old\n" + ManySettings(19800 - 6);
    ASSERT_GE(large.size(), std::size_t{16 * 1024}) << "long enough to be mapped where it may be";
    auto withSecondLink = [](const std::string& text) {
        WriteConf(text);
        ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/second"), 0) << std::strerror(errno);
    };
    // As in a container's image: the other program's write copies it up.
    auto onOverlay = [](const std::string& text) {
        for (const char* directory :
             {"/etc/layers", "/etc/layers/lower", "/etc/layers/upper", "/etc/layers/work", "/etc/mevo"})
            ASSERT_EQ(::mkdir(directory, 0755), 0) << directory << ": " << std::strerror(errno);
        WriteFile("/etc/layers/lower/mevo.conf", text);
        if (::mount("overlay", "/etc/mevo", "overlay", 0,
                    "lowerdir=/etc/layers/lower,upperdir=/etc/layers/upper,workdir=/etc/layers/work") != 0)
            SANDBOX_SKIP("an overlay file system: "s + std::strerror(errno));
    };
    // A megabyte of zeros that take no room between the first line and the rest.
    auto withHole = [](const std::string& text) {
        WriteConf(text.substr(0, 6));
        int fd = ::open(kConf.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string rest = text.substr(6);
        EXPECT_EQ(::pwrite(fd, rest.data(), rest.size(), 1 << 20), static_cast<ssize_t>(rest.size()));
        ::close(fd);
        struct stat status = Status(kConf);
        EXPECT_LT(status.st_blocks * 512, status.st_size) << "the file has no hole";
    };
    const std::set<std::string> own = {"mevo.conf", kLockName};
    const std::vector<Shape> shapes = {
        {"in place: 200 lines with a second hard link",
         withSecondLink,
         lines(200),
         false,
         {"mevo.conf", kLockName, "second"}},
        {"by rename on overlayfs: 19,800 bytes from the lower layer", onOverlay, large, false, own},
        {"a file with holes", withHole, lines(200), false, own},
        {"a mapping that fails: 19,800 bytes on tmpfs", [](const std::string& text) { WriteConf(text); }, large, true,
         own},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        sandbox::ResetEtc();
        shape.make(shape.text);
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string old = ReadFile(kConf);
        const std::string other = std::string(old.size(), '#') + "\nq=other version\n";
        int reads = 0;
        bool mappingFailed = false;
        auto secondReadOfTheFile = [&](const sandbox::SyscallEntry& call) {
            bool ofTheFile =
                sandbox::DescriptorPath(call.pid, call.arguments[call.number == SYS_mmap ? 4 : 0]) == kConf;
            if (shape.failMapping && call.number == SYS_mmap && (call.arguments[3] & MAP_ANONYMOUS) == 0 && ofTheFile)
                mappingFailed = FailMappingAtEntry(call.pid);
            bool reading = call.number == SYS_read || call.number == SYS_pread64;
            return reading && ofTheFile && ++reads == 2;
        };
        ExpectRun(RunActingAt({"config", "k=new"}, secondReadOfTheFile, [&](pid_t) { WriteFile(kConf, other); }),
                  "k=new\n读取配置文件失败: read /etc/mevo/mevo.conf: changed by another program during the save\n", 1);
        EXPECT_EQ(mappingFailed, shape.failMapping) << "the mapping of the file was failed";
        std::string now = ReadFile(kConf);
        EXPECT_TRUE(now == other) << "the other program's text, not: " << now.substr(0, 80);
        EXPECT_EQ(Entries("/etc/mevo"), shape.names);
    }
}

}  // namespace
}  // namespace e2e
