#include "util/config/config.h"

#include <chrono>

#include "util/file.h"
#include "util/lock.h"
#include "util/output.h"
#include "util/replace_file.h"

namespace mevo {

const std::string ConfigFilePath = "/etc/mevo/mevo.conf";

namespace {

StringMap kvMap;

// A run waiting for another's save gives up after this long.
constexpr std::chrono::seconds kLockTimeout{10};

void AppendSetting(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value);
}

}  // namespace

void Set(std::string_view key, std::string_view value) { kvMap.Set(key, value); }

std::optional<std::string> Get(std::string_view key) {
    if (auto position = kvMap.Find(key))
        return kvMap.At(*position).second;
    return std::nullopt;
}

StringMap KeyValues() { return kvMap; }

Expected<std::string> GetConfigFileContent() { return ReadRegularFile(ConfigFilePath); }

Rewrite RewriteConf(std::string_view text, const StringMap& updates) {
    Rewrite result;
    std::size_t appendedSize = 0;
    for (const auto& [key, value] : updates)
        appendedSize += key.size() + value.size() + 2;
    result.text.reserve(text.size() + appendedSize + 1);

    std::vector<bool> seen(updates.size());
    for (std::size_t start = 0;;) {
        std::size_t newline = text.find('\n', start);
        std::string_view line = Trim(text.substr(start, newline - start));
        if (line.empty() || line.front() == '#') {
            result.text.append(line);
        } else if (auto setting = SplitAtFirstEquals(line)) {
            std::string_view key = Trim(setting->key);
            std::string_view value = Trim(setting->value);
            if (auto position = updates.Find(key)) {
                seen[*position] = true;
                value = updates.At(*position).second;
            }
            AppendSetting(result.text, key, value);
        } else {
            result.invalidLines.push_back(line);
            result.text.append(line);
        }
        // Every line is followed by "\n": if not by the next line, then by
        // the empty line that each save appends.
        result.text.push_back('\n');
        if (newline == std::string_view::npos)
            break;
        start = newline + 1;
    }

    for (std::size_t position = 0; position < updates.size(); ++position) {
        if (seen[position])
            continue;
        const auto& [key, value] = updates.At(position);
        result.text.push_back('\n');
        AppendSetting(result.text, key, value);
    }
    return result;
}

std::optional<SaveFailure> SaveConf() {
    auto writeFailure = [](Error error) { return SaveFailure{SaveFailure::Stage::Write, std::move(error)}; };

    std::string directory = GetParentPath(ConfigFilePath);
    if (!FileExist(ConfigFilePath)) {
        if (Error error = MakeDirs(directory))
            return writeFailure(Error("创建文件夹 " + directory + " 失败: " + error.message()));
    }

    // Held from before the read until the new text is in place, so that two
    // runs at once cannot both start from the old text and lose one's keys.
    auto lock = LockDirectory(directory, ConfigFilePath, kLockTimeout);
    if (!lock)
        return writeFailure(lock.error());

    std::string text;
    if (FileExist(ConfigFilePath)) {
        auto content = GetConfigFileContent();
        if (!content)
            return SaveFailure{SaveFailure::Stage::Read, content.error()};
        text = std::move(*content);
    }

    Rewrite rewrite = RewriteConf(text, KeyValues());
    for (std::string_view line : rewrite.invalidLines)
        Print(std::string("kv invalid: ").append(line).append("\n"));

    if (Error error = ReplaceFileContents(ConfigFilePath, rewrite.text))
        return writeFailure(std::move(error));
    return std::nullopt;
}

}  // namespace mevo
