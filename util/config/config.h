#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// A failed save: reading the existing file failed (Read), or anything from
// creating the directory to replacing the file did (Write).
struct SaveFailure {
    enum class Stage { Read, Write };
    Stage stage;
    Error error;
};

// Merges the updates into the file (see ConfRewriter for how the text is
// rebuilt). Reports each invalid line of the file on standard output as
// "kv invalid: line".
std::optional<SaveFailure> SaveConf();

}  // namespace mevo
