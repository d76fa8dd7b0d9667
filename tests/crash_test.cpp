// What a power cut during a save can leave on disk. Each save runs on a real
// file system (ext4, XFS, btrfs) mounted at /etc from a loop device whose
// writes and flushes are recorded. From the record, the disk is rebuilt as a
// power cut at each point could leave it: after a flush, everything written
// before it is there; of the writes since, any subset may be. Each such
// state is mounted, so that the file system replays its journal, and the
// configuration file must then hold the old text or the new one, whole.
// Once the run has returned 0, only the new text will do.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "block_recorder.h"
#include "e2e.h"

namespace {

namespace fs = std::filesystem;
using recorder::Record;

struct FileSystem {
    std::string name;
    std::string mkfs;     // run with the image's path appended
    std::string options;  // for mounting a rebuilt state
};
void PrintTo(const FileSystem& fileSystem, std::ostream* out) { *out << fileSystem.name; }

// mkfs.xfs refuses file systems under 300 MiB unless it runs under the
// file-system test suite, which sets these three; the kernel mounts them.
const FileSystem kFileSystems[] = {
    {"ext4", "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0", ""},
    {"xfs", "TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f", "nouuid"},
    {"btrfs", "mkfs.btrfs -q -f", ""},
};

// A save to rehearse: what /etc holds before, the run's arguments, and where
// (relative to the file system's root) its file is looked for afterwards.
struct SaveCase {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> arguments;
    std::string file;                   // the file that holds the text
    std::vector<std::string> alsoSame;  // other names of that file
    bool inPlace = false;               // the save rewrites the file itself
};
void PrintTo(const SaveCase& save, std::ostream* out) { *out << save.name; }

std::string ManyLines(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += "key" + std::to_string(i) + "=value number " + std::to_string(i) + " of a long file\n";
    return text;
}

const SaveCase kCases[] = {
    {"first-save", [] {}, {"config", "type=v2board", "server_type=v2ray"}, "mevo/mevo.conf", {}},
    {"small-update",
     [] {
         ::mkdir("/etc/mevo", 0755);
         WriteFile("/etc/mevo/mevo.conf", "# node\ntype=v2board\nserver_type=v2ray\n");
     },
     {"config", "type=sspanel"},
     "mevo/mevo.conf",
     {}},
    {"large-update",
     [] {
         ::mkdir("/etc/mevo", 0755);
         WriteFile("/etc/mevo/mevo.conf", ManyLines(80000));
     },
     {"config", "key0=changed", "added=1"},
     "mevo/mevo.conf",
     {}},
    {"symlink",
     [] {
         ::mkdir("/etc/mevo", 0755);
         ::mkdir("/etc/shared", 0755);
         WriteFile("/etc/shared/mevo.conf", "type=v2board\n");
         EXPECT_EQ(::symlink("../shared/mevo.conf", "/etc/mevo/mevo.conf"), 0);
     },
     {"config", "type=sspanel"},
     "shared/mevo.conf",
     {"mevo/mevo.conf"}},
    {"in-place",
     [] {
         ::mkdir("/etc/mevo", 0755);
         ::mkdir("/etc/backup", 0755);
         WriteFile("/etc/mevo/mevo.conf", ManyLines(2000));
         EXPECT_EQ(::link("/etc/mevo/mevo.conf", "/etc/backup/mevo.conf"), 0);
     },
     {"config", "key0=a much longer value than it had before"},
     "mevo/mevo.conf",
     {"backup/mevo.conf"},
     true},
};

// A state of the disk: the image after the writes up to a flush, and which
// of the writes in flight after that flush made it.
struct CrashState {
    std::size_t epoch;
    std::vector<std::size_t> landed;  // indices into the epoch's writes, ascending
};

// What a rebuilt state holds.
enum class Verdict { Old, New, Neither };

// Copies the allocated parts of one sparse image to another.
bool CopySparse(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    struct stat status {};
    ok = ok && ::fstat(in, &status) == 0 && ::ftruncate(out, status.st_size) == 0;
    std::vector<char> buffer(1 << 20);
    for (off_t data = 0; ok && (data = ::lseek(in, data, SEEK_DATA)) >= 0;) {
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (off_t at = data; ok && at < hole;) {
            ssize_t count =
                ::pread(in, buffer.data(), std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())), at);
            ok = count > 0 && ::pwrite(out, buffer.data(), count, at) == count;
            at += count;
        }
        data = hole;
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ok = ::close(out) == 0 && ok;
    return ok;
}

// A disk promises no more than that each block it was sent is written whole
// or not at all: one write of many blocks can land in part.
constexpr std::uint64_t kBlockSize = 4096;

struct BlockWrite {
    std::uint64_t offset;
    std::string_view data;
};

bool Apply(const std::string& image, const std::vector<BlockWrite>& writes) {
    int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    for (const BlockWrite& write : writes)
        ok = ok && ::pwrite(fd, write.data.data(), write.data.size(), static_cast<off_t>(write.offset)) ==
                       static_cast<ssize_t>(write.data.size());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The record of one save, cut into epochs at the flushes: epoch e holds the
// writes the disk had received after flush e and before the next one. The
// first epoch begins at the last flush before the run, the last one ends
// where the run returned.
struct Epochs {
    std::vector<BlockWrite> before;               // durable before the first epoch
    std::vector<std::vector<BlockWrite>> writes;  // in flight, per epoch
};

Epochs CutIntoEpochs(const std::vector<Record>& records) {
    Epochs epochs;
    std::vector<BlockWrite> pending;
    bool running = false;
    for (const Record& record : records) {
        if (record.kind == Record::Kind::Mark) {
            if (record.data == "end")
                break;
            running = running || record.data == "begin";
        } else if (record.kind == Record::Kind::Write) {
            std::string_view data = record.data;
            for (std::uint64_t at = record.offset; !data.empty();) {
                std::size_t size = std::min<std::uint64_t>(data.size(), kBlockSize - at % kBlockSize);
                pending.push_back({at, data.substr(0, size)});
                data.remove_prefix(size);
                at += size;
            }
        } else if (running) {
            epochs.writes.push_back(std::move(pending));
            pending.clear();
        } else {
            epochs.before.insert(epochs.before.end(), pending.begin(), pending.end());
            pending.clear();
        }
    }
    epochs.writes.push_back(std::move(pending));
    return epochs;
}

// Every prefix of each epoch's writes, and random subsets of them; every
// subset where there are few.
std::vector<CrashState> ChooseStates(const Epochs& epochs, std::mt19937_64& random) {
    constexpr std::size_t kRandomSubsets = 48;
    std::vector<CrashState> states;
    for (std::size_t epoch = 0; epoch < epochs.writes.size(); ++epoch) {
        std::size_t count = epochs.writes[epoch].size();
        bool last = epoch + 1 == epochs.writes.size();
        std::set<std::vector<std::size_t>> chosen;
        // The full set is the next epoch's starting point.
        for (std::size_t length = 0; length < count + (last ? 1 : 0); ++length) {
            std::vector<std::size_t> prefix(length);
            for (std::size_t i = 0; i < length; ++i)
                prefix[i] = i;
            chosen.insert(prefix);
        }
        if (count < 6) {
            for (std::size_t mask = 0; mask < (std::size_t{1} << count); ++mask) {
                std::vector<std::size_t> subset;
                for (std::size_t i = 0; i < count; ++i)
                    if (mask & (std::size_t{1} << i))
                        subset.push_back(i);
                if (subset.size() < count || last)
                    chosen.insert(subset);
            }
        } else {
            for (std::size_t i = 0; i < kRandomSubsets; ++i) {
                std::vector<std::size_t> subset;
                for (std::size_t j = 0; j < count; ++j)
                    if (random() & 1)
                        subset.push_back(j);
                chosen.insert(subset);
            }
        }
        for (const auto& landed : chosen)
            states.push_back({epoch, landed});
    }
    return states;
}

std::string Describe(const CrashState& state, std::size_t inFlight) {
    std::ostringstream text;
    text << "cut after flush " << state.epoch << " with " << state.landed.size() << " of the " << inFlight
         << " blocks in flight written";
    for (std::size_t i = 0; i < state.landed.size(); ++i)
        text << (i == 0 ? " (" : " ") << state.landed[i] << (i + 1 == state.landed.size() ? ")" : "");
    return text.str();
}

// Why the crash tests cannot run here, or "".
std::string MissingForCrashTests() {
    if (!sandbox::UnavailableReason().empty())
        return "needs root for loop devices and mounts: " + sandbox::UnavailableReason();
    for (std::string tool : {"mkfs.ext4", "mkfs.xfs", "mkfs.btrfs"}) {
        if (std::system(("command -v " + tool + " >/dev/null").c_str()) != 0)
            return "needs " + tool + " (e2fsprogs, xfsprogs, btrfs-progs)";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0)
        return "needs /dev/fuse and /dev/loop-control";
    return "";
}

class CrashStates : public testing::TestWithParam<std::tuple<FileSystem, SaveCase>> {
protected:
    void SetUp() override {
        if (std::string reason = MissingForCrashTests(); !reason.empty())
            SANDBOX_SKIP(reason);
    }

    TempDir work_;
};

// A name that a save gives its temporary file: .mevo.conf.mevo-XXXXXXXX.
bool IsLeftoverName(std::string_view name) {
    constexpr std::string_view prefix = ".mevo.conf.mevo-";
    return name.size() == prefix.size() + 8 && name.starts_with(prefix) &&
           std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// What a mounted state holds in the case's file: the old text, the new one,
// or neither; every other name beside its names must be the empty lock file
// or a leftover that the next save removes.
Verdict Inspect(const std::string& root, const SaveCase& save, const std::string& oldText, bool oldExists,
                const std::string& newText, std::string& why) {
    std::set<std::string> names{save.file};
    names.insert(save.alsoSame.begin(), save.alsoSame.end());
    for (const std::string& name : names) {
        fs::path directory = fs::path(root) / fs::path(name).parent_path();
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(directory, error)) {
            std::string entryName = entry.path().filename().string();
            if (entryName == fs::path(name).filename().string())
                continue;
            if (entryName == e2e::kLockName && entry.is_regular_file() && fs::file_size(entry.path()) == 0)
                continue;
            if (!IsLeftoverName(entryName) || !entry.is_regular_file()) {
                why = "unexpected " + entry.path().string();
                return Verdict::Neither;
            }
        }
    }
    std::string path = root + "/" + save.file;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        why = save.file + " is missing";
        return oldExists ? Verdict::Neither : Verdict::Old;
    }
    for (const std::string& other : save.alsoSame) {
        struct stat same {};
        if (::stat((fs::path(root) / other).c_str(), &same) != 0 || same.st_ino != status.st_ino) {
            why = other + " no longer leads to " + save.file;
            return Verdict::Neither;
        }
    }
    std::string text = ReadFile(path);
    if (text == newText)
        return Verdict::New;
    if (oldExists && text == oldText) {
        why = save.file + " holds the old text";
        return Verdict::Old;
    }
    why = save.file + " holds " + std::to_string(text.size()) + " bytes that are neither text (old " +
          std::to_string(oldText.size()) + ", new " + std::to_string(newText.size()) + ")";
    return Verdict::Neither;
}

TEST_P(CrashStates, EveryStateHoldsTheOldOrTheNewText) {
    const auto& [fileSystem, save] = GetParam();
    std::string image = work_ / "disk.img", base = work_ / "base.img", fuse = work_ / "fuse";
    std::string state = work_ / "state", stateImage = work_ / "state.img";
    ::mkdir(fuse.c_str(), 0755);
    ::mkdir(state.c_str(), 0755);
    WriteFile(image, "");
    ASSERT_EQ(::truncate(image.c_str(), 160 << 20), 0);
    ASSERT_EQ(std::system((fileSystem.mkfs + " " + image + " >/dev/null").c_str()), 0) << fileSystem.mkfs;
    ASSERT_TRUE(CopySparse(image, base));

    // The save, recorded.
    std::string oldText, newText;
    bool oldExists = false;
    std::vector<Record> records;
    {
        recorder::BlockRecorder recorder(image, fuse, work_ / "log");
        ASSERT_EQ(recorder.error(), "");
        {
            recorder::LoopDevice disk(recorder.disk());
            ASSERT_EQ(disk.error(), "");
            ASSERT_EQ(::mount(disk.path().c_str(), "/etc", fileSystem.name.c_str(), 0, nullptr), 0)
                << std::strerror(errno);
            save.prepare();
            std::string file = "/etc/" + save.file;
            oldExists = ::access(file.c_str(), F_OK) == 0;
            oldText = ReadFile(file);
            int root = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_EQ(::syncfs(root), 0);
            ::close(root);
            recorder.Mark("begin");
            sandbox::RunResult result = sandbox::RunMevo(save.arguments);
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            recorder.Mark("end");
            newText = ReadFile(file);
            ASSERT_EQ(::umount("/etc"), 0) << std::strerror(errno);
        }
        records = recorder.Stop();
    }
    ASSERT_NE(oldText, newText);

    Epochs epochs = CutIntoEpochs(records);
    std::uint64_t seed = std::random_device{}();
    if (const char* chosen = std::getenv("MEVO_CRASH_SEED"))
        seed = std::strtoull(chosen, nullptr, 10);
    std::mt19937_64 random(seed);
    std::vector<CrashState> states = ChooseStates(epochs, random);
    std::cout << "seed " << seed << " (MEVO_CRASH_SEED=" << seed << " chooses the same states)\n";

    std::string durable = work_ / "durable.img";
    ASSERT_TRUE(CopySparse(base, durable));
    ASSERT_TRUE(Apply(durable, epochs.before));
    std::size_t durableEpoch = 0;
    std::size_t counts[3] = {};
    for (const CrashState& crash : states) {
        for (; durableEpoch < crash.epoch; ++durableEpoch)
            ASSERT_TRUE(Apply(durable, epochs.writes[durableEpoch]));
        const auto& inFlight = epochs.writes[crash.epoch];
        std::vector<BlockWrite> landed;
        for (std::size_t i : crash.landed)
            landed.push_back(inFlight[i]);
        ASSERT_TRUE(CopySparse(durable, stateImage));
        ASSERT_TRUE(Apply(stateImage, landed));

        std::string description = Describe(crash, inFlight.size());
        recorder::LoopDevice disk(stateImage);
        ASSERT_EQ(disk.error(), "");
        if (::mount(disk.path().c_str(), state.c_str(), fileSystem.name.c_str(), 0, fileSystem.options.c_str()) != 0) {
            ADD_FAILURE() << description << ": does not mount: " << std::strerror(errno);
            continue;
        }
        std::string why;
        Verdict verdict = Inspect(state, save, oldText, oldExists, newText, why);
        ::umount(state.c_str());
        ++counts[static_cast<int>(verdict)];

        bool returned = crash.epoch + 1 == epochs.writes.size();
        if (returned && verdict != Verdict::New)
            ADD_FAILURE() << description << ": after the run returned 0 the file must hold the new text: " << why;
        else if (verdict == Verdict::Neither && !save.inPlace)
            ADD_FAILURE() << description << ": " << why;
    }

    std::cout << fileSystem.name << " " << save.name << ": " << states.size() << " crash states (old text " << counts[0]
              << ", new text " << counts[1] << ", neither " << counts[2] << "; " << epochs.writes.size() - 1
              << " flushes)\n";
}

std::string CaseName(const testing::TestParamInfo<std::tuple<FileSystem, SaveCase>>& info) {
    std::string name = std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(crash, CrashStates,
                         testing::Combine(testing::ValuesIn(kFileSystems), testing::ValuesIn(kCases)), CaseName);

}  // namespace
