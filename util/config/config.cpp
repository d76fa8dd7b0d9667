#include "util/config/config.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>

#include "util/config/rewrite.h"
#include "util/file.h"
#include "util/save/replacement.h"
#include "util/save/target.h"
#include "util/system/file_identity.h"
#include "util/system/system.h"

namespace mevo {
namespace {

StringMap kvMap;

// The file's directory, where the check of the run's outputs opened it
// before the save: the save goes on with it instead of walking to it again.
std::optional<Directory> checkedDirectory;

// The directory that names the file's directory ("/etc/"), which must be
// flushed when the save creates the latter.
constexpr std::string_view kParentDirectoryPath =
    ConfigDirectoryPath.substr(0, ConfigDirectoryPath.rfind('/', ConfigDirectoryPath.size() - 2) + 1);

using Stage = SaveFailure::Stage;

template <typename T = void>
using SaveExpected = Expected<T, SaveFailure>;

// Creates the file's directory and flushes the one that names it, so that
// a save that succeeds survives a power cut as a whole and not as a file
// whose directory is lost.
SaveExpected<> CreateConfigDirectory() {
    TRY(Marked<SaveFailure>(Stage::MakeDirectory, MakeDirs(ConfigDirectoryPath)));
    auto flushed = []() -> Expected<> {
        Directory parent = TRY(As("fsync", OpenDirectory(kParentDirectoryPath)));
        return FlushDirectory(parent);
    };
    return Marked<SaveFailure>(Stage::Write, InFile(kParentDirectoryPath, flushed()));
}

// The file's directory, created when it is missing. It serves the lock and
// the look-up of the file. A directory that exists but cannot be reached
// (another user's link on the way, say) fails as a file that cannot be read.
SaveExpected<Directory> OpenConfigDirectory() {
    if (checkedDirectory) {
        Directory directory = std::move(*checkedDirectory);
        checkedDirectory.reset();
        return directory;
    }
    auto directory = OpenDirectory(ConfigDirectoryPath);
    if (!directory && (directory.error().errnum == ENOENT || directory.error().errnum == ENOTDIR)) {
        TRY(CreateConfigDirectory());
        directory = OpenDirectory(ConfigDirectoryPath);
    }
    return Marked<SaveFailure>(Stage::Read, std::move(directory));
}

// The file's text rewritten with the updates merged in (see RewriteConf),
// noting in withInvalidLines the part of the text from its first invalid
// line on, once the rewrite has run to the end.
Expected<> RewriteWithUpdates(std::string_view text, PieceSink out, std::string_view& withInvalidLines) {
    std::string_view found;
    auto rewritten = RewriteConf(text, kvMap, out, [&](std::string_view line) {
        if (found.empty())
            found = After(text, static_cast<std::size_t>(line.data() - text.data()));
    });
    TRY(As("write", rewritten));
    withInvalidLines = found;
    return {};
}

// failure, its error naming the file where it names no other path: the
// steps of a save and of showing know only the file they work on, and the
// failures of the output name it.
template <typename Failure>
Failure OfTheFile(Failure failure) {
    failure.error = InFile(ConfigFilePath, std::move(failure.error));
    return failure;
}

// The status of the file that the save finds in directory: what is at its
// name there, walked through only where that is a link. None where there
// is nothing, or nothing the save would take.
std::optional<struct stat> FileStatusIn(const Directory& directory) {
    // The name is the end of ConfigFilePath, and so ends a C string.
    auto named = sys::Fstatat(directory.fd.get(), ConfigFileName.data(), AT_SYMLINK_NOFOLLOW);
    if (!named)
        return std::nullopt;
    if (!S_ISLNK(named->st_mode))
        return *named;
    auto target = LocateTarget(ConfigFileName, &directory);
    if (!target || !target->existing)
        return std::nullopt;
    return target->status;
}

}  // namespace

Expected<> Set(std::string_view key, std::string_view value) {
    return InFile(ConfigFilePath, As("write", kvMap.TrySet(key, value)));
}

std::optional<std::string_view> Get(std::string_view key) {
    if (auto position = kvMap.Find(key))
        return kvMap.At(*position).value.view();
    return std::nullopt;
}

const StringMap& KeyValues() { return kvMap; }

OutputsIntoTheFile FindOutputsIntoTheFile(const struct stat& output, const struct stat& error) {
    // Only a regular file with a name can be it (not a pipe, a terminal or
    // a memfd); the walk to the file is made only for such a one.
    auto mayBe = [](const struct stat& status) { return S_ISREG(status.st_mode) && status.st_nlink > 0; };
    if (!mayBe(output) && !mayBe(error))
        return {};
    auto directory = OpenDirectory(ConfigDirectoryPath);
    if (!directory)
        return {};
    auto file = FileStatusIn(*directory);
    checkedDirectory = std::move(*directory);
    if (!file)
        return {};
    return {mayBe(output) && SameFile(output, *file), mayBe(error) && SameFile(error, *file)};
}

Expected<void, ShowFailure> GetConfigFileContent(const struct stat& output,
                                                 FunctionRef<Expected<>(std::string_view)> consume) {
    using Kind = ShowFailure::Kind;
    auto target = LocateTarget(ConfigFilePath, nullptr);
    if (!target)
        return Unexpected(OfTheFile(ShowFailure{Kind::Read, std::move(target).error()}));
    if (!target->existing)
        return Unexpected(OfTheFile(ShowFailure{Kind::Read, Fail("open", ENOENT).error()}));
    if (S_ISREG(output.st_mode) && SameFile(output, target->status))
        return Unexpected(
            OfTheFile(ShowFailure{Kind::OutputIsTheFile, Fail("read", "input file is output file").error()}));
    if (S_ISDIR(target->status.st_mode))
        return Unexpected(OfTheFile(ShowFailure{Kind::Read, Fail("read", EISDIR).error()}));
    bool outputFailed = false;
    auto shown = ReadInPieces(target->existing.get(), [&](std::string_view piece) {
        auto written = consume(piece);
        outputFailed = !written;
        return written;
    });
    if (!shown)
        return Unexpected(OfTheFile(ShowFailure{outputFailed ? Kind::Output : Kind::Read, std::move(shown).error()}));
    return {};
}

SaveReport SaveConf() {
    SaveReport report;
    auto directory = OpenConfigDirectory();
    if (!directory) {
        report.failure = OfTheFile(std::move(directory).error());
        return report;
    }
    std::string_view withInvalidLines;
    ReplaceReport replaced = ReplaceFile(*directory, ConfigFileName, [&](std::string_view text, PieceSink out) {
        withInvalidLines = {};
        return RewriteWithUpdates(text, out, withInvalidLines);
    });
    report.text = std::move(replaced.oldText);
    report.file = replaced.file;
    if (replaced.failure) {
        bool read = replaced.failure->stage == ReplaceFailure::Stage::Read;
        report.failure = OfTheFile(SaveFailure{read ? Stage::Read : Stage::Write, std::move(replaced.failure->error)});
        // A text that did not stay the file's is not reported on.
        if (read)
            return report;
    }
    report.withInvalidLines = withInvalidLines;
    return report;
}

}  // namespace mevo
