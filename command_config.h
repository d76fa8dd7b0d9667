#pragma once

#include <span>
#include <string_view>

#include "util/base/error.h"
#include "util/base/string_map.h"
#include "util/base/text.h"

namespace mevo {

// Why an argument is not a setting: the message, and the trimmed argument
// that follows it, printed with its line feeds shown as "\n" where
// showLineFeeds is set (the message then stays on one line).
struct ArgumentError {
    std::string_view message;
    std::string_view argument;
    bool showLineFeeds = false;
};

// One key=value argument, trimmed, the views pointing into the argument; or
// why it is not one.
Expected<KeyValueText, ArgumentError> parseKV(std::string_view argument);

// Parses the arguments: the valid settings among them, in the order of their
// keys' first appearance, a later value for a key winning. Reports each
// invalid argument. Reads no file. Fails only for lack of memory.
Expected<StringMap> readConfig(std::span<const char* const> arguments);

// Prints the configuration file, or why it cannot be read. Returns the exit
// status: 0, also when the file cannot be read, but 1 when standard output
// would not take the text (other than a reader that went away) or is the
// file itself.
int showConfig();

// The config command: stores and saves the settings given, or shows the file
// when none is valid. Returns the exit status.
int startConfig(std::span<const char* const> arguments);

}  // namespace mevo
