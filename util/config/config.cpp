#include "util/config/config.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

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

// Creates the file's directory when it is missing, and flushes the entry
// that names it, so that a save that succeeds survives a power cut as a
// whole and not as a file whose directory is lost.
std::optional<SaveFailure> EnsureDirectory(const std::string& directory) {
    bool existed = IsDirectory(directory);
    if (Error error = MakeDirs(directory))
        return WriteFailure(Error("创建文件夹 " + directory + " 失败: " + error.message()));
    if (existed)
        return std::nullopt;
    std::string parent = GetParentPath(directory);
    UniqueFd fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::fsync(fd.get()) != 0)
        return WriteFailure(SystemError("fsync", parent, errno));
    return std::nullopt;
}

// The save up to the release of its lock. Under the lock it does I/O on the
// file only: the invalid lines it finds are left in invalidLines, for the
// caller to report once the lock is released.
std::optional<SaveFailure> SaveLocked(std::vector<std::string>& invalidLines) {
    std::string directory = GetParentPath(ConfigFilePath);
    if (!FileExist(ConfigFilePath)) {
        if (auto failure = EnsureDirectory(directory))
            return failure;
    }

    auto lock = DirectoryLock::Acquire(directory, ConfigFilePath, kLockTimeout);
    if (!lock)
        return WriteFailure(lock.error());

    auto target = ResolveTrustedLinks(ConfigFilePath, ConfigFilePath);
    if (!target)
        return ReadFailure(target.error());
    UniqueFd source;
    if (FileExist(*target)) {
        auto opened = OpenForReading(*target, ConfigFilePath);
        if (!opened)
            return ReadFailure(opened.error());
        source = std::move(*opened);
    }

    // The new text is written while the old one is read. A failed write is
    // kept and the reading goes on to the end, so that every invalid line is
    // still reported and a failed read still decides the outcome, just as
    // when the whole file is read before anything is written.
    Error writeError;
    auto replacement = FileReplacement::Begin(std::move(*lock), *target, ConfigFilePath, source.get());
    if (!replacement)
        writeError = replacement.error();
    auto flush = [&](std::string& out) {
        if (!writeError)
            writeError = replacement->Write(out);
        out.clear();
    };

    StringMap updates = KeyValues();
    ConfRewriter rewriter(updates);
    try {
        std::string out;
        out.reserve(2 * kChunkSize);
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
                    flush(out);
            }
        }
        rewriter.Finish(out);
        flush(out);
    } catch (const std::bad_alloc&) {
        return ReadFailure(SystemError("read", ConfigFilePath, ENOMEM));
    }

    invalidLines = std::move(rewriter.invalidLines());
    if (writeError)
        return WriteFailure(std::move(writeError));
    if (Error error = replacement->Commit())
        return WriteFailure(std::move(error));
    return std::nullopt;
}

}  // namespace

void Set(std::string_view key, std::string_view value) { kvMap.Set(key, value); }

std::optional<std::string> Get(std::string_view key) {
    if (auto position = kvMap.Find(key))
        return kvMap.At(*position).second;
    return std::nullopt;
}

StringMap KeyValues() { return kvMap; }

Error GetConfigFileContent(const std::function<void(std::string_view)>& consume) {
    return ReadInPieces(ConfigFilePath, ConfigFilePath, consume);
}

std::optional<SaveFailure> SaveConf() {
    std::vector<std::string> invalidLines;
    auto failure = SaveLocked(invalidLines);
    if (failure && failure->stage == SaveFailure::Stage::Read)
        return failure;
    for (const std::string& line : invalidLines)
        Print("kv invalid: ", line, "\n");
    return failure;
}

}  // namespace mevo
