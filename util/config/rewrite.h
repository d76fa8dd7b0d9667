#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace mevo {

// Finds a line's key among the updates, with a table of its own: the look-up
// runs for every setting line of the file, and most of them are not updated,
// which a glance at the lengths and last bytes of the updated keys often
// settles at once.
class UpdateFinder {
public:
    explicit UpdateFinder(const StringMap& updates);
    std::optional<std::size_t> Find(std::string_view key) const;

private:
    // The hash kept beside the position spares most comparisons of keys.
    struct Slot {
        std::uint64_t hash;
        std::size_t position;
    };
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

    const StringMap& updates_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::uint64_t lengths_ = 0;
    std::bitset<256> lastBytes_;
};

// Rewrites a configuration text handed over in chunks of any size, with the
// updates merged in. Every line comes out trimmed, setting lines as
// key=value with the updated value where there is one; an empty line follows
// the last line, then the updates the text did not have. The lines are
// joined with "\n", without one at the end.
class ConfRewriter {
public:
    // The updates must outlive the rewriter.
    explicit ConfRewriter(const StringMap& updates);

    // Appends the rewritten complete lines of chunk to out; a line that the
    // chunk does not finish waits for the next one.
    void Feed(std::string_view chunk, std::string& out);
    // Appends the last line, the empty line and the new settings.
    void Finish(std::string& out);

    // Lines that are neither blank, comment nor setting, trimmed.
    std::vector<std::string>& invalidLines() { return invalidLines_; }

private:
    // A line split for writing: key alone for a line that is no setting.
    struct Line {
        std::string_view key;
        std::string_view value;
        bool setting = false;
        bool unchanged = false;  // it is written exactly as it was read
    };
    Line Parse(std::string_view line);
    static void Append(const Line& line, std::string& out);
    void RewriteCompleteLines(std::string_view lines, std::string& out);
    void RewriteLine(std::string_view line, std::string& out);

    const StringMap& updates_;
    UpdateFinder finder_;
    std::vector<bool> seen_;
    std::vector<std::string> invalidLines_;
    std::string partial_;
};

// The whole text at once.
struct Rewrite {
    std::string text;
    std::vector<std::string> invalidLines;
};
Rewrite RewriteConf(std::string_view text, const StringMap& updates);

}  // namespace mevo
