/*
 * Checks path splitting, directory creation, the walk along symbolic links and two ways of reading
 * a file. The tests that touch the disk work in a TempDir of their own. WalkTo and ReadText
 * flatten a result or its error into text, so that many tests are tables of a path and the text
 * expected for it. InFile gives the errors of the walk and of the reads the name that Message then
 * prints.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "error_message.h"
#include "temp_dir.h"
#include "util/file.h"
#include "util/save/read_file.h"
#include "util/save/target.h"

namespace mevo {
namespace {

TEST(GetParentPath, KeepsTheFinalSlash) {
    // The cases fit one rule: the parent ends with the last slash that stands before the final
    // character. In "a/b//" that is the first of the two slashes, which leaves "a/b/"; in "/"
    // nothing stands before the final character, so the parent is empty.
    std::vector<std::pair<std::string, std::string>> cases = {{"/etc/mevo/mevo.conf", "/etc/mevo/"},
                                                              {"/etc/mevo/", "/etc/"},
                                                              {"mevo.conf", ""},
                                                              {"/", ""},
                                                              {"a/b//", "a/b/"},
                                                              {"/x", "/"},
                                                              {"", ""}};
    for (const auto& [path, parent] : cases)
        EXPECT_EQ(GetParentPath(path), parent) << path;
}

TEST(MakeDirs, CreatesMissingAncestorsWithTheUmask) {
    TempDir dir;
    // The umask belongs to the whole process, so it is put back before the first assertion, which
    // may leave the test early. With 027 a directory asked for with 0777 comes out as 0750.
    mode_t previous = ::umask(027);
    auto made = MakeDirs(dir / "a/b/c/");
    ::umask(previous);
    ASSERT_TRUE(made) << Message(made.error());
    EXPECT_EQ(Status(dir / "a").st_mode & 07777, 0750u);
    EXPECT_TRUE(S_ISDIR(Status(dir / "a/b/c").st_mode));
    // A directory that is there already counts as made.
    EXPECT_TRUE(MakeDirs(dir / "a/b"));
}

TEST(MakeDirs, ReportsWhatIsInTheWay) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    auto made = MakeDirs(dir / "file");
    ASSERT_FALSE(made);
    EXPECT_EQ(Message(made.error()), "mkdir " + (dir / "file") + ": not a directory");
    // The walk up to the missing "sub" meets a regular file, and the error must name that file and
    // not the full path asked for.
    made = MakeDirs(dir / "file/sub/");
    ASSERT_FALSE(made);
    EXPECT_EQ(Message(made.error()), "mkdir " + (dir / "file") + ": not a directory")
        << "names the ancestor in the way";
}

// Where path leads, as "directory|name|kind", kind being "none" for a free
// name; or the walk's message.
std::string WalkTo(const std::string& path) {
    auto end = InFile("conf", Walk(path, nullptr));
    if (!end)
        return Message(end.error());
    // No object is still a success of the walk: the directory was found and the name in it is
    // free. The status is looked at only where there is an object.
    std::string kind = !end->object ? "none" : S_ISDIR(end->status.st_mode) ? "dir" : "file";
    return std::string(end->directory.path.view()) + "|" + std::string(end->name.view()) + "|" + kind;
}

TEST(Walk, FollowsTrustedLinksOneComponentAtATime) {
    TempDir dir;
    std::string top = dir.path().string() + "/";
    ::mkdir((dir / "real").c_str(), 0755);
    WriteFile(dir / "real/conf", "x");
    ASSERT_EQ(::symlink("real/conf", (dir / "relative").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "absolute-dir").c_str()), 0);
    // A relative target starts from the directory that holds the link, here "real", so this one
    // leads to the free name "missing" in "real".
    ASSERT_EQ(::symlink("../real/missing", (dir / "real/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
    // A missing last component gives a free name, while a missing one further up, as in
    // "missing/conf", is an error. A link in last place is followed too: "absolute-dir" ends at
    // "real" in the top directory.
    std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "real/conf", top + "real/|conf|file"},
        {dir / "relative", top + "real/|conf|file"},
        {dir / "absolute-dir/conf", top + "real/|conf|file"},
        {dir / "real/../real/./conf", top + "real/|conf|file"},
        {dir / "real/dangling", top + "real/|missing|none"},
        {dir / "absolute-dir", top + "|real|dir"},
        {dir / "missing", top + "|missing|none"},
        {dir / "missing/conf", "open conf: no such file or directory"},
        {dir / "real/conf/x", "open conf: not a directory"},
        {dir / "loop", "open conf: too many levels of symbolic links"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(WalkTo(path), expected) << path;
}

TEST(Walk, RefusesAnotherUsersLinkAnywhereOnTheWay) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    TempDir dir;
    ::mkdir((dir / "real").c_str(), 0755);
    WriteFile(dir / "real/conf", "x");
    ASSERT_EQ(::symlink("real", (dir / "planted-dir").c_str()), 0);
    ASSERT_EQ(::symlink("real/conf", (dir / "planted").c_str()), 0);
    // lchown changes the link itself and not what it leads to. The targets keep their owner, so
    // the refusal can only come from who owns the link.
    ASSERT_EQ(::lchown((dir / "planted-dir").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown((dir / "planted").c_str(), 65534, 65534), 0);
    // The first path has the foreign link as its last component, the second as a directory on the
    // way; both must fail alike.
    for (const std::string& path : {dir / "planted", dir / "planted-dir/conf"})
        EXPECT_EQ(WalkTo(path), "open conf: permission denied") << path;
}

// The text as a save reads it, a failure naming path.
Expected<std::string> ReadText(const std::string& path) {
    // TRY leaves the function it stands in when there is an error. Inside this lambda it leaves
    // only the lambda, so every failure passes the one InFile below and gets the path.
    auto read = [&]() -> Expected<std::string> {
        Target target = TRY(LocateTarget(path, nullptr));
        // LocateTarget succeeds for a free name as well, since a save may create the file. A
        // reader needs the file, so this case becomes ENOENT here.
        if (!target.existing)
            return Fail("open", ENOENT);
        FileText text = TRY(FileText::Read(target.existing.get(), target.status));
        return std::string(text.view());
    };
    return InFile(path, read());
}

TEST(FileText, HoldsTheWholeFileWhateverItsSizeSays) {
    TempDir dir;
    // The length is given because the text holds a NUL, at which a plain C string would end: 3
    // bytes of mark, 3 of "a=1", 2 of line end, the NUL and "b" make 10. The literal is split
    // after \xBF because the "a" that follows would be read as another hexadecimal digit.
    std::string bytes = std::string("\xEF\xBB\xBF"
                                    "a=1\r\n\0b",
                                    10) +
                        std::string(300000, 'x');
    WriteFile(dir / "conf", bytes);
    WriteFile(dir / "empty", "");
    // Past the size from which the text's memory is laid out in huge pages.
    std::string large = std::string(3 * 1024 * 1024, 'y') + "end";
    WriteFile(dir / "large", large);
    // The file in /proc reports a size of 0 though it has content, so a reader that believed the
    // size would return nothing. It holds the name of the process, so this case depends on the
    // test program being called unit_tests.
    std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "conf", bytes}, {dir / "empty", ""}, {dir / "large", large}, {"/proc/self/comm", "unit_tests\n"}};
    for (const auto& [path, expected] : cases) {
        auto text = ReadText(path);
        ASSERT_TRUE(text) << Message(text.error());
        EXPECT_EQ(*text, expected) << path;
    }
}

TEST(LocateTarget, ExplainsWhatCannotBeRead) {
    TempDir dir;
    ::mkfifo((dir / "fifo").c_str(), 0600);
    ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
    // Nobody writes to the FIFO, so an ordinary blocking open for reading would hang here instead
    // of failing. For the link to /dev/null the message names the link, not the device.
    std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "missing", "open " + (dir / "missing") + ": no such file or directory"},
        {dir.path().string() + "/.", "open " + dir.path().string() + "/.: is a directory"},
        {dir / "fifo", "read " + (dir / "fifo") + ": not a regular file"},
        {dir / "null", "read " + (dir / "null") + ": not a regular file"}};
    for (const auto& [path, message] : cases) {
        auto content = ReadText(path);
        ASSERT_FALSE(content) << path;
        EXPECT_EQ(Message(content.error()), message);
    }
}

TEST(ReadInPieces, HandsOnEveryByteAndStopsWhereTheConsumerFails) {
    TempDir dir;
    // The different ending shows a lost or repeated last piece, which a text of equal bytes would
    // show by its length alone.
    std::string bytes = std::string(700000, 'x') + "end";
    WriteFile(dir / "conf", bytes);
    UniqueFd fd(::open((dir / "conf").c_str(), O_RDONLY | O_CLOEXEC));
    std::string read;
    ASSERT_TRUE(ReadInPieces(fd.get(), [&](std::string_view piece) -> Expected<> {
        read.append(piece);
        return {};
    }));
    EXPECT_EQ(read, bytes);

    ::lseek(fd.get(), 0, SEEK_SET);
    // One call is all that is allowed: the consumer's first error ends the reading.
    int pieces = 0;
    auto stopped = ReadInPieces(fd.get(), [&](std::string_view) -> Expected<> {
        ++pieces;
        // The consumer names its own file in the error, and ReadInPieces has to hand that error
        // back as it is, without blaming the file being read.
        return InFile("standard output", Expected<>(Fail("write", EPIPE)));
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(Message(stopped.error()), "write standard output: broken pipe");
    EXPECT_EQ(pieces, 1);
}

}  // namespace
}  // namespace mevo
