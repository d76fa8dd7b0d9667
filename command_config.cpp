#include "command_config.h"

#include <cerrno>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "util/config/config.h"
#include "util/output.h"

namespace mevo {
namespace {

constexpr int kExitReadFailed = 1;
constexpr int kExitShowFailed = 1;
constexpr int kExitSaveFailed = 3;

void PrintError(std::string_view prefix, const Error& error, std::string_view directory = {}) {
    char buffer[kReasonSize];
    std::string_view consequence = error.consequence.empty() ? "" : "; ";
    Print(prefix, directory.empty() ? "" : "创建文件夹 ", directory, directory.empty() ? "" : " 失败: ", error.operation,
          " ", error.path, ": ", Reason(error, buffer), consequence, error.consequence, "\n");
}

void PrintArgumentError(const ArgumentError& error) {
    BufferedOutput out;
    out.Print(error.message);
    std::string_view argument = error.argument;
    for (std::size_t lineFeed; error.showLineFeeds && (lineFeed = argument.find('\n')) != std::string_view::npos;) {
        out.Print(argument.substr(0, lineFeed), "\\n");
        argument.remove_prefix(lineFeed + 1);
    }
    out.Print(argument, "\n");
}

// Hands each setting to the store and announces it.
Expected<> StoreAndAnnounce(const StringMap& settings) {
    BufferedOutput announcements;
    for (const auto& [key, value] : settings) {
        TRY(Set(key, value));
        announcements.Print(key, "=", value, "\n");
    }
    return {};
}

int PrintSaveReport(const SaveReport& report) {
    {
        BufferedOutput out;
        for (std::string_view line : report.invalidLines)
            out.Print("kv invalid: ", line, "\n");
    }
    if (!report.failure)
        return 0;
    const SaveFailure& failure = *report.failure;
    switch (failure.stage) {
    case SaveFailure::Stage::Read:
        PrintError("读取配置文件失败: ", failure.error);
        return kExitReadFailed;
    case SaveFailure::Stage::MakeDirectory:
        PrintError("保存配置文件失败: ", failure.error, failure.directory);
        return kExitSaveFailed;
    case SaveFailure::Stage::Write:
        break;
    }
    PrintError("保存配置文件失败: ", failure.error);
    return kExitSaveFailed;
}

}  // namespace

Expected<KeyValueText, ArgumentError> parseKV(std::string_view argument) {
    std::string_view trimmed = Trim(argument);
    auto setting = SplitAtFirstEquals(trimmed);
    if (!setting)
        return Unexpected(ArgumentError{"len kv not equal 2: ", trimmed});
    std::string_view key = Trim(setting->key);
    std::string_view value = Trim(setting->value);
    if (key.empty())
        return Unexpected(ArgumentError{"key is empty: ", trimmed});
    // A line that begins with "#" is a comment: the file would never read
    // the setting back, and every save would add it again.
    if (key.starts_with('#'))
        return Unexpected(ArgumentError{"key starts with #: ", trimmed});
    // The file is line-based: a line feed would split the setting in two
    // and store a second one nobody asked for.
    if (key.find('\n') != std::string_view::npos || value.find('\n') != std::string_view::npos)
        return Unexpected(ArgumentError{"kv contains line feed: ", trimmed, true});
    return KeyValueText{key, value};
}

Expected<StringMap> readConfig(std::span<const char* const> arguments) {
    StringMap settings;
    for (const char* argument : arguments) {
        auto setting = parseKV(argument);
        if (!setting) {
            PrintArgumentError(setting.error());
            continue;
        }
        TRY(Named("write", ConfigFilePath, settings.TrySet(setting->key, setting->value)));
    }
    return settings;
}

int showConfig() {
    struct stat output {};
    ::fstat(STDOUT_FILENO, &output);
    bool endsLine = true;
    auto shown = GetConfigFileContent(output, [&](std::string_view piece) -> Expected<> {
        if (int errnum = Print(piece))
            return SystemError("write", "standard output", errnum);
        endsLine = piece.ends_with('\n');
        return {};
    });
    if (shown) {
        int errnum = Print("\n");
        return errnum == 0 || errnum == EPIPE ? 0 : kExitShowFailed;
    }
    const ShowFailure& failure = shown.error();
    switch (failure.kind) {
    case ShowFailure::Kind::Read:
        // A file cut off by a failed read still leaves its message a line
        // of its own.
        PrintError(endsLine ? "" : "\n", failure.error);
        return 0;
    case ShowFailure::Kind::Output:
        // A reader that stopped early (head, say) has what it wanted.
        if (failure.error.errnum == EPIPE)
            return 0;
        PrintError("", failure.error);
        return kExitShowFailed;
    case ShowFailure::Kind::OutputIsTheFile:
        break;
    }
    char buffer[kReasonSize];
    const Error& error = failure.error;
    PrintToStandardError(error.operation, " ", error.path, ": ", Reason(error, buffer), "\n");
    return kExitShowFailed;
}

int startConfig(std::span<const char* const> arguments) {
    auto settings = readConfig(arguments);
    if (settings && settings->empty())
        return showConfig();
    Expected<> stored = settings ? StoreAndAnnounce(*settings) : Unexpected(std::move(settings).error());
    if (!stored) {
        PrintError("保存配置文件失败: ", stored.error());
        return kExitSaveFailed;
    }
    return PrintSaveReport(SaveConf());
}

}  // namespace mevo
