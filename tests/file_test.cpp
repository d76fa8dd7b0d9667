#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_message.h"
#include "temp_dir.h"
#include "util/file.h"

namespace mevo {
namespace {

TEST(GetParentPath, KeepsTheFinalSlash) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"/etc/mevo/mevo.conf", "/etc/mevo/"}, {"/etc/mevo/", "/etc/"}, {"mevo.conf", ""},
        {"/", ""}, {"a/b//", "a/b/"}, {"/x", "/"}, {"", ""}};
    for (const auto& [path, parent] : cases)
        EXPECT_EQ(GetParentPath(path), parent) << path;
}

TEST(MakeDirs, CreatesMissingAncestorsWithTheUmask) {
    TempDir dir;
    mode_t previous = ::umask(027);
    auto made = MakeDirs(dir / "a/b/c/");
    ::umask(previous);
    ASSERT_TRUE(made) << Message(made.error());
    EXPECT_EQ(Status(dir / "a").st_mode & 07777, 0750u);
    EXPECT_TRUE(S_ISDIR(Status(dir / "a/b/c").st_mode));
    EXPECT_TRUE(MakeDirs(dir / "a/b"));
}

TEST(MakeDirs, ReportsWhatIsInTheWay) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    auto made = MakeDirs(dir / "file");
    ASSERT_FALSE(made);
    EXPECT_EQ(Message(made.error()), "mkdir " + (dir / "file") + ": not a directory");
    made = MakeDirs(dir / "file/sub/");
    ASSERT_FALSE(made);
    EXPECT_EQ(Message(made.error()), "mkdir " + (dir / "file") + ": not a directory") << "names the ancestor in the way";
}

// The whole file at path, as a save reads it.
Expected<std::string> ReadWhole(const std::string& path) {
    std::string text;
    TRY(ReadInPieces(path, path, [&](std::string_view piece) { text.append(piece); }));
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
        EXPECT_EQ(Message(content.error()), message);
    }
}

// The text as a save reads it.
Expected<std::string> ReadText(const std::string& path, FileText::Kind kind) {
    OpenedFile file = TRY(OpenExisting(AT_FDCWD, path, path));
    if (!file.fd)
        return SystemError("open", path, file.missing);
    FileText text = TRY(FileText::Read(file, kind, path));
    return std::string(text.view());
}

TEST(FileText, HoldsTheWholeFileMappedOrCopied) {
    TempDir dir;
    std::string bytes = std::string("a=1\r\n\0b", 8) + std::string(300000, 'x');
    WriteFile(dir / "conf", bytes);
    WriteFile(dir / "empty", "");
    std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "conf", bytes}, {dir / "empty", ""}, {"/proc/self/comm", "unit_tests\n"}};
    for (auto kind : {FileText::Kind::Mapped, FileText::Kind::Copied}) {
        for (const auto& [path, expected] : cases) {
            auto text = ReadText(path, kind);
            ASSERT_TRUE(text) << Message(text.error());
            EXPECT_EQ(*text, expected) << path;
        }
        auto directory = ReadText(dir.path().string(), kind);
        ASSERT_FALSE(directory);
        EXPECT_EQ(Message(directory.error()), "read " + dir.path().string() + ": is a directory");
    }
}

}  // namespace
}  // namespace mevo
