#include "util/save/replacement.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "util/base/text.h"
#include "util/save/lock.h"
#include "util/save/mounts.h"
#include "util/save/replacement_strategies.h"
#include "util/save/target.h"
#include "util/save/temp_file.h"
#include "util/system/file_identity.h"
#include "util/system/system.h"

namespace mevo {
namespace {

using Stage = ReplaceFailure::Stage;

template <typename T = void>
using SaveExpected = Expected<T, ReplaceFailure>;

// The outcome of a step of the save, its failure marked with the stage.
template <typename T>
SaveExpected<T> At(Stage stage, Expected<T> outcome) {
    return Marked<ReplaceFailure>(stage, std::move(outcome));
}

// How a text is put in place:
// - by rename (RenameReplacement), wherever that keeps the file the same
//   file: the text goes to a temporary file beside the target, which gets
//   the old file's owner, mode and exactly its extended attributes, and is
//   flushed and renamed over it; the old text may then be mapped, as the
//   old file is left alone;
// - in place (InPlaceReplacement) where a rename would not (a second hard
//   link, a file that is a mount point of its own, an append-only
//   directory, which keeps every name it has, an owner or attribute
//   that cannot be copied, a directory the caller may not create files in
//   or that has no room for one more): the old text is then read into
//   memory of its own, to be written back should a write fail.
enum class ReplacementKind { ByRename, InPlace };

// Whether the file or directory is append-only (chattr +a): a file may
// then be written to but neither rewritten nor replaced, and a directory
// gets new names but loses none (a rename over the file, the removal of a
// temporary one). A file system without inode flags has no such file.
bool IsAppendOnly(int fd) {
    auto flags = sys::IoctlGetFlags(fd);
    return flags && (*flags & FS_APPEND_FL) != 0;
}

// Whether the caller may write the open file, asked without opening it for
// writing (a watcher of the old file would take that for a change). When
// not, it fails as opening the file for writing would.
Expected<> CheckWritable(const Target& target) {
    auto writable = sys::Faccessat(target.existing.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH);
    if (writable)
        return {};
    // Kernels before faccessat2 (5.8) know no AT_EMPTY_PATH: the name, then.
    int errnum = writable.error().errnum;
    if (errnum != EINVAL && errnum != ENOSYS)
        return Fail("open", errnum);
    return As("open",
              sys::Faccessat(target.directory().fd.get(), target.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW));
}

// The kind the target calls for, chosen before the old text is read, which
// depends on it, and without a change to any file (the file's inode flags,
// read for it, are kept in target); fails where the caller
// may not write the file. The last two reasons for a rewrite in place are
// only found as a replacement by rename begins.
Expected<ReplacementKind> ChooseReplacement(Target& target) {
    if (!target.existing)
        return ReplacementKind::ByRename;
    TRY(CheckWritable(target));
    if (S_ISREG(target.status.st_mode)) {
        auto flags = sys::IoctlGetFlags(target.existing.get());
        target.flags = flags ? *flags : 0;
    }
    if ((target.flags & FS_APPEND_FL) != 0)
        return Fail("open", EPERM);
    if (target.status.st_nlink > 1 ||
        IsMountedOnItsOwn(target.existing.get(), target.mount, target.directory().fd.get()) ||
        IsAppendOnly(target.directory().fd.get()))
        return ReplacementKind::InPlace;
    return ReplacementKind::ByRename;
}

// Failures to create the temporary file after which the file can still be
// rewritten in place.
bool InPlaceCanServe(int errnum) {
    return errnum == EACCES || errnum == EPERM || errnum == EROFS || errnum == ENOSPC || errnum == EDQUOT;
}

// Begins the replacement of the kind chosen; one by rename that cannot begin
// for the two reasons found only then begins in place instead.
Expected<ReplacementPtr> BeginReplacement(const Target& target, ReplacementKind kind, const FileText& oldText) {
    // A configuration file is no program: no execute bits for a new one.
    if (!target.existing) {
        // An append-only directory takes a temporary file but lets no
        // rename take its name away, nor the file's removal after that.
        if (IsAppendOnly(target.directory().fd.get()))
            return Fail("rename", EPERM);
        auto created = BeginRenameReplacement(target, 0666);
        if (!created)
            return Unexpected(std::move(created).error().error);
        return std::move(created).value();
    }
    if (kind == ReplacementKind::InPlace)
        return BeginInPlaceReplacement(target, oldText);
    auto byRename = BeginRenameReplacement(target, 0600);
    if (byRename)
        return std::move(byRename).value();
    RenameRefusal refusal = std::move(byRename).error();
    if (refusal.step == RenameRefusal::Step::TakeAttributes || InPlaceCanServe(refusal.error.errnum))
        return BeginInPlaceReplacement(target, oldText);
    return Unexpected(std::move(refusal.error));
}

// The file, held under the lock's flock on it from before it is read. A
// save by rename may have put another file at its name by the time the
// flock is had: the file is then located again, and that one locked.
// Where there is no file yet, nothing can be locked but the lock file, and
// the name, free or not, is what the save goes on with.
SaveExpected<Target> LocateHeldTarget(SaveLock& lock, Directory& directory, std::string_view name) {
    for (;;) {
        Target target = TRY(At(Stage::Read, OpenTarget(name, &directory)));
        target.withoutSaveLock = !lock.held();
        if (!target.existing)
            return target;
        target.flock = TRY(At(Stage::Write, lock.HoldFile(target.existing.get())));
        // What a save in place wrote while this one waited is the file now.
        TRY(At(Stage::Read, TakeStatus(target)));
        auto named = sys::Fstatat(target.directory().fd.get(), target.name.c_str(), AT_SYMLINK_NOFOLLOW);
        if (named && SameFile(*named, target.status))
            return target;
    }
}

// Removes the temporary files that saves of target which died left beside
// it, where its directory can be read, and the second name of the file
// that one of them left, whose status is then taken anew. Only under the
// save's lock can they be told from the files of saves still running (see
// TempFile).
void RemoveLeftovers(const SaveLock& lock, Target& target) {
    if (!lock.held() || !target.directory().readable)
        return;
    if (!target.existing) {
        TempFile::RemoveLeftovers(target.directory(), target.name, ::geteuid(), nullptr);
        return;
    }
    // A second name removed changed the file's links and its ctime, which
    // the choice of replacement and the check of its text look at.
    if (!TempFile::RemoveLeftovers(target.directory(), target.name, target.status.st_uid, &target.status))
        return;
    if (auto status = sys::Fstat(target.existing.get()))
        target.status = *status;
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
        return FileText::Read(target.existing.get(), target.status);
    return FileText::Map(target.existing.get(), target.status);
}

// Fails as a read when the text rewritten was not the file's (see
// CheckIntact); a write that faulted on the mapped text is such a failure.
SaveExpected<> CheckTextIntact(const Target& target, const FileText& text, bool writeFaulted = false) {
    if (!target.existing)
        return {};
    return At(Stage::Read, text.CheckIntact(target.existing.get(), target.status, writeFaulted));
}

// A replacement by rename that began in place after all writes over the
// old text: the text, perhaps mapped, is read anew into memory of its own.
Expected<> ReadAgainToOverwrite(const Target& target, FileText& text) {
    text = FileText();
    TRY(As("read", sys::Lseek(target.existing.get(), 0, SEEK_SET)));
    text = TRY(ReadCurrentText(target, true));
    return {};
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
        auto begun = BeginReplacement(target_, *kind_, text_);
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

// Rewrites text into out. A replacement that could not begin gets nothing,
// but the rewrite still runs, for what the caller finds in the text; the
// pieces are written by the time this returns, so that the check of the
// text that follows covers every byte the new text takes from it.
SaveExpected<> RewriteInto(ReplacementOnChange& out, std::string_view text, Rewrite rewrite) {
    TRY(At(Stage::Write, rewrite(text, [&out](std::string_view piece) { out.Write(piece); })));
    out.Finish();
    return {};
}

// Puts the new text in place; false where the save was to create the file
// and another one created it first (see SaveLocked). A write from the
// mapped text that faulted (EFAULT) fails the save as a read, as the check
// of the text says why. file is what the commit left the file as.
SaveExpected<bool> PutInPlace(Replacement& replacement, const Target& target, const FileText& text, SavedFile& file) {
    auto committed = replacement.Commit();
    if (committed) {
        file = SavedFile::Replaced;
        return true;
    }
    CommitFailure failure = std::move(committed).error();
    if (failure.error.errnum == EEXIST && !target.existing)
        return false;
    if (failure.error.errnum == EFAULT)
        TRY(CheckTextIntact(target, text, true));
    if (failure.replaced)
        file = SavedFile::ReplacedNotDurable;
    return Unexpected(ReplaceFailure{Stage::Write, std::move(failure.error)});
}

// One save of the file under lock, false where it lost the file's creation
// to another. A file that cannot be read fails the save before one that
// cannot be replaced, and a file that could be read is rewritten in either
// case. A text that the rewrite gives back as it is gets no new file: the
// file, its times and attributes stay as they are, and what it holds (and,
// by rename, its name) is flushed, as a save's new text would be.
SaveExpected<bool> SaveOnce(SaveLock& lock, Directory& directory, std::string_view name, Rewrite rewrite,
                            ReplaceReport& report) {
    Target target = TRY(LocateHeldTarget(lock, directory, name));
    RemoveLeftovers(lock, target);
    auto kind = ChooseReplacement(target);
    bool byRename = kind && *kind == ReplacementKind::ByRename;
    report.oldText = TRY(At(Stage::Read, ReadCurrentText(target, !byRename)));
    // A text in memory of its own holds nothing of the file: the close of
    // existing as this returns, before the report is printed, lets go of
    // the flock. A mapped one outlives existing and would keep it held.
    if (!report.oldText.mapped())
        target.flock.LetGoOnClose();
    ReplacementOnChange replacement(target, std::move(kind), report.oldText);
    TRY(RewriteInto(replacement, report.oldText.view(), rewrite));
    if (replacement.needsOwnText()) {
        TRY(At(Stage::Read, ReadAgainToOverwrite(target, report.oldText)));
        replacement.OwnTextRead();
        TRY(RewriteInto(replacement, report.oldText.view(), rewrite));
    }
    // A replacement that could not begin writes nothing, and its failure
    // says why (another file put at the name, say, which also changes the
    // status of the old one): its text serves only the caller's rewrite.
    if (!replacement.failedToBegin())
        TRY(CheckTextIntact(target, report.oldText));
    if (!replacement.changed()) {
        TRY(At(Stage::Write, replacement.CheckWritable()));
        TRY(At(Stage::Write, As("fsync", sys::Fsync(target.existing.get()))));
        // The file's name may not be on disk yet either: a save killed
        // after its rename left the flush of the directory undone. A save
        // in place changes no name, and its directory may be one that
        // cannot be flushed (a read-only image the file is mounted on).
        if (byRename)
            TRY(At(Stage::Write, InFile(target.directory().path, FlushDirectory(target.directory()))));
        return true;
    }
    // Only now, with the text rewritten, does a replacement that could not
    // begin fail the save.
    ReplacementPtr begun = TRY(At(Stage::Write, replacement.TakeBegun()));
    return PutInPlace(*begun, target, report.oldText, report.file);
}

// The save, under its lock, which is released as this returns: before the
// caller prints anything. A first save can meet another without the lock
// file (another user's, who may not open root's), which creates the file
// first: it then saves again, onto that file, under its flock.
SaveExpected<> SaveLocked(Directory& directory, std::string_view name, Rewrite rewrite, ReplaceReport& report) {
    SaveLock lock = TRY(At(Stage::Write, SaveLock::Take(directory, name)));
    if (TRY(SaveOnce(lock, directory, name, rewrite, report)) || TRY(SaveOnce(lock, directory, name, rewrite, report)))
        return {};
    return At(Stage::Write, Expected<>(Fail("rename", EEXIST)));
}

}  // namespace

ReplaceReport ReplaceFile(Directory& directory, std::string_view name, Rewrite rewrite) {
    ReplaceReport report;
    if (auto saved = SaveLocked(directory, name, rewrite, report); !saved)
        report.failure = std::move(saved).error();
    return report;
}

}  // namespace mevo
