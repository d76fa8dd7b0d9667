#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.h"
#include "util/file.h"
#include "util/lock.h"
#include "util/temp_file.h"

namespace mevo {

// A new version of a file, given piece by piece and put in place by Commit,
// so that a reader, a crash or a full disk leaves either the complete old
// contents or the complete new ones. Dropped without Commit, it leaves the
// file and its directory as they were.
//
// It is begun from the save's lock and keeps it until it is dropped, so the
// temporary file never outlives the lock. The new text goes to a temporary
// file beside the target, which is flushed and renamed over it; the
// directory is flushed after that where it can be opened. An existing file
// keeps its mode, owner, group and exactly its extended attributes (ACLs
// included); a new one gets what any file created there gets, from 0777
// reduced by the umask or the directory's default ACL. The old file is
// never opened for writing on this way.
//
// Where a rename would not keep the file the same file (a second hard link,
// a bind mount of the file itself, an owner or attribute that cannot be
// copied, a directory the caller may not create files in or that has no
// room for one more), the text is collected and the file rewritten in place
// on Commit instead: the space is reserved first and the length set last,
// so a full disk fails before any old byte is lost. SIGTERM, SIGINT and
// SIGHUP wait until that rewrite is done.
class FileReplacement {
public:
    // target is the file itself, with no symbolic link left to follow;
    // existing is it opened for reading, or -1 when there is none yet.
    // Every message names displayPath.
    static Expected<FileReplacement> Begin(DirectoryLock lock, const std::string& target,
                                           const std::string& displayPath, int existing);

    FileReplacement() = default;
    FileReplacement(FileReplacement&&) noexcept = default;

    Error Write(std::string_view text);
    // Once the rename has happened the file has the new text, even when the
    // flush of the directory that follows fails; that failure's message
    // names the directory and the operation fsync.
    Error Commit();

private:
    Error CommitInPlace();
    Error FlushDirectory();

    DirectoryLock lock_;
    std::string path_;
    std::string parent_;
    std::string name_;
    UniqueFd directory_;
    bool directoryReadable_ = false;
    bool existing_ = false;
    TempFile temp_;
    off_t written_ = 0;
    // With no temporary file, the whole new text waits here for Commit.
    std::string inPlaceText_;
};

}  // namespace mevo
