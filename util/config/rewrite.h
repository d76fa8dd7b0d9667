#pragma once

#include <string_view>

#include "util/base/function_ref.h"
#include "util/base/string.h"
#include "util/base/string_map.h"
#include "util/base/text.h"
#include "util/base/vector.h"

namespace mevo {

// Receives the new text piece by piece. Every piece points into the old
// text, into the updates or at a constant, and stays valid as long as they
// do, so pieces can be gathered and written later without being copied.
using PieceSink = FunctionRef<void(std::string_view)>;

// Receives the lines of a text that are neither blank, comment nor setting,
// trimmed, as views into the text.
using InvalidLineSink = FunctionRef<void(std::string_view)>;

// Rewrites a configuration text with the updates merged in, handing the new
// text to out. Every line comes out trimmed, setting lines as key=value with
// the updated value where there is one; then, if the text lacks any of the
// updated keys, an empty line and those updates. The lines are joined with
// "\n", without one at the end. Lines that come out as they went in are
// handed over as whole runs, straight from text.
//
// Hands each line that is neither blank, comment nor setting to invalid as
// it is found, and keeps none of them; fails only for lack of memory.
//
// Other places know the file format and must change with it: the fuzzers'
// reference (tests/fuzz/reference.h), the Ansible module's reading of the
// file (ansible/plugins/modules/mevo_config.py) and the bash completion's
// list of keys (completion/mevo).
Fallible<> RewriteConf(std::string_view text, const StringMap& updates, PieceSink out, InvalidLineSink invalid);

// Hands the invalid lines of text to invalid, in order, as RewriteConf finds
// them: a save reports them from the old text once its lock is released,
// without a list of them, which for a file of short lines would take many
// times the file's size. The invalid lines of the part of a text from the
// start of its first one (trimmed, as handed over) on are the same.
void ForEachInvalidLine(std::string_view text, InvalidLineSink invalid);

// The new text, joined, and the invalid lines (views into the old text):
// for tests, benchmarks and fuzzers.
struct RewrittenText {
    String text;
    Vector<std::string_view> invalidLines;
};
Fallible<RewrittenText> RewriteConfText(std::string_view text, const StringMap& updates);

}  // namespace mevo
