#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/text.h"

namespace mevo {

// One key=value argument, trimmed, the views pointing into the argument; or
// the message that says why it is not one.
Expected<KeyValueText, std::string> parseKV(std::string_view argument);

// The valid settings among the arguments, in the order of their keys' first
// appearance; a later value for a key wins. Reports each invalid argument.
StringMap readConfig(std::span<const char* const> arguments);

// Prints the configuration file, or why it cannot be read.
void showConfig();

// The config command: stores and saves the settings given, or shows the file
// when none is valid. Returns the exit status.
int startConfig(std::span<const char* const> arguments);

}  // namespace mevo
