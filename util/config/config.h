#pragma once

#include <functional>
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
// The updates, in the order their keys were first set; a view of the store,
// not a copy.
const StringMap& KeyValues();

// Hands the file's bytes, as they are, to consume, piece by piece: showing
// a file of any size needs no more memory than one piece.
Expected<> GetConfigFileContent(const std::function<void(std::string_view)>& consume);

// A failed save and the step it failed at: reading the existing file
// (Read), creating the file's directory (MakeDirectory), or anything else
// up to the replaced file (Write).
struct SaveFailure {
    enum class Stage { Read, MakeDirectory, Write };
    Stage stage;
    Error error;
};

// Merges the updates into the file (see RewriteConf for how the text is
// rebuilt). Reports each invalid line of the file on standard output as
// "kv invalid: line", once the lock is released: a reader that does not
// keep up must not hold up other runs. Lack of memory fails like any other
// failure, with the reason "cannot allocate memory".
Expected<void, SaveFailure> SaveConf();

}  // namespace mevo
