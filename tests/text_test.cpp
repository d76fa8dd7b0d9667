#include <gtest/gtest.h>

#include <memory>

#include <string>
#include <vector>

#include "util/base/text.h"

namespace mevo {
namespace {

// Both members are std::string, not char pointers, so a case can hold a NUL byte when it is built
// with an explicit length.
struct TrimCase {
    std::string input;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TrimCase. It prints the input through PrintToString, which quotes it and escapes unprintable
// bytes; without it a failing case would be shown as a raw dump of the struct's memory.
void PrintTo(const TrimCase& c, std::ostream* out) { *out << testing::PrintToString(c.input); }

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(std::string(Trim(GetParam().input)), GetParam().expected);
}

// Each TrimCase becomes a test of its own, numbered from 0 in the order given, so inserting one in
// the middle renumbers those after it. Literals are split before an "a" or "b" because a hex
// escape takes in every hex digit that follows: "\x85a" would be one escape, not two characters.
// In the last but one case the bytes are a, E2, E2 80 80: the final three form a white-space
// character and go, which leaves a, E2.
INSTANTIATE_TEST_SUITE_P(Cases, TrimTest,
                         testing::Values(TrimCase{"", ""}, TrimCase{" \t\n\v\f\r", ""}, TrimCase{"  a b  ", "a b"},
                                         TrimCase{"a\r", "a"},
                                         // Every multi-byte White_Space character, at either end.
                                         TrimCase{"\xC2\x85"
                                                  "a"
                                                  "\xC2\xA0",
                                                  "a"},
                                         TrimCase{"\xE1\x9A\x80"
                                                  "a"
                                                  "\xE1\x9A\x80",
                                                  "a"},
                                         TrimCase{"\xE2\x80\x80\xE2\x80\x8A"
                                                  "a"
                                                  "\xE2\x80\x85",
                                                  "a"},
                                         TrimCase{"\xE2\x80\xA8\xE2\x80\xA9"
                                                  "a"
                                                  "\xE2\x80\xAF",
                                                  "a"},
                                         TrimCase{"\xE2\x81\x9F"
                                                  "a"
                                                  "\xE3\x80\x80",
                                                  "a"},
                                         // Mixed ASCII and multi-byte white space is removed as one run.
                                         TrimCase{" \xE3\x80\x80 \t"
                                                  "a"
                                                  "\r\xC2\xA0 \n",
                                                  "a"},
                                         // Inner white space stays.
                                         TrimCase{"a\xE3\x80\x80"
                                                  "b",
                                                  "a\xE3\x80\x80"
                                                  "b"},
                                         // Not white space: neighbours of the ranges, U+FEFF, U+200B, U+180E.
                                         TrimCase{"\xE2\x80\x8B"
                                                  "a",
                                                  "\xE2\x80\x8B"
                                                  "a"},
                                         TrimCase{"\xEF\xBB\xBF"
                                                  "a",
                                                  "\xEF\xBB\xBF"
                                                  "a"},
                                         TrimCase{"\xE1\xA0\x8E"
                                                  "a",
                                                  "\xE1\xA0\x8E"
                                                  "a"},
                                         TrimCase{"a\xC2\x84", "a\xC2\x84"},
                                         // Invalid UTF-8 is kept: lone lead bytes, truncated sequences, lone
                                         // continuation bytes, NUL.
                                         TrimCase{"\xC2", "\xC2"}, TrimCase{"a\xE2\x80", "a\xE2\x80"},
                                         TrimCase{"\xE2\x80"
                                                  "a",
                                                  "\xE2\x80"
                                                  "a"},
                                         TrimCase{"\x80\x80 a", "\x80\x80 a"}, TrimCase{"a\xFF ", "a\xFF"},
                                         TrimCase{std::string("\0 ", 2), std::string("\0", 1)},
                                         // A white-space sequence directly after an invalid byte is still
                                         // white space; the invalid byte is not.
                                         TrimCase{"a\xE2\xE2\x80\x80", "a\xE2"},
                                         TrimCase{"\xE3\x80\x80\xE3\x80", "\xE3\x80"}));

TEST(SplitAtFirstEquals, SplitsAtTheFirstEqualsSignOnly) {
    EXPECT_FALSE(SplitAtFirstEquals("abc"));
    auto split = SplitAtFirstEquals("key3=value=3");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->key, "key3");
    EXPECT_EQ(split->value, "value=3");
    // The smallest text that splits: both sides are empty, yet the result is still present, unlike
    // that for "abc", which has no equals sign.
    split = SplitAtFirstEquals("=");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->key, "");
    EXPECT_EQ(split->value, "");
}

std::string EscapedInPieces(const std::vector<std::string_view>& pieces, bool eightBit, bool keepLineFeeds) {
    std::string shown;
    auto emit = [&](std::string_view piece) { shown += piece; };
    TerminalEscaper escaper(eightBit, keepLineFeeds);
    for (std::string_view piece : pieces)
        escaper.Escape(piece, emit);
    escaper.Finish(emit);
    return shown;
}

// The text is shown the same whole, cut anywhere in two (a C1 control
// across the cut among them) and byte by byte.
TEST(TerminalEscaper, EscapesControlCharactersAndBackslashesWhereverTheTextIsCut) {
    struct Case {
        std::string text;
        std::string shown;
        bool eightBit = false;
        bool keepLineFeeds = false;
    };
    const std::vector<Case> cases = {
        {"plain text, 中文, tab\tstays", "plain text, 中文, tab\tstays"},
        {"\x1b[2K\r\n", "\\x1b[2K\\x0d\\x0a"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "2J, nel\xc2\x85",
         "csi\\xc2\\x9b2J, nel\\xc2\\x85"},
        // U+00A0 and U+00BF are no controls; nor are a lone C1 byte or a
        // lead byte not followed by one, which no UTF-8 terminal takes as
        // one.
        {"\xc2\xa0\xc2\xbf\x9b\xc2\xc2\x9b\xc2", "\xc2\xa0\xc2\xbf\x9b\xc2\\xc2\\x9b\xc2"},
        // Written out, an escape is not taken for the control character.
        {"\\x1b is not \x1b, \\\\ two", "\\\\x1b is not \\x1b, \\\\\\\\ two"},
        {"", ""},
        {"k=v\n\x1b]0;title\a\r\n\n\\n", "k=v\n\\x1b]0;title\\x07\\x0d\n\n\\\\n", false, true},
        // A terminal that takes every byte for a character takes the 0x96
        // of 文 for a C1 control.
        {"文\xc2\x9b\\\n", "\xe6\\x96\\x87\xc2\\x9b\\\\\\x0a", true},
        {"\xc2\x85\n", "\xc2\\x85\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string_view text = c.text;
        EXPECT_EQ(EscapedInPieces({text}, c.eightBit, c.keepLineFeeds), c.shown);
        for (std::size_t cut = 0; cut <= text.size(); ++cut)
            EXPECT_EQ(EscapedInPieces({Before(text, cut), After(text, cut)}, c.eightBit, c.keepLineFeeds), c.shown)
                << "cut at " << cut;
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < text.size(); ++i)
            bytes.push_back(text.substr(i, 1));
        EXPECT_EQ(EscapedInPieces(bytes, c.eightBit, c.keepLineFeeds), c.shown);
        if (!c.keepLineFeeds) {
            std::string whole;
            EscapeForTerminal(
                text, [&](std::string_view piece) { whole += piece; }, c.eightBit);
            EXPECT_EQ(whole, c.shown);
        }
    }
}

}  // namespace
}  // namespace mevo
