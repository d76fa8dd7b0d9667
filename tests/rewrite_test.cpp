/*
 * Checks how settings are merged into key=value text, once by the finished result and once by the
 * pieces handed out on the way. The table-driven test turns each case's settings into a StringMap,
 * rewrites the text and compares both the new text and the lines reported as invalid. The single
 * test at the end collects the pieces passed to a callback and also compares their addresses,
 * because equal contents alone would not show that the old text was reused.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/config/rewrite.h"

namespace mevo {
namespace {

using namespace std::string_literals;

using Settings = std::vector<std::pair<std::string, std::string>>;

// Keeps the settings in a vector up to here, since the order in which they are set is the order
// expected for appended keys: c, a, b must come out as c, a, b.
StringMap Updates(const Settings& settings) {
    StringMap map;
    for (const auto& [key, value] : settings)
        EXPECT_TRUE(map.TrySet(key, value));
    return map;
}

struct RewriteCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    // A std::string, so that a case can hold zero bytes; such literals need the s suffix, or the
    // text would end at the first one.
    std::string text;
    Settings updates;
    std::string expected;
    // The lines without an equals sign that are not comments or blank, trimmed and in text order:
    // " foo " is expected as "foo".
    std::vector<std::string> invalid;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const RewriteCase& c, std::ostream* out) { *out << c.name; }

class RewriteConfTest : public testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteConfTest, RebuildsTheText) {
    const RewriteCase& c = GetParam();
    StringMap updates = Updates(c.updates);
    auto rewritten = RewriteConfText(c.text, updates);
    // Must be fatal, as the next lines dereference the result.
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(std::string(rewritten->text.view()), c.expected);
    EXPECT_EQ(std::vector<std::string>(rewritten->invalidLines.begin(), rewritten->invalidLines.end()), c.invalid);
}

// New keys follow two added line feeds, whether or not the text ends in one: "x=0" gives
// "x=0\n\nc=1", while "a=1\n" gives "a=1\n\n\nb=2".
INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteConfTest,
    testing::Values(
        RewriteCase{"EmptyTextGetsTwoEmptyLinesBeforeNewKeys",
                    "",
                    Settings({{"type", "v2board"}, {"server_type", "v2ray"}}),
                    "\n\ntype=v2board\nserver_type=v2ray",
                    {}},
        RewriteCase{"UpdatesInPlaceAndAppendsAfterFinalLineFeed",
                    "a=1\nb=2\n",
                    Settings({{"b", "3"}, {"c", "4"}}),
                    "a=1\nb=3\n\n\nc=4",
                    {}},
        RewriteCase{"UpdateOnlyAddsNoLineFeed", "a=2", Settings({{"a", "3"}}), "a=3", {}},
        RewriteCase{"UpdateOnlyKeepsTheFinalLineFeed", "a=3\n", Settings({{"a", "4"}}), "a=4\n", {}},
        RewriteCase{"SettingsTheTextHoldsLeaveItAsItIs",
                    "\n\ntype=v2board\nserver_type=v2ray",
                    Settings({{"type", "v2board"}, {"server_type", "v2ray"}}),
                    "\n\ntype=v2board\nserver_type=v2ray",
                    {}},
        RewriteCase{"OneMissingKeyBringsTheEmptyLine", "a=1\n", Settings({{"a", "1"}, {"b", "2"}}), "a=1\n\n\nb=2", {}},
        RewriteCase{"NormalisesCommentsAndSettings",
                    "  # note  \n key = value \n\t\n",
                    Settings({{"x", "1"}}),
                    "# note\nkey=value\n\n\n\nx=1",
                    {}},
        RewriteCase{"DropsCarriageReturns", "a=1\r\n# c\r\nb=2\r\n", Settings({{"b", "9"}}), "a=1\n# c\nb=9\n", {}},
        RewriteCase{
            "KeepsAndReportsInvalidLines", " foo \nbar\na=1", Settings({{"a", "2"}}), "foo\nbar\na=2", {"foo", "bar"}},
        RewriteCase{"EmptyKeyIsASetting", "=x", Settings({{"a", "1"}}), "=x\n\na=1", {}},
        RewriteCase{"CommentedKeyIsNotRecognised", "#a=1", Settings({{"a", "2"}}), "#a=1\n\na=2", {}},
        RewriteCase{"RepeatedKeysAllUpdated", "a=1\na=5", Settings({{"a", "2"}}), "a=2\na=2", {}},
        RewriteCase{"RepeatedKeysWithoutUpdateStay", "a=1\na=5", Settings({{"b", "2"}}), "a=1\na=5\n\nb=2", {}},
        RewriteCase{"FurtherEqualsSignsBelongToTheValue",
                    "key3 = value=3\nk=v",
                    Settings({{"k", "x"}}),
                    "key3=value=3\nk=x",
                    {}},
        RewriteCase{"KeysAreCaseSensitive", "A=1", Settings({{"a", "2"}}), "A=1\n\na=2", {}},
        RewriteCase{"InnerSpacesOfKeysCount", "a b = 1", Settings({{"a b", "2"}}), "a b=2", {}},
        RewriteCase{
            "NewKeysKeepTheirOrder", "x=0", Settings({{"c", "1"}, {"a", "2"}, {"b", "3"}}), "x=0\n\nc=1\na=2\nb=3", {}},
        RewriteCase{"BytesThatAreNotSpacePassThrough",
                    "\xEF\xBB\xBFk=\xFF\n\0x=\0"s,
                    Settings({{"n", "1"}}),
                    "\xEF\xBB\xBFk=\xFF\n\0x=\0\n\nn=1"s,
                    {}}),
    [](const auto& info) { return info.param.name; });

// A save gathers the pieces and writes them later, from where they point:
// unchanged lines come as whole runs of the old text, nothing is copied.
TEST(RewriteConf, HandsOverRunsOfTheTextItself) {
    std::string text = "# head\na=1\nb=2\n c = 3 \nd=4\ne=5";
    // Must outlive the pieces, because the new value "9" is viewed in place here.
    StringMap updates = Updates({{"b", "9"}, {"z", "0"}});
    std::vector<std::string_view> pieces;
    auto invalid = RewriteConf(text, updates, [&](std::string_view piece) { pieces.push_back(piece); });
    ASSERT_TRUE(invalid);
    // Offset 11 is where "b=2" starts, 14 is the line feed after its old value, and 22 is the one
    // ending " c = 3 ". That line comes in three pieces because its spaces are dropped.
    std::vector<std::string_view> expected = {std::string_view(text).substr(0, 11),
                                              "b=",
                                              "9",
                                              std::string_view(text).substr(14, 1),
                                              "c",
                                              "=",
                                              "3",
                                              std::string_view(text).substr(22),
                                              "\n",
                                              "\n",
                                              "z",
                                              "=",
                                              "0"};
    // Compares contents only, and is fatal so that the indexing below stays in range.
    ASSERT_EQ(pieces, expected);
    EXPECT_EQ(pieces[0].data(), text.data());
    EXPECT_EQ(pieces[1].data(), text.data() + 11);
    EXPECT_EQ(pieces[2].data(), updates.At(0).value.data());
    EXPECT_EQ(pieces[7].data(), text.data() + 22);
    EXPECT_TRUE(invalid->empty());
}

}  // namespace
}  // namespace mevo
