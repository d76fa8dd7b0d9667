#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.h"
#include "util/file.h"

namespace mevo {

// A file created beside the target under a fixed name, removed again unless
// it has been renamed over the target. A save that was killed leaves at most
// this one file, which the next save replaces.
class TempFile {
public:
    TempFile() = default;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() { Remove(); }

    // Creates the file exclusively, after removing one a killed save left.
    // Returns 0 or an errno.
    int Create(int directory, std::string name, mode_t mode);
    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    explicit operator bool() const { return !name_.empty(); }

    // The step that failed ("write", "close" or "rename") and its errno.
    struct Failure {
        std::string_view operation;
        int errnum = 0;
        explicit operator bool() const { return errnum != 0; }
    };

    // Flushes the data to disk, closes the file and renames it over target,
    // in the same directory; once renamed, the file is no longer removed.
    Failure SyncAndRenameOver(const std::string& target);
    void Remove();

private:
    int directory_ = -1;
    std::string name_;
    UniqueFd fd_;
};

// A new version of the file at path, given piece by piece and put in place
// by Commit, so that a reader, a crash or a full disk leaves either the
// complete old contents or the complete new ones. Dropped without Commit,
// it leaves the file and its directory as they were.
//
// The new text goes to a temporary file beside the target, which is flushed
// and renamed over it; the directory is flushed after that. The target is
// the file that path leads to through symbolic links, so links stay links.
// An existing file keeps its mode, owner, group and extended attributes; a
// new one is created with 0777 reduced by the umask.
//
// Where a rename would not keep the file the same file (a second hard link,
// a bind mount of the file itself, an owner or attribute that cannot be
// copied, a directory the caller may not create files in), the text is
// collected and the file rewritten in place on Commit instead: the space is
// reserved first and the length cut last, so a full disk fails before any
// old byte is lost.
//
// Every message names path. Callers must not replace the same file twice at
// once, as the temporary file's name is fixed.
class FileReplacement {
public:
    static Expected<FileReplacement> Begin(const std::string& path);

    FileReplacement() = default;
    FileReplacement(FileReplacement&&) noexcept = default;

    Error Write(std::string_view text);
    Error Commit();

private:
    Error CommitInPlace();

    std::string path_;
    UniqueFd directory_;
    std::string name_;
    UniqueFd existing_;
    off_t existingSize_ = 0;
    TempFile temp_;
    off_t written_ = 0;
    // With no temporary file, the whole new text waits here for Commit.
    std::string inPlaceText_;
};

}  // namespace mevo
