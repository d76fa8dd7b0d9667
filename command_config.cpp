#include "command_config.h"

#include "util/config/config.h"
#include "util/file.h"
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

void PrintError(std::string_view prefix, const Error& error) {
    Print(prefix, error.operation, " ", error.path, ": ", Reason(error), "\n");
}

}  // namespace

Expected<KeyValueText, std::string> parseKV(std::string_view argument) {
    std::string_view trimmed = Trim(argument);
    auto setting = SplitAtFirstEquals(trimmed);
    if (!setting)
        return Unexpected("len kv not equal 2: " + std::string(trimmed));
    std::string_view key = Trim(setting->key);
    std::string_view value = Trim(setting->value);
    if (key.empty())
        return Unexpected("key is empty: " + std::string(trimmed));
    // The file is line-based: a line feed would split the setting in two
    // and store a second one nobody asked for.
    if (key.find('\n') != std::string_view::npos || value.find('\n') != std::string_view::npos)
        return Unexpected("kv contains line feed: " + ShowLineFeeds(trimmed));
    return KeyValueText{key, value};
}

StringMap readConfig(std::span<const char* const> arguments) {
    StringMap settings;
    for (const char* argument : arguments) {
        auto setting = parseKV(argument);
        if (!setting) {
            Print(setting.error(), "\n");
            continue;
        }
        settings.Set(setting->key, setting->value);
    }
    return settings;
}

void showConfig() {
    if (auto shown = GetConfigFileContent([](std::string_view piece) { Print(piece); }); !shown) {
        PrintError("", shown.error());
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

    {
        BufferedOutput announcements;
        for (const auto& [key, value] : settings) {
            Set(key, value);
            announcements.Print(key, "=", value, "\n");
        }
    }

    auto saved = SaveConf();
    if (saved)
        return 0;
    const SaveFailure& failure = saved.error();
    switch (failure.stage) {
    case SaveFailure::Stage::Read:
        PrintError("读取配置文件失败: ", failure.error);
        return kExitReadFailed;
    case SaveFailure::Stage::MakeDirectory:
        PrintError("保存配置文件失败: 创建文件夹 " + GetParentPath(ConfigFilePath) + " 失败: ", failure.error);
        return kExitSaveFailed;
    case SaveFailure::Stage::Write:
        break;
    }
    PrintError("保存配置文件失败: ", failure.error);
    return kExitSaveFailed;
}

}  // namespace mevo
