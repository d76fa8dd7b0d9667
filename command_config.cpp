#include "command_config.h"

#include <string>

#include "util/config/config.h"
#include "util/output.h"

namespace mevo {
namespace {

constexpr int kExitReadFailed = 1;
constexpr int kExitSaveFailed = 3;

// Line feeds shown as the two characters \n, so that the message stays on
// one line.
std::string ShowLineFeeds(std::string_view text) {
    std::string shown;
    for (char c : text) {
        if (c == '\n')
            shown += "\\n";
        else
            shown += c;
    }
    return shown;
}

}  // namespace

Expected<KeyValueText> parseKV(std::string_view argument) {
    std::string_view trimmed = Trim(argument);
    auto setting = SplitAtFirstEquals(trimmed);
    if (!setting)
        return Error("len kv not equal 2: " + std::string(trimmed));
    std::string_view key = Trim(setting->key);
    std::string_view value = Trim(setting->value);
    if (key.empty())
        return Error("key is empty: " + std::string(trimmed));
    // The file is line-based: a line feed would split the setting in two
    // and store a second one nobody asked for.
    if (key.find('\n') != std::string_view::npos || value.find('\n') != std::string_view::npos)
        return Error("kv contains line feed: " + ShowLineFeeds(trimmed));
    return KeyValueText{key, value};
}

StringMap readConfig(std::span<const char* const> arguments) {
    StringMap settings;
    for (const char* argument : arguments) {
        auto setting = parseKV(argument);
        if (!setting) {
            Print(setting.error().message(), "\n");
            continue;
        }
        settings.Set(setting->key, setting->value);
    }
    return settings;
}

void showConfig() {
    if (Error error = GetConfigFileContent([](std::string_view piece) { Print(piece); })) {
        Print(error.message(), "\n");
        return;
    }
    Print("\n");
}

int startConfig(std::span<const char* const> arguments) {
    StringMap settings = readConfig(arguments);
    if (settings.empty()) {
        showConfig();
        return 0;
    }

    for (const auto& [key, value] : settings) {
        Set(key, value);
        Print(key, "=", value, "\n");
    }

    auto failure = SaveConf();
    if (!failure)
        return 0;
    if (failure->stage == SaveFailure::Stage::Read) {
        Print("读取配置文件失败: ", failure->error.message(), "\n");
        return kExitReadFailed;
    }
    Print("保存配置文件失败: ", failure->error.message(), "\n");
    return kExitSaveFailed;
}

}  // namespace mevo
