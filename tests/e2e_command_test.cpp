// What the command does with its arguments: the usage text, showing the
// file, a first run, merging into a file, and the status of a run that
// cannot read or save.
#include <algorithm>
#include <tuple>

#include "e2e.h"

namespace e2e {
namespace {

// Runs the program with chosen arguments and compares its output, its exit status and what it
// leaves under /etc with what is expected, from the usage text to failed saves. The tests with a
// table of starting states reset /etc for each row, prepare the state and then run. Where nothing
// may change, a snapshot is taken between preparation and run, since an earlier one would count
// the prepared files as changes. Saves are checked both by what they print and by the bytes they
// leave, because the two differ: each printed setting ends in a line feed, while the saved text
// gains none at its end.
TEST_F(Command, UsageForAnythingButConfig) {
    // No argument at all and one empty argument are separate rows. Near misses such as Config and
    // --version=1 show that the match is exact, case included.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{},
                                                      {"Config"},
                                                      {"CONFIG", "a=1"},
                                                      {"show"},
                                                      {""},
                                                      {"-v"},
                                                      {"--Version"},
                                                      {"version"},
                                                      {"--version=1"}}) {
        ExpectRun(RunMevo(arguments), kUsage, 0);
    }
    // CONFIG taken for config would have saved a=1 and left this directory behind.
    EXPECT_FALSE(fs::exists("/etc/mevo"));
}

// The version is the project's (CMakeLists.txt), whatever follows it.
TEST_F(Command, SaysItsVersion) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--version"}, {"--version", "a=1"}})
        ExpectRun(RunMevo(arguments), "mevo " MEVO_VERSION "\n", 0);
    EXPECT_FALSE(fs::exists("/etc/mevo"));
}

TEST_F(Command, ShowsTheFileOrWhyNotAndChangesNothing) {
    // A byte order mark, mixed line ends, spaces around = and no final line feed: trimming or
    // rewriting on the way out would show. The character after \xBF must not be a hex digit, or
    // the escape would swallow it.
    const std::string bytes = "\xEF\xBB\xBF# c\r\na=1\n\nb = 2";
    struct Case {
        std::string description;
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        std::string shown;
        int status = 0;
    };
    // In the row of complaints, the lone space is trimmed to nothing, so its message ends right
    // after the colon. With no valid setting left, the run falls back to showing the file.
    const std::vector<Case> cases = {
        {"bytes as they are, with one more line feed", [&] { WriteConf(bytes); }, {"config"}, bytes + "\n"},
        {"a file that ends in a line feed", [] { WriteConf("a=1\n"); }, {"config"}, "a=1\n\n"},
        {"no valid setting at all: after the complaints",
         [] { WriteConf("a=1\n"); },
         {"config", "a", "=b", " "},
         "len kv not equal 2: a\nkey is empty: =b\nlen kv not equal 2: \na=1\n\n"},
        {"no file: nothing to show is no failure",
         [] {},
         {"config"},
         "open /etc/mevo/mevo.conf: no such file or directory\n"},
        {"a directory at its name: a failure, told from a file holding that line",
         [] {
             ::mkdir("/etc/mevo", 0755);
             ::mkdir(kConf.c_str(), 0755);
         },
         {"config"},
         "read /etc/mevo/mevo.conf: is a directory\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        sandbox::ResetEtc();
        c.prepare();
        auto before = Tree();
        ExpectRun(RunMevo(c.arguments), c.shown, c.status);
        // The lock file is not excused here, so showing must not make even that.
        EXPECT_EQ(Tree(), before) << "showing creates and changes nothing";
    }
}

// The directory gets 0777 and the file 0666, each reduced by the umask: a
// configuration file is not executable.
TEST_F(Command, FirstRunCreatesDirectoryAndFile) {
    ExpectRun(RunMevo({"config", "type=v2board", "server_type=v2ray"}), "type=v2board\nserver_type=v2ray\n", 0);
    // New settings follow the old text after two line feeds, and here the old text is empty.
    EXPECT_EQ(ReadFile(kConf), "\n\ntype=v2board\nserver_type=v2ray");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));

    for (auto [umask, directoryMode, fileMode] : {std::tuple{022u, 0755u, 0644u}, {077u, 0700u, 0600u}}) {
        // std::to_string would print 022 as decimal 18; 18 / 8 and 18 % 8 give back the digits 2
        // and 2.
        SCOPED_TRACE("umask 0" + std::to_string(umask / 8) + std::to_string(umask % 8));
        sandbox::ResetEtc();
        RunOptions options;
        options.umask = umask;
        ExpectRun(RunMevo({"config", "a=1"}, options), "a=1\n", 0);
        EXPECT_EQ(Status("/etc/mevo").st_mode & 07777, directoryMode);
        EXPECT_EQ(Status(kConf).st_mode & 07777, fileMode);
    }
}

TEST_F(Command, MergesIntoAnExistingFile) {
    WriteConf("  # servers  \r\nkey = value\r\nfoo\r\na=1\r\n#a=0\r\n\r\na = 5\r\nkey3=value=3");
    // Of the two values for a, the later one wins but keeps the first one's place in the report.
    // Both a lines of the file become a=3, while the commented #a=0 stays.
    RunResult result = RunMevo({"config", " a = 2 ", "bad", "new=x", "a=3", "=y"});
    ExpectRun(result, "len kv not equal 2: bad\nkey is empty: =y\na=3\nnew=x\nkv invalid: foo\n", 0);
    EXPECT_EQ(ReadFile(kConf), "# servers\nkey=value\nfoo\na=3\n#a=0\n\na=3\nkey3=value=3\n\nnew=x");
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

// A large file where changed lines (CR LF line ends are trimmed) alternate
// with long unchanged ones: the new text goes out in many writes, of pieces
// of the old text and copies of the changed lines, and every line comes out,
// in order.
TEST_F(Command, RewritesEveryLineOfALargeFile) {
    std::string text = "  # head\n", expected = "# head\n";
    for (int i = 0; i < 50000; ++i) {
        std::string key = "k";
        key.append(std::to_string(i));
        if (i % 2 == 0) {
            std::string line = key + "=" + std::string(300, 'x');
            text.append(line).append("\n");
            expected.append(line).append("\n");
        } else {
            // The length grows from 0 to 49, so k1 to k999 have empty values. These are still
            // valid settings: the run below reports no invalid line.
            std::string value(static_cast<std::size_t>(i / 1000), 'v');
            text.append(key).append("=").append(value).append("\r\n");
            expected.append(key).append("=").append(i == 7 ? "new" : value).append("\n");
        }
    }
    WriteConf(text);
    ExpectRun(RunMevo({"config", "k7=new"}), "k7=new\n", 0);
    std::string saved = ReadFile(kConf);
    EXPECT_EQ(saved.size(), expected.size());
    // Given both ends, std::mismatch stops at the shorter text, so a truncated file is not read
    // past its end.
    auto [differs, _] = std::mismatch(saved.begin(), saved.end(), expected.begin(), expected.end());
    // EXPECT_EQ would print both texts, each over 7 million bytes, on a failure.
    EXPECT_TRUE(saved == expected) << "first difference at byte " << differs - saved.begin();
}

// Status 1: the file could not be read; status 3: it could not be saved.
// Either way nothing changes, but for the lock file of a run that could
// make one.
TEST_F(Command, FailedRunsEndWithTheirStatusAndChangeNothing) {
    struct Case {
        std::string description;
        std::function<void()> prepare;
        uid_t user;
        std::string out;
        int status;
        bool makesLockFile;
    };
    // Settings are printed before the file is read, so every row starts with a=1. Mode 0600 stops
    // nobody at reading, status 1; mode 0644 lets the read pass and fails the save, status 3.
    const std::vector<Case> cases = {
        {"a directory at the file's name",
         [] {
             ::mkdir("/etc/mevo", 0755);
             ::mkdir(kConf.c_str(), 0755);
         },
         0, "a=1\n读取配置文件失败: read /etc/mevo/mevo.conf: is a directory\n", 1, true},
        {"a file only root may read", [] { WriteConf("secret=1", 0600); }, kNobody,
         "a=1\n读取配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 1, false},
        {"no directory, and no right to make one", [] {}, kNobody,
         "a=1\n保存配置文件失败: 创建文件夹 /etc/mevo/ 失败: mkdir /etc/mevo/: permission denied\n", 3, false},
        {"no file, and no right to make one", [] { ::mkdir("/etc/mevo", 0755); }, kNobody,
         "a=1\n保存配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 3, false},
        {"a file only root may write", [] { WriteConf("a=0", 0644); }, kNobody,
         "a=1\n保存配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 3, false},
        {"a file in the way of the directory", [] { WriteFile("/etc/mevo", ""); }, 0,
         "a=1\n保存配置文件失败: 创建文件夹 /etc/mevo/ 失败: mkdir /etc/mevo/: not a directory\n", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        sandbox::ResetEtc();
        c.prepare();
        auto before = Tree();
        RunOptions options;
        options.user = c.user;
        ExpectRun(RunMevo({"config", "a=1"}, options), c.out, c.status);
        auto after = Tree();
        // The erase both counts the lock file, 1 or 0, and removes it, so it must come before the
        // comparison with the earlier snapshot.
        EXPECT_EQ(after.erase(kLockFile), c.makesLockFile ? 1u : 0u);
        EXPECT_EQ(after, before);
    }
}

}  // namespace
}  // namespace e2e
