#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "temp_dir.h"
#include "util/file.h"
#include "util/lock.h"
#include "util/replace_file.h"

namespace mevo {
namespace {

TEST(GetParentPath, KeepsTheFinalSlash) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"/etc/mevo/mevo.conf", "/etc/mevo/"}, {"/etc/mevo/", "/etc/"}, {"mevo.conf", ""},
        {"/", ""}, {"a/b//", "a/b/"}, {"/x", "/"}, {"", ""}};
    for (const auto& [path, parent] : cases)
        EXPECT_EQ(GetParentPath(path), parent) << path;
}

TEST(FileExist, FollowsLinksAndAcceptsAnyKind) {
    TempDir dir;
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "to-dir").c_str()), 0);
    EXPECT_TRUE(FileExist(dir.path()));
    EXPECT_TRUE(FileExist(dir / "to-dir"));
    EXPECT_TRUE(FileExist("/dev/null"));
    EXPECT_FALSE(FileExist(dir / "dangling"));
    EXPECT_FALSE(FileExist(dir / "missing"));
}

TEST(MakeDirs, CreatesMissingAncestorsWithTheUmask) {
    TempDir dir;
    mode_t previous = ::umask(027);
    Error error = MakeDirs(dir / "a/b/c/");
    ::umask(previous);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(Status(dir / "a").st_mode & 07777, 0750u);
    EXPECT_TRUE(S_ISDIR(Status(dir / "a/b/c").st_mode));
    EXPECT_FALSE(MakeDirs(dir / "a/b"));
}

TEST(MakeDirs, ReportsWhatIsInTheWay) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    Error error = MakeDirs(dir / "file");
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "mkdir " + (dir / "file") + ": not a directory");
    error = MakeDirs(dir / "file/sub/");
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "mkdir " + (dir / "file") + ": not a directory") << "names the ancestor in the way";
}

// The whole file at path, as a save reads it.
Expected<std::string> ReadWhole(const std::string& path) {
    std::string text;
    if (Error error = ReadInPieces(path, path, [&](std::string_view piece) { text.append(piece); }))
        return error;
    return text;
}

TEST(ReadInPieces, ReturnsTheBytesExactly) {
    TempDir dir;
    std::string bytes = std::string("\xEF\xBB\xBF" "a=1\r\n\0b", 10) + std::string(700000, 'x');
    WriteFile(dir / "conf", bytes);
    auto content = ReadWhole(dir / "conf");
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, bytes);

    WriteFile(dir / "empty", "");
    content = ReadWhole(dir / "empty");
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "");
}

TEST(ReadInPieces, ExplainsWhatCannotBeRead) {
    TempDir dir;
    ::mkfifo((dir / "fifo").c_str(), 0600);
    ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
    std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "missing", "open " + (dir / "missing") + ": no such file or directory"},
        {dir.path().string(), "read " + dir.path().string() + ": is a directory"},
        {dir / "fifo", "read " + (dir / "fifo") + ": not a regular file"},
        {dir / "null", "read " + (dir / "null") + ": not a regular file"}};
    for (const auto& [path, message] : cases) {
        auto content = ReadWhole(path);
        ASSERT_FALSE(content) << path;
        EXPECT_EQ(content.error().message(), message);
    }
}

// The text written in two parts, as a save writes it in chunks.
Error ReplaceFileContents(const std::string& path, std::string_view text) {
    auto target = ResolveTrustedLinks(path, path);
    if (!target)
        return target.error();
    UniqueFd existing(::open(target->c_str(), O_RDONLY | O_CLOEXEC));
    auto lock = DirectoryLock::Acquire(GetParentPath(path), path, std::chrono::seconds(1));
    if (!lock)
        return lock.error();
    auto replacement = FileReplacement::Begin(std::move(*lock), *target, path, existing.get());
    if (!replacement)
        return replacement.error();
    std::size_t half = text.size() / 2;
    if (Error error = replacement->Write(text.substr(0, half)))
        return error;
    if (Error error = replacement->Write(text.substr(half)))
        return error;
    return replacement->Commit();
}

class FileReplacementTest : public testing::Test {
protected:
    TempDir dir;
    std::string conf = dir / "mevo.conf";
};

TEST_F(FileReplacementTest, CreatesANewFileWithTheUmask) {
    mode_t previous = ::umask(022);
    Error error = ReplaceFileContents(conf, "a=1");
    ::umask(previous);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(ReadFile(conf), "a=1");
    EXPECT_EQ(Status(conf).st_mode & 07777, 0755u);
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"mevo.conf"});
}

TEST_F(FileReplacementTest, ReplacesByRenameKeepingModeAndAttributes) {
    WriteFile(conf, "old");
    ::chmod(conf.c_str(), 0640);
    bool hasAttribute = ::setxattr(conf.c_str(), "user.mevo-test", "kept", 4, 0) == 0;
    ino_t before = Status(conf).st_ino;

    ASSERT_FALSE(ReplaceFileContents(conf, "new"));
    EXPECT_EQ(ReadFile(conf), "new");
    EXPECT_NE(Status(conf).st_ino, before);
    EXPECT_EQ(Status(conf).st_mode & 07777, 0640u);
    if (hasAttribute) {
        char value[8] = {};
        EXPECT_EQ(::getxattr(conf.c_str(), "user.mevo-test", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"mevo.conf"});
}

TEST_F(FileReplacementTest, WritesThroughSymbolicLinks) {
    WriteFile(dir / "real.conf", "old");
    ASSERT_EQ(::symlink("real.conf", conf.c_str()), 0);
    ASSERT_EQ(::symlink((dir / "created.conf").c_str(), (dir / "dangling").c_str()), 0);

    ASSERT_FALSE(ReplaceFileContents(conf, "new"));
    EXPECT_TRUE(S_ISLNK(Status(conf).st_mode));
    EXPECT_EQ(ReadFile(dir / "real.conf"), "new");

    ASSERT_FALSE(ReplaceFileContents(dir / "dangling", "made"));
    EXPECT_TRUE(S_ISLNK(Status(dir / "dangling").st_mode));
    EXPECT_EQ(ReadFile(dir / "created.conf"), "made");
}

TEST_F(FileReplacementTest, RewritesAFileWithHardLinksInPlace) {
    std::string longer(5000, 'n');
    for (const std::string& text : {longer, std::string("short")}) {
        WriteFile(conf, "old old old");
        ::unlink((dir / "link").c_str());
        ASSERT_EQ(::link(conf.c_str(), (dir / "link").c_str()), 0);
        ino_t before = Status(conf).st_ino;

        ASSERT_FALSE(ReplaceFileContents(conf, text));
        EXPECT_EQ(Status(conf).st_ino, before);
        EXPECT_EQ(ReadFile(dir / "link"), text);
        EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"link", "mevo.conf"}));
    }
}

TEST_F(FileReplacementTest, RemovesOnlyWhatKilledSavesLeft) {
    WriteFile(conf, "old");
    WriteFile(dir / ".mevo.conf.mevo-Ab3dE6gH", "half a save");
    // Held open and locked, as by a run that is still saving.
    WriteFile(dir / ".mevo.conf.mevo-Live0001", "another save");
    UniqueFd live(::open((dir / ".mevo.conf.mevo-Live0001").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
    // Another program's files, and names no run makes.
    std::set<std::string> foreign = {".mevo.conf.tmp", ".mevo.conf.mevo-short", ".other.mevo-Ab3dE6gH",
                                     ".mevo.conf.mevo-Ab3dE6g!"};
    for (const std::string& name : foreign)
        WriteFile(dir / name, "not mevo's");
    ::mkdir((dir / ".mevo.conf.mevo-Dir00001").c_str(), 0755);

    ASSERT_FALSE(ReplaceFileContents(conf, "new"));
    EXPECT_EQ(ReadFile(conf), "new");
    std::set<std::string> expected = foreign;
    expected.insert({"mevo.conf", ".mevo.conf.mevo-Live0001", ".mevo.conf.mevo-Dir00001"});
    EXPECT_EQ(Entries(dir.path()), expected);
}

TEST_F(FileReplacementTest, DroppedWithoutCommitChangesNothing) {
    WriteFile(conf, "old");
    {
        UniqueFd existing(::open(conf.c_str(), O_RDONLY | O_CLOEXEC));
        auto replacement = FileReplacement::Begin(DirectoryLock(), conf, conf, existing.get());
        ASSERT_TRUE(replacement);
        ASSERT_FALSE(replacement->Write("new"));
    }
    EXPECT_EQ(ReadFile(conf), "old");
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"mevo.conf"});
}

TEST_F(FileReplacementTest, NamesThePathInErrors) {
    Error error = ReplaceFileContents(dir / "missing/mevo.conf", "x");
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "open " + (dir / "missing/mevo.conf") + ": no such file or directory");
}

}  // namespace
}  // namespace mevo
