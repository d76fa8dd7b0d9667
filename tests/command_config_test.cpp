/*
 * Runs parseKV over a table of arguments, each with the key and value it must yield or the message
 * it must be refused with. One test body serves both: a nonempty error in the case selects the
 * refusal check.
 */
#include <gtest/gtest.h>

#include <string>

#include "command_config.h"

namespace mevo {
namespace {

struct ParseCase {
    std::string argument;
    std::string key;
    std::string value;
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup and shows a case by its argument alone,
// quoted and with control characters escaped.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << testing::PrintToString(c.argument); }

class ParseKVTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseKVTest, ParsesOrExplains) {
    const ParseCase& c = GetParam();
    auto parsed = parseKV(c.argument);
    if (!c.error.empty()) {
        ASSERT_FALSE(parsed);
        std::string shown(parsed.error().argument);
        if (parsed.error().showLineFeeds) {
            // Shows line feeds the way PrintArgumentError does, so the expected text is the
            // message as printed. The loop ends because the replacement, a backslash and an n,
            // contains no line feed.
            for (std::size_t at; (at = shown.find('\n')) != std::string::npos;)
                shown.replace(at, 1, "\\n");
        }
        EXPECT_EQ(std::string(parsed.error().message) + shown, c.error);
        return;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->key, c.key);
    EXPECT_EQ(parsed->value, c.value);
}

// Only the first equals sign splits, so key3=value=3 gives key3 and value=3. A # matters only at
// the start of the key: x#=1 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseKVTest,
    testing::Values(ParseCase{"type=v2board", "type", "v2board", ""}, ParseCase{" key = value ", "key", "value", ""},
                    ParseCase{"key3=value=3", "key3", "value=3", ""}, ParseCase{"a=", "a", "", ""},
                    ParseCase{"a b=c d", "a b", "c d", ""},
                    ParseCase{"\xE3\x80\x80k\xC2\xA0=\xE2\x80\x83v\r", "k", "v", ""},
                    ParseCase{"a=1\r2", "a", "1\r2", ""},
                    // Messages carry the trimmed argument.
                    ParseCase{" a ", "", "", "len kv not equal 2: a"}, ParseCase{"", "", "", "len kv not equal 2: "},
                    ParseCase{" =b", "", "", "key is empty: =b"}, ParseCase{" \t= b", "", "", "key is empty: = b"},
                    // After the empty key: the file reads such a line as a comment.
                    ParseCase{" #x=1", "", "", "key starts with #: #x=1"},
                    ParseCase{"\xE3\x80\x80# x = 1", "", "", "key starts with #: # x = 1"},
                    ParseCase{"=#x", "", "", "key is empty: =#x"}, ParseCase{"x#=1", "x#", "1", ""},
                    ParseCase{"a=1\nb=2\n", "", "", "kv contains line feed: a=1\\nb=2"},
                    ParseCase{"a\nb=1", "", "", "kv contains line feed: a\\nb=1"}));

}  // namespace
}  // namespace mevo
