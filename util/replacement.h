#pragma once

#include <string_view>

#include "util/error.h"
#include "util/malloc_owner.h"
#include "util/read_file.h"
#include "util/target.h"

namespace mevo {

// A new version of a file, given piece by piece and put in place by Commit,
// so that a reader, a crash, a full disk or a failed write leaves either the
// complete old contents or the complete new ones. Dropped without Commit, it
// leaves the file and its directory as they were.
//
// The calling sequence of a save (SaveLocked in util/config/config.cpp):
//   auto lock = TRY(SaveLock::Take(...));        // before the file is read
//   auto target = TRY(LocateTarget(...));
//   if (lock.held())
//       RemoveLeftovers(target);
//   auto replacement = TRY(BeginReplacement(target, oldText, path));
//   oldText = TRY(...);                          // read or mapped, as the
//                                                // replacement's OverwritesOldText says
//   replacement->Write(piece); ...               // pieces valid until Commit
//   replacement->Flush();
//   TRY(oldText.CheckIntact(...));               // a mapped text still the file's
//   TRY(replacement->Commit());
// The lock, the target and the old text must outlive the replacement.
class Replacement {
public:
    // Whether the old file itself is overwritten: its old text must then be
    // a copy of its own, to be written back should a write fail. Otherwise
    // the old file is left alone, and its text may be a mapping of it.
    virtual bool OverwritesOldText() const = 0;

    // A failure is kept and reported by Commit; the pieces after it are
    // dropped.
    virtual void Write(std::string_view piece) = 0;
    // Done with every piece given so far, so that none is read after this
    // returns (the old text may be a mapping that another program changes);
    // a failure is kept for Commit as Write's are.
    virtual void Flush() = 0;
    // Status 3 follows a failure, which means the file is unchanged, unless
    // the message names "fsync": the new text has then been handed to the
    // kernel, but is not yet known to be on disk.
    virtual Expected<> Commit() = 0;

protected:
    // Destroyed by ReplacementPtr's deleter, which knows the strategy.
    ~Replacement() = default;
};

using ReplacementPtr = MallocOwner<Replacement>;

// Chooses, once, how the text is put in place:
// - by rename (RenameReplacement), wherever that keeps the file the same
//   file: the text goes to a temporary file beside the target, which gets
//   the old file's owner, mode and exactly its extended attributes, and is
//   flushed and renamed over it;
// - in place (InPlaceReplacement) where a rename would not (a second hard
//   link, a file that is a mount point of its own, an owner or attribute
//   that cannot be copied, a directory the caller may not create files in
//   or that has no room for one more).
// oldText need not be read yet: it is read before the first Write.
// Messages name displayPath, except that of a directory's flush.
Expected<ReplacementPtr> BeginReplacement(const Target& target, const FileText& oldText, std::string_view displayPath);

// Removes the temporary files that saves of target which died left beside
// it, where its directory can be read. Only under the save's lock can they
// be told from the files of saves still running (see TempFile).
void RemoveLeftovers(const Target& target);

}  // namespace mevo
