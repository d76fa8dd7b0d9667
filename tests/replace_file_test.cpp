/*
 * Runs saves against real files in a temporary directory and checks the text, inode, mode and
 * directory entries they leave. ReplaceFileContents goes through a whole save: it locks the
 * directory, follows the path's links, opens what is there, and hands the lock and target to a
 * replacement that is written and committed. BeginWithoutLock stops earlier and passes an empty
 * descriptor for the lock, for tests that need the replacement itself. A file with one name is
 * expected to be replaced by a rename, one with a second hard link to be rewritten in place.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "error_message.h"
#include "temp_dir.h"
#include "util/file.h"
#include "util/lock.h"
#include "util/replace_file.h"

namespace mevo {
namespace {

// Where the file at path is, through its links, as a save finds it.
Expected<ReplaceTarget> TargetOf(const std::string& path) {
    std::string target = TRY(ResolveTrustedLinks(path, path));
    ReplaceTarget found;
    found.directoryPath = GetParentPath(target);
    // The name is what follows the parent's length, so the parent has to include its final slash:
    // /t/mevo.conf splits into /t/ and mevo.conf.
    found.name = target.substr(found.directoryPath.size());
    found.directory = TRY(OpenDirectory(found.directoryPath, path));
    return found;
}

Expected<OpenedFile> Existing(const ReplaceTarget& target, const std::string& path) {
    return OpenExisting(target.directory.fd.get(), target.name, path);
}

// A replacement of the file at path, begun without taking the lock.
Expected<FileReplacement> BeginWithoutLock(const std::string& path) {
    ReplaceTarget target = TRY(TargetOf(path));
    // Opened while target is still whole: the next statement moves it away.
    OpenedFile existing = TRY(Existing(target, path));
    return FileReplacement::Begin(UniqueFd(), std::move(target), existing, path);
}

// The text written in two pieces, under the lock of the file's directory.
Expected<> ReplaceFileContents(const std::string& path, std::string_view text) {
    Directory locked = TRY(OpenDirectory(GetParentPath(path), path));
    // Failing to lock returns an error, while a lock not obtained comes back as false; the tests
    // expect neither.
    bool held = TRY(LockDirectory(locked.fd.get(), path));
    // EXPECT rather than ASSERT, which can only be used in a function that returns void.
    EXPECT_TRUE(held);
    // Looked up only under the lock, so that no other save holding the same lock can swap the file
    // between the lookup and the commit.
    ReplaceTarget target = TRY(TargetOf(path));
    OpenedFile existing = TRY(Existing(target, path));
    FileReplacement replacement =
        TRY(FileReplacement::Begin(std::move(locked.fd), std::move(target), existing, path));
    // An odd size puts the extra byte in the second piece: "a=1" is written as "a" and "=1".
    std::size_t half = text.size() / 2;
    replacement.Write(text.substr(0, half));
    replacement.Write(text.substr(half));
    return replacement.Commit();
}

class FileReplacementTest : public testing::Test {
protected:
    // Declared before conf, whose initialiser uses it.
    TempDir dir;
    std::string conf = dir / "mevo.conf";
};

TEST_F(FileReplacementTest, CreatesANewFileWithTheUmask) {
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    mode_t previous = ::umask(022);
    auto replaced = ReplaceFileContents(conf, "a=1");
    ::umask(previous);
    ASSERT_TRUE(replaced) << Message(replaced.error());
    EXPECT_EQ(ReadFile(conf), "a=1");
    // 0777 without the bits of 022 is 0755.
    EXPECT_EQ(Status(conf).st_mode & 07777, 0755u);
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"mevo.conf"});
}

TEST_F(FileReplacementTest, ReplacesByRenameKeepingModeAndAttributes) {
    WriteFile(conf, "old");
    ::chmod(conf.c_str(), 0640);
    // Not every file system takes user attributes; where this one does not, only the mode is
    // checked.
    bool hasAttribute = ::setxattr(conf.c_str(), "user.mevo-test", "kept", 4, 0) == 0;
    ino_t before = Status(conf).st_ino;

    ASSERT_TRUE(ReplaceFileContents(conf, "new"));
    EXPECT_EQ(ReadFile(conf), "new");
    // The old file still exists while its replacement is made, so the two cannot share an inode
    // number.
    EXPECT_NE(Status(conf).st_ino, before);
    EXPECT_EQ(Status(conf).st_mode & 07777, 0640u);
    if (hasAttribute) {
        // Four bytes are stored without a terminator; the zeros behind them end the string for the
        // comparison.
        char value[8] = {};
        EXPECT_EQ(::getxattr(conf.c_str(), "user.mevo-test", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"mevo.conf"});
}

TEST_F(FileReplacementTest, WritesThroughSymbolicLinks) {
    WriteFile(dir / "real.conf", "old");
    ASSERT_EQ(::symlink("real.conf", conf.c_str()), 0);
    // This link is absolute and leads to a file that does not exist yet, the other is relative and
    // leads to one that does.
    ASSERT_EQ(::symlink((dir / "created.conf").c_str(), (dir / "dangling").c_str()), 0);

    ASSERT_TRUE(ReplaceFileContents(conf, "new"));
    // A rename over the path as given would have put a plain file where the link was.
    EXPECT_TRUE(S_ISLNK(Status(conf).st_mode));
    EXPECT_EQ(ReadFile(dir / "real.conf"), "new");

    ASSERT_TRUE(ReplaceFileContents(dir / "dangling", "made"));
    EXPECT_TRUE(S_ISLNK(Status(dir / "dangling").st_mode));
    EXPECT_EQ(ReadFile(dir / "created.conf"), "made");
}

TEST_F(FileReplacementTest, RewritesAFileWithHardLinksInPlace) {
    // One text is longer than the 11 old bytes and one shorter: "short" written over them without
    // cutting the file would leave "shortld old".
    std::string longer(5000, 'n');
    for (const std::string& text : {longer, std::string("short")}) {
        WriteFile(conf, "old old old");
        ::unlink((dir / "link").c_str());
        // The link of the pass before is removed first, since link fails on a name that exists.
        ASSERT_EQ(::link(conf.c_str(), (dir / "link").c_str()), 0);
        ino_t before = Status(conf).st_ino;

        ASSERT_TRUE(ReplaceFileContents(conf, text));
        EXPECT_EQ(Status(conf).st_ino, before);
        // Read through the second name, which a rename would have left with the old text.
        EXPECT_EQ(ReadFile(dir / "link"), text);
        EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"link", "mevo.conf"}));
    }
}

// Thousands of pieces, short and long, none next to another in memory: the
// file gets them all, in order, however they are gathered for the writes
// (short ones are copied together, and a batch of pieces is written when it
// is full, here while a short one is on its way).
TEST_F(FileReplacementTest, WritesManyPiecesInOrder) {
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        // Even pieces have 1 byte up to 1022 and 200 from 1024 on; odd ones have 300. Piece 27 is
        // thus 300 times 'b'.
        std::size_t shortSize = i < 1024 ? 1 : 200;
        pieces.push_back(std::string(i % 2 == 1 ? 300 : shortSize, static_cast<char>('a' + i % 26)));
        expected += pieces.back();
    }
    auto replacement = BeginWithoutLock(conf);
    ASSERT_TRUE(replacement) << Message(replacement.error());
    // Writing starts only when the vector is complete: while it grows it moves its strings, and
    // views of short ones would dangle.
    for (const std::string& piece : pieces)
        replacement->Write(piece);
    ASSERT_TRUE(replacement->Commit());
    EXPECT_EQ(ReadFile(conf), expected);
}

TEST_F(FileReplacementTest, RemovesOnlyWhatKilledSavesLeft) {
    WriteFile(conf, "old");
    WriteFile(dir / ".mevo.conf.mevo-Ab3dE6gH", "half a save");
    // Held open and locked, as by a run that is still saving.
    WriteFile(dir / ".mevo.conf.mevo-Live0001", "another save");
    UniqueFd live(::open((dir / ".mevo.conf.mevo-Live0001").c_str(), O_RDONLY | O_CLOEXEC));
    // An flock belongs to the open file, not the process, so the save meets it as a conflict
    // although the same process holds it.
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
    // Another program's files, and names no run makes.
    std::set<std::string> foreign = {".mevo.conf.tmp", ".mevo.conf.mevo-short", ".other.mevo-Ab3dE6gH",
                                     ".mevo.conf.mevo-Ab3dE6g!"};
    for (const std::string& name : foreign)
        WriteFile(dir / name, "not mevo's");
    ::mkdir((dir / ".mevo.conf.mevo-Dir00001").c_str(), 0755);

    ASSERT_TRUE(ReplaceFileContents(conf, "new"));
    EXPECT_EQ(ReadFile(conf), "new");
    std::set<std::string> expected = foreign;
    // Of the names put there, only the unlocked file ending in Ab3dE6gH is gone.
    expected.insert({"mevo.conf", ".mevo.conf.mevo-Live0001", ".mevo.conf.mevo-Dir00001"});
    EXPECT_EQ(Entries(dir.path()), expected);
}

TEST_F(FileReplacementTest, DroppedWithoutCommitChangesNothing) {
    WriteFile(conf, "old");
    {
        auto replacement = BeginWithoutLock(conf);
        ASSERT_TRUE(replacement) << Message(replacement.error());
        // The file has a single name, so nothing needs its inode kept.
        EXPECT_EQ(replacement->strategy(), FileReplacement::Strategy::Rename);
        replacement->Write("new");
    }
    EXPECT_EQ(ReadFile(conf), "old");
    // The replacement was destroyed at the end of the block and took its temporary file with it.
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"mevo.conf"});
}

TEST_F(FileReplacementTest, NamesThePathInErrors) {
    // Opening the parent directory fails first, yet the error names the file that was asked for.
    auto replaced = ReplaceFileContents(dir / "missing/mevo.conf", "x");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(Message(replaced.error()), "open " + (dir / "missing/mevo.conf") + ": no such file or directory");
}

}  // namespace
}  // namespace mevo
