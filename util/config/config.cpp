#include "util/config/config.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "util/config/rewrite.h"
#include "util/file.h"
#include "util/lock.h"
#include "util/output.h"
#include "util/replace_file.h"

namespace mevo {

const std::string ConfigFilePath = "/etc/mevo/mevo.conf";

namespace {

StringMap kvMap;

using Stage = SaveFailure::Stage;

template <typename T = void>
using SaveExpected = Expected<T, SaveFailure>;

// The outcome of a step of the save, its failure marked with the stage.
template <typename T>
SaveExpected<T> At(Stage stage, Expected<T> outcome) {
    if (!outcome)
        return Unexpected(SaveFailure{stage, std::move(outcome).error()});
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(outcome).value();
}

// Creates the file's directory and flushes the one that names it, so that
// a save that succeeds survives a power cut as a whole and not as a file
// whose directory is lost.
SaveExpected<> CreateDirectory(const std::string& directory) {
    TRY(At(Stage::MakeDirectory, MakeDirs(directory)));
    std::string parent = GetParentPath(directory);
    UniqueFd fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::fsync(fd.get()) != 0)
        return At<void>(Stage::Write, SystemError("fsync", parent, errno));
    return {};
}

// The file's directory, created when it is missing. It is opened once and
// serves the lock, the look-up of the file and the flush.
SaveExpected<Directory> OpenConfigDirectory(const std::string& path) {
    auto directory = OpenDirectory(path, ConfigFilePath);
    if (!directory && (directory.error().errnum == ENOENT || directory.error().errnum == ENOTDIR)) {
        TRY(CreateDirectory(path));
        directory = OpenDirectory(path, ConfigFilePath);
    }
    return At(Stage::Write, std::move(directory));
}

// The file to replace, in directory or, through trusted links, elsewhere:
// where it is, and the file as it is now, opened for reading.
struct ConfigFile {
    ReplaceTarget target;
    OpenedFile existing;
};

SaveExpected<ConfigFile> FindConfigFile(const Directory& directory, const std::string& directoryPath) {
    std::string name = ConfigFilePath.substr(directoryPath.size());
    OpenedFile file = TRY(At(Stage::Read, OpenExisting(directory.fd.get(), name, ConfigFilePath)));
    if (!file.IsLink()) {
        UniqueFd same(::fcntl(directory.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!same)
            return At<ConfigFile>(Stage::Write, SystemError("open", ConfigFilePath, errno));
        return ConfigFile{{Directory{std::move(same), directory.readable}, directoryPath, name}, std::move(file)};
    }
    std::string target = TRY(At(Stage::Read, ResolveTrustedLinks(ConfigFilePath, ConfigFilePath)));
    std::string targetDirectoryPath = GetParentPath(target);
    Directory targetDirectory = TRY(At(Stage::Write, OpenDirectory(targetDirectoryPath, ConfigFilePath)));
    name = target.substr(targetDirectoryPath.size());
    file = TRY(At(Stage::Read, OpenExisting(targetDirectory.fd.get(), name, ConfigFilePath)));
    if (file.IsLink())
        return At<ConfigFile>(Stage::Read, SystemError("open", ConfigFilePath, ELOOP));
    return ConfigFile{{std::move(targetDirectory), targetDirectoryPath, name}, std::move(file)};
}

// The text of the file, or none when there is no file yet. A file that is
// rewritten in place is read into memory: a mapping would show the new text
// in the invalid lines reported afterwards.
SaveExpected<FileText> ReadConfigFile(const OpenedFile& file, bool rewrittenInPlace) {
    if (!file.fd)
        return FileText();
    auto kind = rewrittenInPlace ? FileText::Kind::Copied : FileText::Kind::Mapped;
    return At(Stage::Read, FileText::Read(file, kind, ConfigFilePath));
}

// Rewrites text into replacement. Without a replacement the rewrite still
// runs, for the invalid lines it reports.
SaveExpected<std::vector<std::string_view>> Rewrite(std::string_view text, FileReplacement* replacement) {
    try {
        return RewriteConf(text, kvMap, [replacement](std::string_view piece) {
            if (replacement)
                replacement->Write(piece);
        });
    } catch (const std::bad_alloc&) {
        return At<std::vector<std::string_view>>(Stage::Read, SystemError("read", ConfigFilePath, ENOMEM));
    }
}

// The save up to the release of its lock. Under the lock it does I/O on the
// file only: the invalid lines it finds, views into text, are left for the
// caller to report once the lock is released. A file that cannot be read
// fails the save before one that cannot be replaced, and its invalid lines
// are reported in either case.
SaveExpected<> SaveLocked(std::optional<FileText>& text, std::vector<std::string_view>& invalidLines) {
    std::string directoryPath = GetParentPath(ConfigFilePath);
    Directory directory = TRY(OpenConfigDirectory(directoryPath));
    bool locked = TRY(At(Stage::Write, LockDirectory(directory.fd.get(), ConfigFilePath)));
    auto [target, existing] = TRY(FindConfigFile(directory, directoryPath));
    auto replacement = FileReplacement::Begin(locked ? std::move(directory.fd) : UniqueFd(), std::move(target),
                                              existing, ConfigFilePath);
    bool inPlace = replacement && replacement->strategy() == FileReplacement::Strategy::InPlace;
    text.emplace(TRY(ReadConfigFile(existing, inPlace)));
    invalidLines = TRY(Rewrite(text->view(), replacement ? &*replacement : nullptr));
    if (!replacement)
        return Unexpected(SaveFailure{Stage::Write, std::move(replacement).error()});
    return At(Stage::Write, replacement->Commit());
}

}  // namespace

void Set(std::string_view key, std::string_view value) { kvMap.Set(key, value); }

std::optional<std::string> Get(std::string_view key) {
    if (auto position = kvMap.Find(key))
        return kvMap.At(*position).second;
    return std::nullopt;
}

const StringMap& KeyValues() { return kvMap; }

Expected<> GetConfigFileContent(const std::function<void(std::string_view)>& consume) {
    return ReadInPieces(ConfigFilePath, ConfigFilePath, consume);
}

Expected<void, SaveFailure> SaveConf() {
    std::optional<FileText> text;
    std::vector<std::string_view> invalidLines;
    auto saved = SaveLocked(text, invalidLines);
    if (!saved && saved.error().stage == Stage::Read)
        return saved;
    BufferedOutput out;
    for (std::string_view line : invalidLines)
        out.Print("kv invalid: ", line, "\n");
    return saved;
}

}  // namespace mevo
