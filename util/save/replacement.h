#pragma once

#include <optional>
#include <string_view>

#include "util/base/error.h"
#include "util/base/function_ref.h"
#include "util/file.h"
#include "util/save/read_file.h"

namespace mevo {

// The new text of a file, made from its old text and handed to write piece
// by piece; each piece must stay valid until ReplaceFile returns (a view of
// the old text, or of what outlives the call). It may be called a second
// time, on the old text read anew, and then starts over. A failure is the
// save's.
using Rewrite = FunctionRef<Expected<>(std::string_view oldText, FunctionRef<void(std::string_view)> write)>;

// What a save left the file as: unchanged (the new text was the old one, or
// the save failed before the new text was in place), replaced, or replaced
// but not known to be on disk (the flush after the new text was put in
// place failed).
enum class SavedFile { Unchanged, Replaced, ReplacedNotDurable };

// Why a save failed: the old file could not be read or did not stay as it
// was read (Read), or anything else (Write).
struct ReplaceFailure {
    enum class Stage { Read, Write };
    Stage stage;
    Error error;
};

// How a save ended, for the caller to report once the lock is released (a
// reader that does not keep up must not hold up other runs): the old text,
// empty where there was no file or it could not be read, the state the file
// was left in, and the failure, if any (for ReplacedNotDurable, the flush's).
struct ReplaceReport {
    FileText oldText;
    SavedFile file = SavedFile::Unchanged;
    std::optional<ReplaceFailure> failure;
};

// Replaces the file at name in directory (through trusted links, see
// LocateTarget) by what rewrite makes of its text, the empty text where
// there is no file yet, so that a reader, a crash, a full disk or a failed
// write leaves either the complete old text or the complete new one; a new
// file gets 0666 less the umask, an existing one keeps its owner, mode and
// extended attributes and stays the same file. A text that comes out as it
// was gets no new file: only its flush.
//
// The whole save is this call: under the save's lock (SaveLock) and the
// file's flock from before the old text is read until the new one is in
// place, it clears what killed saves left beside the file, replaces it by
// rename or, where a rename would not keep it the same file, in place (see
// the two strategies), and fails as a read when the old text changed under
// it. A file that cannot be read fails the save before one that cannot be
// replaced, and rewrite runs on a readable file in either case. A failure
// about the file names no path, for the caller to name it as it shows the
// file (InFile); one about its directory names the directory.
ReplaceReport ReplaceFile(Directory& directory, std::string_view name, Rewrite rewrite);

}  // namespace mevo
