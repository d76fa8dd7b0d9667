#pragma once

#include <string_view>

#include "util/error.h"
#include "util/read_file.h"
#include "util/replacement_interface.h"
#include "util/target.h"

namespace mevo {

// The choice of how a text replaces a file, and the order a save calls it
// in. The interface the two strategies share is replacement_interface.h,
// which they include without this choice.
//
// The calling sequence of a save (SaveLocked in util/config/config.cpp):
//   auto lock = TRY(SaveLock::Take(...));        // before the file is read
//   auto target = TRY(LocateTarget(...));
//   TRY(lock.HoldFile(target.existing.get(), ...));  // where there is a file
//   if (lock.held())
//       RemoveLeftovers(target);
//   auto kind = TRY(ChooseReplacement(target, path));
//   oldText = TRY(...);                          // mapped for a replacement by
//                                                // rename, else read
//   auto replacement = TRY(BeginReplacement(target, kind, oldText, path));
//                                                // at the first change only
//   if (replacement->OverwritesOldText())        // in place after all: a
//       oldText = TRY(...);                      // mapped text is read anew
//   replacement->Write(piece); ...               // pieces valid until Commit
//   replacement->Flush();
//   TRY(oldText.CheckIntact(...));               // the text still the file's
//   TRY(replacement->Commit());
// The lock, the target and the old text must outlive the replacement.

// How the text is put in place:
// - by rename (RenameReplacement), wherever that keeps the file the same
//   file: the text goes to a temporary file beside the target, which gets
//   the old file's owner, mode and exactly its extended attributes, and is
//   flushed and renamed over it;
// - in place (InPlaceReplacement) where a rename would not (a second hard
//   link, a file that is a mount point of its own, an append-only
//   directory, which keeps every name it has, an owner or attribute
//   that cannot be copied, a directory the caller may not create files in
//   or that has no room for one more).
enum class ReplacementKind { ByRename, InPlace };

// The kind the target calls for, chosen before the old text is read, which
// depends on it, and without a change to any file; fails where the caller
// may not write the file. The last two reasons for a rewrite in place are
// only found as a replacement by rename begins.
Expected<ReplacementKind> ChooseReplacement(const Target& target, std::string_view displayPath);

// Begins the replacement of the kind chosen; one by rename that cannot
// begin for those two reasons begins in place instead. Messages name
// displayPath, except that of a directory's flush.
Expected<ReplacementPtr> BeginReplacement(const Target& target, ReplacementKind kind, const FileText& oldText,
                                          std::string_view displayPath);

// Removes the temporary files that saves of target which died left beside
// it, where its directory can be read, and the second name of the file
// that one of them left, whose status is then taken anew. Only under the
// save's lock can they be told from the files of saves still running (see
// TempFile).
void RemoveLeftovers(Target& target);

}  // namespace mevo
