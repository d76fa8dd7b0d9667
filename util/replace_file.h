#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <vector>

#include "util/error.h"
#include "util/file.h"
#include "util/temp_file.h"

namespace mevo {

// Where the file a save replaces is: its directory and its name there.
struct ReplaceTarget {
    Directory directory;
    std::string directoryPath;
    std::string name;
};

// A new version of a file, given piece by piece and put in place by Commit,
// so that a reader, a crash, a power cut or a full disk leaves either the
// complete old contents or the complete new ones. Dropped without Commit, it
// leaves the file and its directory as they were.
//
// It keeps the save's locked directory until it is dropped, so the
// temporary file never outlives the lock. How the text is put in place is
// chosen once, by Begin:
// - Rename: the text goes to a temporary file beside the target, which is
//   flushed and renamed over it; the directory is flushed after that where
//   it can be read. An existing file keeps its mode, owner, group and
//   exactly its extended attributes (ACLs included); a new one gets what any
//   file created there gets. The old file is never opened for writing.
// - InPlace, where a rename would not keep the file the same file (a second
//   hard link, a file that is a mount point of its own, an owner or
//   attribute that cannot be copied, a directory the caller may not create
//   files in or that has no room for one more): the text is collected and
//   the file rewritten on Commit, the space reserved first and the length
//   set last, so a full disk fails before any old byte is lost. SIGTERM,
//   SIGINT and SIGHUP wait until that rewrite is done.
class FileReplacement {
public:
    enum class Strategy { Rename, InPlace };

    // existing is the file as it is now, opened for reading, or no file.
    // lockedDirectory is the directory whose lock the save holds, if any.
    // Messages name displayPath, except that of the directory's flush.
    static Expected<FileReplacement> Begin(UniqueFd lockedDirectory, ReplaceTarget target,
                                           const OpenedFile& existing, const std::string& displayPath);

    FileReplacement(FileReplacement&&) noexcept = default;

    Strategy strategy() const { return strategy_; }

    // Appends piece, which must stay valid until Commit. A failure is kept
    // and reported by Commit; the pieces after it are dropped.
    void Write(std::string_view piece);
    // Once the rename has happened the file has the new text, even when the
    // flush of the directory that follows fails; that failure's message
    // names the directory and the operation fsync.
    Expected<> Commit();

private:
    FileReplacement() = default;
    Expected<Strategy> Choose(const OpenedFile& existing);
    void WritePending();
    Expected<> CommitByRename();
    Expected<> CommitInPlace();

    UniqueFd lockedDirectory_;
    ReplaceTarget target_;
    std::string displayPath_;
    Strategy strategy_ = Strategy::Rename;
    TempFile temp_;
    std::vector<iovec> pending_;  // pieces not yet written to the temporary file
    static constexpr std::size_t kCopyBelow = 256;
    static constexpr std::size_t kCopiesCapacity = 64 * 1024;
    std::vector<char> copies_;    // the short ones among them, which are copied
    off_t written_ = 0;
    std::string inPlaceText_;
    std::optional<Error> error_;
};

}  // namespace mevo
