#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/text.h"

namespace mevo {

// Where the configuration file lives; nothing changes it.
extern const std::string ConfigFilePath;

// The updates of this run.
void Set(std::string_view key, std::string_view value);
std::optional<std::string> Get(std::string_view key);
// An independent copy of the updates, in the order their keys were first set.
StringMap KeyValues();

// The file's bytes as they are.
Expected<std::string> GetConfigFileContent();

// The configuration text with updates merged in. Every line comes out
// trimmed; setting lines as key=value with the updated value where there is
// one; an empty line follows the last one, then the updates the text did not
// have. The lines are joined with "\n", without one at the end.
//
// The result points into the text and the updates given, which must outlive
// it: the new text is the run of pieces, each unchanged stretch of lines one
// piece of the old text, so that nothing is copied before it is written.
struct Rewrite {
    std::vector<std::string_view> pieces;
    // Lines that are neither blank, comment nor setting, trimmed.
    std::vector<std::string_view> invalidLines;

    std::string Text() const;
};
Rewrite RewriteConf(std::string_view text, const StringMap& updates);

// A failed save: reading the existing file failed (Read), or anything from
// creating the directory to replacing the file did (Write).
struct SaveFailure {
    enum class Stage { Read, Write };
    Stage stage;
    Error error;
};

// Merges the updates into the file. Reports each invalid line of the file on
// standard output as "kv invalid: line".
std::optional<SaveFailure> SaveConf();

}  // namespace mevo
