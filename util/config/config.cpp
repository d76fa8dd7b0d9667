#include "util/config/config.h"

#include <chrono>
#include <memory>

#include "util/config/rewrite.h"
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

// The file is read and its new text written in pieces of this size, so that
// a save needs little memory and keeps its data in the processor's caches.
constexpr std::size_t kChunkSize = 256 * 1024;

SaveFailure WriteFailure(Error error) { return SaveFailure{SaveFailure::Stage::Write, std::move(error)}; }
SaveFailure ReadFailure(Error error) { return SaveFailure{SaveFailure::Stage::Read, std::move(error)}; }

}  // namespace

void Set(std::string_view key, std::string_view value) { kvMap.Set(key, value); }

std::optional<std::string> Get(std::string_view key) {
    if (auto position = kvMap.Find(key))
        return kvMap.At(*position).second;
    return std::nullopt;
}

StringMap KeyValues() { return kvMap; }

Expected<std::string> GetConfigFileContent() { return ReadRegularFile(ConfigFilePath); }

std::optional<SaveFailure> SaveConf() {
    std::string directory = GetParentPath(ConfigFilePath);
    if (!FileExist(ConfigFilePath)) {
        if (Error error = MakeDirs(directory))
            return WriteFailure(Error("创建文件夹 " + directory + " 失败: " + error.message()));
    }

    // Held from before the read until the new text is in place, so that two
    // runs at once cannot both start from the old text and lose one's keys.
    auto lock = LockDirectory(directory, ConfigFilePath, kLockTimeout);
    if (!lock)
        return WriteFailure(lock.error());

    UniqueFd source;
    if (FileExist(ConfigFilePath)) {
        auto opened = OpenForReading(ConfigFilePath);
        if (!opened)
            return ReadFailure(opened.error());
        source = std::move(*opened);
    }

    // The new text is written while the old one is read. A failed write is
    // kept and the reading goes on to the end, so that every invalid line is
    // still reported and a failed read still decides the outcome, just as
    // when the whole file is read before anything is written.
    Error writeError;
    auto replacement = FileReplacement::Begin(ConfigFilePath);
    if (!replacement)
        writeError = replacement.error();
    std::string out;
    out.reserve(2 * kChunkSize);
    auto flush = [&] {
        if (!writeError)
            writeError = replacement->Write(out);
        out.clear();
    };

    StringMap updates = KeyValues();
    ConfRewriter rewriter(updates);
    if (source) {
        auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
        for (;;) {
            auto count = ReadSome(source.get(), std::span(buffer.get(), kChunkSize), ConfigFilePath);
            if (!count)
                return ReadFailure(count.error());
            if (*count == 0)
                break;
            rewriter.Feed(std::string_view(buffer.get(), *count), out);
            if (out.size() >= kChunkSize)
                flush();
        }
    }
    rewriter.Finish(out);
    flush();

    for (const std::string& line : rewriter.invalidLines())
        Print("kv invalid: " + line + "\n");
    if (writeError)
        return WriteFailure(std::move(writeError));
    if (Error error = replacement->Commit())
        return WriteFailure(std::move(error));
    return std::nullopt;
}

}  // namespace mevo
