// Trim against the reference, and parseKV: whatever it accepts is stored and
// read back unchanged.
#include <cstdlib>
#include <string>

#include "command_config.h"
#include "reference.h"
#include "util/base/string_map.h"
#include "util/base/text.h"
#include "util/config/config.h"
#include "util/config/rewrite.h"

#define CHECK(condition)  \
    do {                  \
        if (!(condition)) \
            std::abort(); \
    } while (false)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);

    std::string_view trimmed = mevo::Trim(input);
    CHECK(trimmed == reference::Trim(input));
    CHECK(mevo::Trim(trimmed) == trimmed);

    auto setting = mevo::parseKV(input);
    if (!setting)
        return 0;
    std::string key(setting->key), value(setting->value);
    CHECK(!key.empty() && key.find('=') == std::string::npos);
    CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    CHECK(mevo::Trim(key) == key && mevo::Trim(value) == value);

    // Stored in an empty file, the setting reads back as itself, unless its
    // key makes the line a comment.
    mevo::StringMap updates;
    CHECK(updates.TrySet(key, value));
    auto rewritten = mevo::RewriteConfText("", updates);
    CHECK(rewritten);
    std::vector<std::string> lines = reference::SplitLines(std::string(rewritten->text.view()));
    CHECK(lines.size() == 3 && lines[0].empty() && lines[1].empty());
    auto stored = mevo::parseKV(lines[2]);
    CHECK(stored);
    if (key[0] != '#')
        CHECK(std::string(stored->key) == key && std::string(stored->value) == value);
    return 0;
}
