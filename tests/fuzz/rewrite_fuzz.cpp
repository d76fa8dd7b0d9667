// The rewrite of a configuration text, checked line by line against the rules
// of the file format.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "command_config.h"
#include "reference.h"
#include "util/config/config.h"
#include "util/config/rewrite.h"

// The abort is what the fuzzer records as a failing input. Unlike assert, this check stays on when
// NDEBUG is defined.
#define CHECK(condition)  \
    do {                  \
        if (!(condition)) \
            std::abort(); \
    } while (false)

namespace {

// The result of the model below: the lines of the new text, and those among them that are neither
// blank, comment nor setting, both in the order of the text.
struct Expected {
    std::vector<std::string> lines;
    std::vector<std::string> invalid;
};

// A plain second implementation to compare with. It first goes through the old lines, then appends
// the updates whose key it did not meet. For the text "b = 2\nx" and the updates b=3 and c=4 it
// gives "b=3", "x", an empty line and "c=4", with "x" as invalid.
Expected ExpectedRewrite(const std::string& text, const mevo::StringMap& updates) {
    Expected expected;
    std::set<std::string> seen;
    for (const std::string& line : reference::SplitLines(text)) {
        std::string trimmed = reference::Trim(line);
        std::size_t equals = trimmed.find('=');
        // The test for an empty line comes first, as the next one reads its first character. A
        // comment wins over a setting: "#a=1" is kept and never updated.
        if (trimmed.empty() || trimmed[0] == '#') {
            expected.lines.push_back(trimmed);
        } else if (equals == std::string::npos) {
            expected.lines.push_back(trimmed);
            expected.invalid.push_back(trimmed);
        } else {
            std::string key = reference::Trim(trimmed.substr(0, equals));
            std::string value = reference::Trim(trimmed.substr(equals + 1));
            if (auto position = updates.Find(key))
                value = updates.At(*position).value.view();
            expected.lines.push_back(key + "=" + value);
            // A key that occurs twice is updated on both lines, and being in the set keeps it from
            // being appended again.
            seen.insert(key);
        }
    }
    // One empty line goes before the first appended setting and none between the later ones. Where
    // nothing is appended, none is added.
    bool separated = false;
    for (const auto& [key, value] : updates) {
        if (seen.count(std::string(key.view())))
            continue;
        if (!separated)
            expected.lines.emplace_back();
        separated = true;
        expected.lines.push_back(std::string(key.view()) + "=" + std::string(value.view()));
    }
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    mevo::StringMap updates;
    bool commentKey = false;
    for (int count = provider.ConsumeIntegralInRange(0, 6); count > 0; --count) {
        std::string argument = provider.ConsumeRandomLengthString(24);
        if (auto setting = mevo::parseKV(argument)) {
            CHECK(updates.TrySet(setting->key, setting->value));
            // A setting whose key begins with "#" is written as a line that reads back as a
            // comment. The next rewrite does not find the key and appends it again, so the last
            // check below leaves such inputs out.
            commentKey = commentKey || setting->key.front() == '#';
        }
    }
    std::string text = provider.ConsumeRemainingBytesAsString();

    auto rewritten = mevo::RewriteConfText(text, updates);
    CHECK(rewritten);
    std::string rewrite(rewritten->text.view());
    Expected expected = ExpectedRewrite(text, updates);
    CHECK(reference::SplitLines(rewrite) == expected.lines);
    CHECK(std::vector<std::string>(rewritten->invalidLines.begin(), rewritten->invalidLines.end()) == expected.invalid);

    // Every piece points into the text, into the updates or at a one-byte
    // constant, so that a save can gather pieces and write them later.
    auto within = [](std::string_view piece, std::string_view whole) {
        // The end is inclusive, so an empty piece at the very end of a text still counts as lying
        // within it.
        return piece.data() >= whole.data() && piece.data() + piece.size() <= whole.data() + whole.size();
    };
    std::string joined;
    // The same rewrite, handed out piece by piece: joined, the pieces must give the text that
    // RewriteConfText returned whole.
    auto invalid = mevo::RewriteConf(text, updates, [&](std::string_view piece) {
        bool fromUpdates = false;
        for (const auto& [key, value] : updates)
            fromUpdates = fromUpdates || within(piece, key) || within(piece, value);
        CHECK(within(piece, text) || fromUpdates || piece == "=" || piece == "\n");
        joined.append(piece);
    });
    CHECK(invalid);
    CHECK(joined == rewrite);

    // A save of the saved text changes nothing.
    if (!commentKey) {
        auto again = mevo::RewriteConfText(rewrite, updates);
        CHECK(again && again->text == rewrite);
    }
    return 0;
}
