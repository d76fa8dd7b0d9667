/*
 * Runs the program as a user would, through RunMevo, and compares its output and exit status with
 * fixed text before looking at what is on disk. A test usually prepares kConf with WriteConf, runs
 * one command and reads the file back with ReadFile, Entries or Status. Several tests count on
 * /etc/mevo being absent when they start. Later runs inside a test build on the file left by
 * earlier ones, so the order of the steps matters.
 */
#include <algorithm>

#include "e2e.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, UsageForAnythingButConfig) {
    // The command name is compared with case, and an empty argument is tried apart from having no
    // argument.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"Config"}, {"CONFIG", "a=1"}, {"show"}, {""}}) {
        ExpectRun(RunMevo(arguments), kUsage, 0);
    }
    EXPECT_FALSE(fs::exists("/etc/mevo"));
}

TEST_F(EndToEnd, ShowsTheFileWithOneMoreLineFeed) {
    // A byte order mark, CR LF ends and spaces around the equals sign must come out untouched:
    // showing normalizes nothing.
    std::string bytes = "\xEF\xBB\xBF# c\r\na=1\n\nb = 2";
    WriteConf(bytes);
    ExpectRun(RunMevo({"config"}), bytes + "\n", 0);
    WriteConf("a=1\n");
    ExpectRun(RunMevo({"config"}), "a=1\n\n", 0);
    // No valid setting at all also shows the file, after the complaints.
    ExpectRun(RunMevo({"config", "a", "=b", " "}), "len kv not equal 2: a\nkey is empty: =b\nlen kv not equal 2: \na=1\n\n", 0);
}

TEST_F(EndToEnd, ShowingWhatIsNotAFileExplainsAndExitsZero) {
    ExpectRun(RunMevo({"config"}), "open /etc/mevo/mevo.conf: no such file or directory\n", 0);
    EXPECT_FALSE(fs::exists("/etc/mevo")) << "showing creates nothing";

    ::mkdir("/etc/mevo", 0755);
    ::mkdir(kConf.c_str(), 0755);
    // A directory can be opened for reading, so the failure comes from the read and the message
    // names that step.
    ExpectRun(RunMevo({"config"}), "read /etc/mevo/mevo.conf: is a directory\n", 0);
}

TEST_F(EndToEnd, FirstRunCreatesDirectoryAndFile) {
    ExpectRun(RunMevo({"config", "type=v2board", "server_type=v2ray"}), "type=v2board\nserver_type=v2ray\n", 0);
    // A missing file counts as one empty line. That line gets its line feed, then each new setting
    // is preceded by another, hence two at the start.
    EXPECT_EQ(ReadFile(kConf), "\n\ntype=v2board\nserver_type=v2ray");
    EXPECT_EQ(Status("/etc/mevo").st_mode & 07777, 0755u);
    EXPECT_EQ(Status(kConf).st_mode & 07777, 0755u) << "0777 reduced by the umask";
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});

    RunOptions strict;
    // 0777 without the bits of 077 leaves 0700.
    strict.umask = 077;
    ::unlink(kConf.c_str());
    ::rmdir("/etc/mevo");
    ExpectRun(RunMevo({"config", "a=1"}, strict), "a=1\n", 0);
    EXPECT_EQ(Status(kConf).st_mode & 07777, 0700u);
}

TEST_F(EndToEnd, MergesIntoAnExistingFile) {
    // Both live a lines must change while the commented one stays. key3=value=3 splits at its
    // first equals sign, and foo, which has none, is reported but kept.
    WriteConf("  # servers  \r\nkey = value\r\nfoo\r\na=1\r\n#a=0\r\n\r\na = 5\r\nkey3=value=3");
    // The key a is given twice: the last value, 3, wins, and it is printed once, ahead of new.
    RunResult result = RunMevo({"config", " a = 2 ", "bad", "new=x", "a=3", "=y"});
    ExpectRun(result,
              "len kv not equal 2: bad\nkey is empty: =y\na=3\nnew=x\nkv invalid: foo\n", 0);
    EXPECT_EQ(ReadFile(kConf), "# servers\nkey=value\nfoo\na=3\n#a=0\n\na=3\nkey3=value=3\n\nnew=x");
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});
}

// A large file where changed lines (CR LF line ends are trimmed) alternate
// with long unchanged ones: the new text goes out in many writes, of pieces
// of the old text and copies of the changed lines, and every line comes out,
// in order.
TEST_F(EndToEnd, RewritesEveryLineOfALargeFile) {
    std::string text = "  # head\n", expected = "# head\n";
    for (int i = 0; i < 50000; ++i) {
        std::string key = "k";
        key.append(std::to_string(i));
        // Even lines stay as they are; odd ones lose their CR. For i below 1000 the odd value is
        // empty, so k7= becomes k7=new.
        if (i % 2 == 0) {
            std::string line = key + "=" + std::string(300, 'x');
            text.append(line).append("\n");
            expected.append(line).append("\n");
        } else {
            std::string value(static_cast<std::size_t>(i / 1000), 'v');
            text.append(key).append("=").append(value).append("\r\n");
            expected.append(key).append("=").append(i == 7 ? "new" : value).append("\n");
        }
    }
    WriteConf(text);
    ExpectRun(RunMevo({"config", "k7=new"}), "k7=new\n", 0);
    std::string saved = ReadFile(kConf);
    // The text ends in a line feed, so an empty last line follows it and gets a line feed of its
    // own.
    expected += "\n";
    EXPECT_EQ(saved.size(), expected.size());
    auto [differs, _] = std::mismatch(saved.begin(), saved.end(), expected.begin(), expected.end());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text; the offset is
    // enough to find the spot.
    EXPECT_TRUE(saved == expected) << "first difference at byte " << differs - saved.begin();
}

TEST_F(EndToEnd, RefusesLineFeedsInsideASetting) {
    WriteConf("a=1");
    // The refused setting is dropped with its line feed shown escaped, and d=4 is still saved.
    ExpectRun(RunMevo({"config", "b=1\nc=2", "d=4"}), "kv contains line feed: b=1\\nc=2\nd=4\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n\nd=4");
    // With no valid setting left, the run falls back to showing the file.
    ExpectRun(RunMevo({"config", "x\ny=1"}), "kv contains line feed: x\\ny=1\na=1\n\nd=4\n", 0);
}

TEST_F(EndToEnd, UnreadableFileEndsWithStatusOne) {
    ::mkdir("/etc/mevo", 0755);
    ::mkdir(kConf.c_str(), 0755);
    // The settings are echoed before the file is read, so they appear even when the run then
    // fails.
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n读取配置文件失败: read /etc/mevo/mevo.conf: is a directory\n", 1);

    ::rmdir(kConf.c_str());
    WriteConf("secret=1", 0600);
    RunOptions nobody;
    // Root passes permission checks whatever the mode, so a denial needs another user.
    nobody.user = kNobody;
    ExpectRun(RunMevo({"config", "a=1"}, nobody), "a=1\n读取配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 1);
    EXPECT_EQ(ReadFile(kConf), "secret=1");
}

TEST_F(EndToEnd, FailedSavesEndWithStatusThreeAndChangeNothing) {
    RunOptions nobody;
    nobody.user = kNobody;
    ExpectRun(RunMevo({"config", "a=1"}, nobody),
              "a=1\n保存配置文件失败: 创建文件夹 /etc/mevo/ 失败: mkdir /etc/mevo/: permission denied\n", 3);
    EXPECT_FALSE(fs::exists("/etc/mevo"));

    ::mkdir("/etc/mevo", 0755);
    // The missing file is no read error; creating it in a directory closed to this user is what
    // fails.
    ExpectRun(RunMevo({"config", "a=1"}, nobody), "a=1\n保存配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 3);
    EXPECT_TRUE(Entries("/etc/mevo").empty());

    // Mode 0644 lets the read succeed, so the failure belongs to the save and gives 3 instead of
    // 1.
    WriteConf("a=0", 0644);
    ExpectRun(RunMevo({"config", "a=1"}, nobody), "a=1\n保存配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 3);
    EXPECT_EQ(ReadFile(kConf), "a=0");

    // Something in the way of the directory.
    ::unlink(kConf.c_str());
    ::rmdir("/etc/mevo");
    WriteFile("/etc/mevo", "");
    ExpectRun(RunMevo({"config", "a=1"}),
              "a=1\n保存配置文件失败: 创建文件夹 /etc/mevo/ 失败: mkdir /etc/mevo/: not a directory\n", 3);
}

TEST_F(EndToEnd, KeepsModeOwnerAndSymbolicLink) {
    // A file that replaces the old one would start with the saver's owner and default mode, so
    // both have to be carried over.
    WriteConf("a=0", 0640, 1234);
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n");
    struct stat status = Status(kConf);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 1234u);

    ::mkdir("/etc/real", 0755);
    WriteFile("/etc/real/mevo.conf", "b=0");
    ::unlink(kConf.c_str());
    // The target is relative to the link's directory, so it leads to /etc/real/mevo.conf. The save
    // has to replace that file and leave the link.
    ASSERT_EQ(::symlink("../real/mevo.conf", kConf.c_str()), 0);
    ExpectRun(RunMevo({"config", "b=1"}), "b=1\n", 0);
    EXPECT_TRUE(S_ISLNK(Status(kConf).st_mode));
    EXPECT_EQ(ReadFile("/etc/real/mevo.conf"), "b=1\n");
    EXPECT_EQ(Entries("/etc/real"), std::set<std::string>{"mevo.conf"});
    EXPECT_EQ(Entries("/etc/mevo"), std::set<std::string>{"mevo.conf"});
}

TEST_F(EndToEnd, SavesWhateverHappensToStandardOutput) {
    WriteConf("a=0");
    RunOptions closed;
    // With descriptor 1 free, the next file opened could receive that number, and messages would
    // then be written into it.
    closed.closeStdout = true;
    ExpectRun(RunMevo({"config", "a=1", "bad"}, closed), "", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n") << "no message may land in the file";

    RunOptions readerGone;
    readerGone.readerGoneStdout = true;
    ExpectRun(RunMevo({"config", "a=2"}, readerGone), "", 0);
    // The previous save left a=1 and a line feed, which reads as two lines, so this rewrite ends
    // in two line feeds.
    EXPECT_EQ(ReadFile(kConf), "a=2\n\n");
}

}  // namespace
}  // namespace e2e
