#include "util/config/config.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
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
// mapped where the replacement leaves the old file alone: no copy is made,
// and the save checks the mapping with CheckIntact. A text to be written
// back (ownCopy), or one reported by a save that cannot replace the file,
// is read.
Expected<FileText> ReadCurrentText(const Target& target, bool ownCopy) {
    if (!target.existing)
        return FileText();
    if (ownCopy)
        return FileText::Read(target.existing.get(), target.status, ConfigFilePath);
    return FileText::Map(target.existing.get(), target.status, ConfigFilePath);
}

// A replacement by rename that began in place after all writes over the
// old text: the text, perhaps mapped, is read anew into memory of its own.
Expected<> ReadAgainToOverwrite(const Target& target, FileText& text) {
    text = FileText();
    TRY(Named("read", ConfigFilePath, sys::SeekToStart(target.existing.get())));
    text = TRY(ReadCurrentText(target, true));
    return {};
}

// Fails as a read when the text rewritten was not the file's (see
// CheckIntact); a write that faulted on the mapped text is such a failure.
SaveExpected<> CheckTextIntact(const Target& target, const FileText& text, bool writeFaulted = false) {
    if (!target.existing)
        return {};
    return At(Stage::Read, text.CheckIntact(target.existing.get(), target.status, writeFaulted));
}

// The new text, handed to a replacement that begins only at the first
// piece that is not the old text's next bytes: a text that comes out as it
// was gets none, so no file is made or written. The start the new text
// shares with the old goes over as one run of the old text, which the
// pieces before would have been.
class ReplacementOnChange {
public:
    ReplacementOnChange(const Target& target, Expected<ReplacementKind> kind, const FileText& text)
        : target_(target), kind_(std::move(kind)), text_(text) {}

    void Write(std::string_view piece) {
        if (!changed_ && Continues(piece)) {
            shared_ += piece.size();
            return;
        }
        if (!changed_)
            Begin();
        if (replacement_ && !needsOwnText_)
            replacement_->Write(piece);
    }
    // After the last piece: a new text shorter than the old is a change too,
    // and so is any text where there was no file.
    void Finish() {
        if (!changed_ && (shared_ != text_.view().size() || !target_.existing))
            Begin();
        if (replacement_ && !needsOwnText_)
            replacement_->Flush();
    }
    bool changed() const { return changed_; }
    // Whether the text called for a replacement that could not begin, or
    // the caller may not write the file.
    bool failedToBegin() const { return !kind_ || failure_.has_value(); }

    // A replacement by rename that began in place after all overwrites the
    // old text, which may be a mapping: it gets nothing until the text has
    // been read anew into memory of its own, and then the whole new text.
    bool needsOwnText() const { return needsOwnText_; }
    void OwnTextRead() { needsOwnText_ = false; }

    // Fails where the caller may not write the file: a save that changes
    // nothing fails as one that changes it would.
    Expected<> CheckWritable() {
        if (!kind_)
            return Unexpected(std::move(kind_).error());
        return {};
    }
    // The replacement begun, or why none could begin: the caller may not
    // write the file, or the replacement failed.
    Expected<ReplacementPtr> TakeBegun() {
        TRY(CheckWritable());
        if (failure_)
            return Unexpected(std::move(*failure_));
        return std::move(replacement_);
    }

private:
    bool Continues(std::string_view piece) const {
        std::string_view rest = After(text_.view(), shared_);
        return piece.size() <= rest.size() &&
               (piece.data() == rest.data() || std::memcmp(piece.data(), rest.data(), piece.size()) == 0);
    }

    void Begin() {
        changed_ = true;
        if (!kind_)
            return;
        auto begun = BeginReplacement(target_, *kind_, text_, ConfigFilePath);
        if (!begun) {
            failure_ = std::move(begun).error();
            return;
        }
        replacement_ = std::move(begun).value();
        needsOwnText_ = target_.existing && *kind_ == ReplacementKind::ByRename && replacement_->OverwritesOldText();
        if (shared_ > 0 && !needsOwnText_)
            replacement_->Write(Before(text_.view(), shared_));
    }

    const Target& target_;
    Expected<ReplacementKind> kind_;
    const FileText& text_;
    std::size_t shared_ = 0;  // bytes of the new text that are the old one's start
    bool changed_ = false;
    bool needsOwnText_ = false;
    ReplacementPtr replacement_;
    std::optional<Error> failure_;
};

// Rewrites text into out and returns the part of text that holds its
// invalid lines. A replacement that could not begin gets nothing, but the
// rewrite still runs, for the invalid lines it finds; the pieces are written
// by the time this returns, so that the check of the text that follows
// covers every byte the new text takes from it.
SaveExpected<std::string_view> RewriteInto(ReplacementOnChange& out, std::string_view text) {
    std::string_view withInvalidLines;
    auto rewritten = RewriteConf(
        text, kvMap, [&out](std::string_view piece) { out.Write(piece); },
        [&](std::string_view line) {
            if (withInvalidLines.empty())
                withInvalidLines = After(text, static_cast<std::size_t>(line.data() - text.data()));
        });
    TRY(At(Stage::Write, Named("write", ConfigFilePath, rewritten)));
    out.Finish();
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
// to another. A file that cannot be read fails the save before one that
// cannot be replaced, and the invalid lines of a file that could be read
// are reported in either case. A text that the rewrite gives back as it is
// gets no new file: the file, its times and attributes stay as they are,
// and what it holds (and, by rename, its name) is flushed, as a save's new
// text would be.
SaveExpected<bool> SaveOnce(SaveLock& lock, Directory& directory, SaveReport& report) {
    Target target = TRY(LocateHeldTarget(lock, directory));
    // Leftovers can only be told from the files of runs still saving under
    // the lock.
    if (lock.held())
        RemoveLeftovers(target);
    auto kind = ChooseReplacement(target, ConfigFilePath);
    bool byRename = kind && *kind == ReplacementKind::ByRename;
    report.text = TRY(At(Stage::Read, ReadCurrentText(target, !byRename)));
    ReplacementOnChange replacement(target, std::move(kind), report.text);
    std::string_view withInvalidLines = TRY(RewriteInto(replacement, report.text.view()));
    if (replacement.needsOwnText()) {
        TRY(At(Stage::Read, ReadAgainToOverwrite(target, report.text)));
        replacement.OwnTextRead();
        withInvalidLines = TRY(RewriteInto(replacement, report.text.view()));
    }
    // A replacement that could not begin writes nothing, and its failure
    // says why (another file put at the name, say, which also changes the
    // status of the old one): its text serves only for the invalid lines.
    if (!replacement.failedToBegin())
        TRY(CheckTextIntact(target, report.text));
    report.withInvalidLines = withInvalidLines;
    if (!replacement.changed()) {
        TRY(At(Stage::Write, replacement.CheckWritable()));
        TRY(At(Stage::Write, Named("fsync", ConfigFilePath, sys::Fsync(target.existing.get()))));
        // The file's name may not be on disk yet either: a save killed
        // after its rename left the flush of the directory undone. A save
        // in place changes no name, and its directory may be one that
        // cannot be flushed (a read-only image the file is mounted on).
        if (byRename)
            TRY(At(Stage::Write, FlushDirectory(target.directory, target.directory.path)));
        return true;
    }
    // Only now, with the invalid lines found, does a replacement that could
    // not begin fail the save.
    ReplacementPtr begun = TRY(At(Stage::Write, replacement.TakeBegun()));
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
