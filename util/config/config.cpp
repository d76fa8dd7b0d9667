#include "util/config/config.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <type_traits>

#include "util/config/rewrite.h"
#include "util/file.h"
#include "util/file_identity.h"
#include "util/lock.h"
#include "util/replacement.h"
#include "util/system.h"
#include "util/target.h"

namespace mevo {
namespace {

StringMap kvMap;

// The directory that names the file's directory ("/etc/"), which must be
// flushed when the save creates the latter.
constexpr std::string_view kParentDirectoryPath =
    ConfigDirectoryPath.substr(0, ConfigDirectoryPath.rfind('/', ConfigDirectoryPath.size() - 2) + 1);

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
SaveExpected<> CreateConfigDirectory() {
    TRY(At(Stage::MakeDirectory, MakeDirs(ConfigDirectoryPath)));
    Naming naming{"fsync", kParentDirectoryPath};
    Directory parent = TRY(At(Stage::Write, OpenDirectory(kParentDirectoryPath, naming)));
    return At(Stage::Write, FlushDirectory(parent, kParentDirectoryPath));
}

// The file's directory, created when it is missing. It serves the lock and
// the look-up of the file. A directory that exists but cannot be reached
// (another user's link on the way, say) fails as a file that cannot be read.
SaveExpected<Directory> OpenConfigDirectory() {
    Naming naming{"open", ConfigFilePath};
    auto directory = OpenDirectory(ConfigDirectoryPath, naming);
    if (!directory && (directory.error().errnum == ENOENT || directory.error().errnum == ENOTDIR)) {
        TRY(CreateConfigDirectory());
        directory = OpenDirectory(ConfigDirectoryPath, naming);
    }
    return At(Stage::Read, std::move(directory));
}

// The file, held under the lock's flock on it from before it is read. A
// save by rename may have put another file at its name by the time the
// flock is had: the file is then located again, and that one locked.
// Where there is no file yet, nothing can be locked but the lock file, and
// the name, free or not, is what the save goes on with.
SaveExpected<Target> LocateHeldTarget(SaveLock& lock, Directory& directory) {
    for (;;) {
        Target target = TRY(At(Stage::Read, LocateTarget(ConfigFileName, &directory, ConfigFilePath)));
        if (!target.existing)
            return target;
        TRY(At(Stage::Write, lock.HoldFile(target.existing.get(), ConfigFilePath)));
        // What a save in place wrote while this one waited is the file now.
        target.status = TRY(At(Stage::Read, Named("open", ConfigFilePath, sys::Stat(target.existing.get()))));
        auto named = sys::StatAt(target.directory.fd.get(), target.name.c_str(), AT_SYMLINK_NOFOLLOW);
        if (named && SameFile(*named, target.status))
            return target;
    }
}

// The text of the file, or the empty text when there is no file yet. It is
// mapped where the replacement leaves the old file alone: no copy is made.
// A text to be written back, or one reported by a save that cannot replace
// the file, is read. Either way the save checks it with CheckIntact.
Expected<FileText> ReadCurrentText(const Target& target, const Expected<ReplacementPtr>& replacement) {
    if (!target.existing)
        return FileText();
    if (!replacement || replacement->get()->OverwritesOldText())
        return FileText::Read(target.existing.get(), target.status, ConfigFilePath);
    return FileText::Map(target.existing.get(), target.status, ConfigFilePath);
}

// Fails as a read when the text rewritten was not the file's (see
// CheckIntact); a write that faulted on the mapped text is such a failure.
SaveExpected<> CheckTextIntact(const Target& target, const FileText& text, bool writeFaulted = false) {
    if (!target.existing)
        return {};
    return At(Stage::Read, text.CheckIntact(target.existing.get(), target.status, writeFaulted));
}

// Rewrites text into replacement and returns the part of text that holds
// its invalid lines. A replacement that could not begin gets nothing, but
// the rewrite still runs, for the invalid lines it finds.
SaveExpected<std::string_view> RewriteInto(const Expected<ReplacementPtr>& replacement, std::string_view text) {
    Replacement* out = replacement ? replacement->get() : nullptr;
    std::string_view withInvalidLines;
    auto rewritten = RewriteConf(
        text, kvMap,
        [out](std::string_view piece) {
            if (out)
                out->Write(piece);
        },
        [&](std::string_view line) {
            if (withInvalidLines.empty())
                withInvalidLines = After(text, static_cast<std::size_t>(line.data() - text.data()));
        });
    TRY(At(Stage::Write, Named("write", ConfigFilePath, rewritten)));
    // Written now, so that the check of the text that follows covers every
    // byte the new text takes from it.
    if (out)
        out->Flush();
    return withInvalidLines;
}

// Puts the new text in place; false where the save was to create the file
// and another one created it first (see SaveLocked). A write from the
// mapped text that faulted (EFAULT) fails the save as a read, as the check
// of the text says why.
SaveExpected<bool> PutInPlace(Replacement& replacement, const Target& target, const FileText& text) {
    auto committed = replacement.Commit();
    if (!committed && committed.error().errnum == EEXIST && !target.existing)
        return false;
    if (!committed && committed.error().errnum == EFAULT)
        TRY(CheckTextIntact(target, text, true));
    TRY(At(Stage::Write, std::move(committed)));
    return true;
}

// One save of the file under lock, false where it lost the file's creation
// to another. The replacement begins before the read, which depends on it;
// still, a file that cannot be read fails the save before one that cannot
// be replaced, and the invalid lines of a file that could be read are
// reported in either case.
SaveExpected<bool> SaveOnce(SaveLock& lock, Directory& directory, SaveReport& report) {
    Target target = TRY(LocateHeldTarget(lock, directory));
    // Leftovers can only be told from the files of runs still saving under
    // the lock.
    if (lock.held())
        RemoveLeftovers(target);
    auto replacement = BeginReplacement(target, report.text, ConfigFilePath);
    report.text = TRY(At(Stage::Read, ReadCurrentText(target, replacement)));
    std::string_view withInvalidLines = TRY(RewriteInto(replacement, report.text.view()));
    // A replacement that could not begin writes nothing, and its failure
    // says why (another file put at the name, say, which also changes the
    // status of the old one): its text serves only for the invalid lines.
    if (replacement)
        TRY(CheckTextIntact(target, report.text));
    report.withInvalidLines = withInvalidLines;
    // Only now, with the invalid lines found, does a replacement that could
    // not begin fail the save.
    ReplacementPtr begun = TRY(At(Stage::Write, std::move(replacement)));
    return PutInPlace(*begun, target, report.text);
}

// The save, under its lock, which is released as this returns: before the
// caller prints anything. A first save can meet another without the lock
// file (another user's, who may not open root's), which creates the file
// first: it then saves again, onto that file, under its flock.
SaveExpected<> SaveLocked(SaveReport& report) {
    Directory directory = TRY(OpenConfigDirectory());
    SaveLock lock = TRY(At(Stage::Write, SaveLock::Take(directory, ConfigFileName, ConfigFilePath)));
    if (TRY(SaveOnce(lock, directory, report)) || TRY(SaveOnce(lock, directory, report)))
        return {};
    return At(Stage::Write, Expected<>(SystemError("rename", ConfigFilePath, EEXIST)));
}

}  // namespace

Expected<> Set(std::string_view key, std::string_view value) {
    return Named("write", ConfigFilePath, kvMap.TrySet(key, value));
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
    auto target = LocateTarget(ConfigFilePath, nullptr, ConfigFilePath);
    if (!target || !target->existing)
        return {};
    return {mayBe(output) && SameFile(output, target->status), mayBe(error) && SameFile(error, target->status)};
}

Expected<void, ShowFailure> GetConfigFileContent(const struct stat& output,
                                                 FunctionRef<Expected<>(std::string_view)> consume) {
    using Kind = ShowFailure::Kind;
    auto target = LocateTarget(ConfigFilePath, nullptr, ConfigFilePath);
    if (!target)
        return Unexpected(ShowFailure{Kind::Read, std::move(target).error()});
    if (!target->existing)
        return Unexpected(ShowFailure{Kind::Read, MakeError("open", ConfigFilePath, ENOENT)});
    if (S_ISREG(output.st_mode) && SameFile(output, target->status))
        return Unexpected(
            ShowFailure{Kind::OutputIsTheFile, MakeError("read", ConfigFilePath, 0, "input file is output file")});
    if (S_ISDIR(target->status.st_mode))
        return Unexpected(ShowFailure{Kind::Read, MakeError("read", ConfigFilePath, EISDIR)});
    bool outputFailed = false;
    auto shown = ReadInPieces(target->existing.get(), ConfigFilePath, [&](std::string_view piece) {
        auto written = consume(piece);
        outputFailed = !written;
        return written;
    });
    if (!shown)
        return Unexpected(ShowFailure{outputFailed ? Kind::Output : Kind::Read, std::move(shown).error()});
    return {};
}

SaveReport SaveConf() {
    SaveReport report;
    if (auto saved = SaveLocked(report); !saved)
        report.failure = std::move(saved).error();
    return report;
}

}  // namespace mevo
