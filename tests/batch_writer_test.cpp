#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "error_message.h"
#include "temp_dir.h"
#include "util/system/batch_writer.h"
#include "util/system/fd.h"

namespace mevo {
namespace {

// Thousands of pieces, short and long, none next to another in memory: the
// file gets them all, in order, however they are gathered for the writes
// (short ones are copied together, and a batch is written when it is full,
// here also while a short one is on its way). The text was expected to be
// short, so the copies grow on the way, with pieces pending in them.
TEST(BatchWriter, WritesManyPiecesInOrder) {
    TempDir dir;
    UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        std::size_t shortSize = i < 1024 ? 1 : 200;
        pieces.push_back(std::string(i % 2 == 1 ? 300 : shortSize, static_cast<char>('a' + i % 26)));
        expected += pieces.back();
    }
    auto writer = BatchWriter::Create(fd.get(), 10);
    ASSERT_TRUE(writer);
    for (const std::string& piece : pieces)
        writer->Write(piece);
    ASSERT_TRUE(writer->Flush());
    EXPECT_EQ(ReadFile(dir / "out"), expected);
}

// Pieces that follow each other in memory, as a key and its value in the
// old text do, go out as one.
TEST(BatchWriter, JoinsAdjacentPieces) {
    TempDir dir;
    UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::string text(100000, 'x');
    auto writer = BatchWriter::Create(fd.get(), text.size());
    ASSERT_TRUE(writer);
    for (std::size_t at = 0; at < text.size(); at += 1000)
        writer->Write(std::string_view(text).substr(at, 1000));
    ASSERT_TRUE(writer->Flush());
    EXPECT_EQ(ReadFile(dir / "out"), text);
}

TEST(BatchWriter, KeepsTheFirstFailure) {
    UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto writer = BatchWriter::Create(readOnly.get(), 1000);
    ASSERT_TRUE(writer);
    writer->Write(std::string(1000, 'x'));
    auto flushed = writer->Flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(Message(flushed.error()), "write : bad file descriptor");
}

}  // namespace
}  // namespace mevo
