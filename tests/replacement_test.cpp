#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "error_message.h"
#include "temp_dir.h"
#include "util/file.h"
#include "util/save/replacement.h"

namespace mevo {
namespace {

// The file at path saved with text, handed over in two pieces.
ReplaceReport Save(const std::string& path, std::string_view text) {
    std::string parent(GetParentPath(path));
    auto directory = OpenDirectory(parent);
    if (!directory)
        return {FileText(), SavedFile::Unchanged,
                ReplaceFailure{ReplaceFailure::Stage::Read, std::move(directory).error()}};
    return ReplaceFile(*directory, path.substr(parent.size()), [&](std::string_view, auto write) -> Expected<> {
        std::size_t half = text.size() / 2;
        write(text.substr(0, half));
        write(text.substr(half));
        return {};
    });
}

// The same, as its failure, naming path, or nothing.
Expected<> ReplaceFileContents(const std::string& path, std::string_view text) {
    ReplaceReport report = Save(path, text);
    if (report.failure)
        return Unexpected(InFile(path, std::move(report.failure->error)));
    return {};
}

class ReplacementTest : public testing::Test {
protected:
    TempDir dir;
    std::string conf = dir / "mevo.conf";
    // What a save leaves beside the file, as well as the file.
    std::set<std::string> Beside(std::set<std::string> names) {
        // The set is taken by value, so the caller's own is not changed.
        names.insert(".mevo.conf.lock");
        return names;
    }
};

TEST_F(ReplacementTest, CreatesANewFileWithTheUmask) {
    mode_t previous = ::umask(022);
    auto replaced = ReplaceFileContents(conf, "a=1");
    ::umask(previous);
    ASSERT_TRUE(replaced) << Message(replaced.error());
    EXPECT_EQ(ReadFile(conf), "a=1");
    EXPECT_EQ(Status(conf).st_mode & 07777, 0644u);
    EXPECT_EQ(Entries(dir.path()), Beside({"mevo.conf"}));
}

TEST_F(ReplacementTest, ReplacesByRenameKeepingModeAndAttributes) {
    WriteFile(conf, "old");
    ::chmod(conf.c_str(), 0640);
    // The result decides whether the attribute is checked below, as some file systems refuse user
    // attributes.
    bool hasAttribute = ::setxattr(conf.c_str(), "user.mevo-test", "kept", 4, 0) == 0;
    ino_t before = Status(conf).st_ino;

    ASSERT_TRUE(ReplaceFileContents(conf, "new"));
    EXPECT_EQ(ReadFile(conf), "new");
    // Another inode shows that the file was exchanged, not written over.
    EXPECT_NE(Status(conf).st_ino, before);
    EXPECT_EQ(Status(conf).st_mode & 07777, 0640u);
    if (hasAttribute) {
        char value[8] = {};
        EXPECT_EQ(::getxattr(conf.c_str(), "user.mevo-test", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    EXPECT_EQ(Entries(dir.path()), Beside({"mevo.conf"}));
}

TEST_F(ReplacementTest, WritesThroughSymbolicLinks) {
    WriteFile(dir / "real.conf", "old");
    ASSERT_EQ(::symlink("real.conf", conf.c_str()), 0);
    ASSERT_TRUE(ReplaceFileContents(conf, "new"));
    // The link has to survive, with the new text in the file it leads to.
    EXPECT_TRUE(S_ISLNK(Status(conf).st_mode));
    EXPECT_EQ(ReadFile(dir / "real.conf"), "new");

    ::unlink(conf.c_str());
    // Now the link dangles: the save has to create the file at its far end.
    ASSERT_EQ(::symlink((dir / "created.conf").c_str(), conf.c_str()), 0);
    ASSERT_TRUE(ReplaceFileContents(conf, "made"));
    EXPECT_TRUE(S_ISLNK(Status(conf).st_mode));
    EXPECT_EQ(ReadFile(dir / "created.conf"), "made");
}

TEST_F(ReplacementTest, RewritesAFileWithHardLinksInPlace) {
    // 5000 bytes make the file grow and 5 make it shrink from 11, where a missing truncation would
    // leave old bytes at the end.
    std::string longer(5000, 'n');
    for (const std::string& text : {longer, std::string("short")}) {
        WriteFile(conf, "old old old");
        ::unlink((dir / "link").c_str());
        ASSERT_EQ(::link(conf.c_str(), (dir / "link").c_str()), 0);
        ino_t before = Status(conf).st_ino;

        ASSERT_TRUE(ReplaceFileContents(conf, text));
        // The same inode keeps both names on one file; a rename would have parted them.
        EXPECT_EQ(Status(conf).st_ino, before);
        EXPECT_EQ(ReadFile(dir / "link"), text);
        EXPECT_EQ(Entries(dir.path()), Beside({"link", "mevo.conf"}));
    }
}

TEST_F(ReplacementTest, RemovesOnlyWhatKilledSavesLeft) {
    WriteFile(conf, "old");
    // Two forms of leftover, with and without the file's name; both have to go.
    for (std::string name : {".mevo.conf.mevo-Ab3dE6gH", ".mevo-Zz9yX8wV"})
        WriteFile(dir / name, "half a save");
    // Held, as by runs still saving: with an flock, a POSIX lock, an OFD lock.
    std::vector<UniqueFd> holders;
    // The order matters: holders[0] takes the flock and holders[2] the OFD lock, while the child
    // locks held[1] through a descriptor of its own.
    std::string held[] = {".mevo.conf.mevo-Flock001", ".mevo.conf.mevo-Posix001", ".mevo.conf.mevo-Ofd00001"};
    for (const std::string& name : held) {
        WriteFile(dir / name, "another save");
        // Opened for writing as well, which an fcntl write lock requires.
        holders.emplace_back(::open((dir / name).c_str(), O_RDWR | O_CLOEXEC));
    }
    ASSERT_EQ(::flock(holders[0].get(), LOCK_EX), 0);
    // Zeroed, so start and length 0 cover the whole file, and the process id is 0, as an OFD lock
    // demands.
    struct flock record {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    // A POSIX lock of this process would not show to its own probe: a child
    // holds it.
    pid_t child = ::fork();
    if (child == 0) {
        // Gone with the test, should it end early.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        UniqueFd fd(::open((dir / held[1]).c_str(), O_RDWR | O_CLOEXEC));
        ::fcntl(fd.get(), F_SETLK, &record);
        ::pause();
        ::_exit(0);
    }
    // This lock belongs to the open file, so unlike a POSIX lock it conflicts with a probe from
    // the same process.
    ASSERT_EQ(::fcntl(holders[2].get(), F_OFD_SETLK, &record), 0);
    // Another program's files, names no run makes, a second link, a directory.
    std::set<std::string> foreign = {".mevo.conf.tmp", ".mevo.conf.mevo-short", ".other.mevo-Ab3dE6gH",
                                     ".mevo.conf.mevo-Ab3dE6g!"};
    for (const std::string& name : foreign)
        WriteFile(dir / name, "not mevo's");
    WriteFile(dir / "kept", "a file with a second name");
    // The name fits the pattern, but the file has two links, which sets it apart from a leftover.
    ASSERT_EQ(::link((dir / "kept").c_str(), (dir / ".mevo.conf.mevo-Linked01").c_str()), 0);
    ::mkdir((dir / ".mevo.conf.mevo-Dir00001").c_str(), 0755);
    // The child does not report when it holds its lock; this gives it time to.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Asserted only after the child is killed and reaped, so a failed save leaves no process
    // waiting.
    auto replaced = ReplaceFileContents(conf, "new");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(replaced) << Message(replaced.error());
    EXPECT_EQ(ReadFile(conf), "new");
    // Everything but the two unheld half saves is expected to remain.
    std::set<std::string> expected = Beside(foreign);
    expected.insert({"mevo.conf", "kept", ".mevo.conf.mevo-Linked01", ".mevo.conf.mevo-Dir00001"});
    expected.insert(std::begin(held), std::end(held));
    EXPECT_EQ(Entries(dir.path()), expected);
}

// What the file is left as, with the old text handed to the rewrite: a
// text that comes out as it was is no new file.
TEST_F(ReplacementTest, SaysWhatItLeftTheFileAs) {
    WriteFile(conf, "a=1");
    ino_t before = Status(conf).st_ino;
    ReplaceReport same = Save(conf, "a=1");
    ASSERT_FALSE(same.failure) << Message(same.failure->error);
    EXPECT_EQ(same.file, SavedFile::Unchanged);
    EXPECT_EQ(same.oldText.view(), "a=1");
    EXPECT_EQ(Status(conf).st_ino, before);

    ReplaceReport changed = Save(conf, "a=2");
    ASSERT_FALSE(changed.failure) << Message(changed.failure->error);
    EXPECT_EQ(changed.file, SavedFile::Replaced);
    EXPECT_EQ(changed.oldText.view(), "a=1");
    EXPECT_EQ(ReadFile(conf), "a=2");
}

// A rewrite that fails, or one during which another program writes the
// file, leaves the file as it then is and nothing beside it: the second
// fails as a read, since the new text was made from a text no longer the
// file's.
TEST_F(ReplacementTest, AFailedSaveChangesNothing) {
    struct Case {
        const char* name;
        bool otherWrites;
        ReplaceFailure::Stage stage;
        const char* left;
    };
    for (const Case& test : {Case{"failed rewrite", false, ReplaceFailure::Stage::Write, "old"},
                             Case{"file changed meanwhile", true, ReplaceFailure::Stage::Read, "old, and more"}}) {
        SCOPED_TRACE(test.name);
        WriteFile(conf, "old");
        Directory directory = OpenDirectory(dir.path().string()).value();
        ReplaceReport report = ReplaceFile(directory, "mevo.conf", [&](std::string_view old, auto write) -> Expected<> {
            write("new ");
            write(old);
            if (!test.otherWrites)
                return Fail("write", ENOMEM);
            // Another program that takes no lock, with a later time.
            struct timespec later[2] = {{0, UTIME_OMIT}, {Status(conf).st_mtim.tv_sec + 10, 0}};
            std::ofstream(conf, std::ios::app) << ", and more";
            ::utimensat(AT_FDCWD, conf.c_str(), later, 0);
            return {};
        });
        ASSERT_TRUE(report.failure);
        EXPECT_EQ(report.failure->stage, test.stage) << Message(report.failure->error);
        EXPECT_EQ(report.file, SavedFile::Unchanged);
        EXPECT_EQ(ReadFile(conf), test.left);
        EXPECT_EQ(Entries(dir.path()), Beside({"mevo.conf"}));
    }
}

// A failure about the file names no path, not even the one a link led the
// save to: the caller names the file as it knows it.
TEST_F(ReplacementTest, LeavesTheFilesNameToTheCaller) {
    ASSERT_EQ(::mkfifo((dir / "elsewhere").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("elsewhere", conf.c_str()), 0);
    auto replaced = ReplaceFileContents(conf, "x");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(Message(replaced.error()), "read " + conf + ": not a regular file");
}

}  // namespace
}  // namespace mevo
