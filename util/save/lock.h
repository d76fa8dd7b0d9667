#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "util/base/error.h"
#include "util/file.h"
#include "util/system/fd.h"

namespace mevo {

// The lock that every save of a file holds from before it reads the file
// until the new one is in place, so that two runs cannot both start from
// the old text and lose one's keys. It is an flock on an empty lock file
// beside the file (".<name>.lock", created 0600 when missing and never
// removed, as dpkg's and apt's are), which only a user who may save can
// open: one who can merely read the directory cannot hold up every save.
// The lock lasts as long as the value and dies with its process, so a
// killed holder never blocks the next run.
//
// A user who may not create the lock file, or may not open root's, or may
// not put a fresh one in the place of one that others may open, goes on
// without it: held() is false. Anything else at its name (not a regular
// file of root's, the user's or the directory owner's own, or one that
// others may open and that has a second name), or no room for it, fails
// the save with "lock ...: reason": locking something else would let
// another user hold up every save. A second name of a lock file only its
// owner may open is no hold on it. A lock file of root's that others may
// open (made by hand) is replaced by a fresh one, which nobody else can
// hold, and which runs that find the old one at once take turns on; a lock
// taken on a file that has since lost its name is taken again.
//
// Every save also holds an flock on the file itself (HoldFile), taken after
// the lock file: it is all a save has where the lock file cannot be made (a
// read-only or immutable directory, one the user may not write), and it is
// where saves with the lock file and saves without it meet. Anyone who may
// read the file can hold that one too, and so make a save fail after the
// wait, never let two saves through.

// An flock on an open file, let go explicitly as it ends: the file may stay
// open, or mapped, after the save, and closing its descriptor would not let
// go while a mapping shares the lock. The descriptor is the caller's.
// Where nothing but the descriptor holds its open file description, the
// descriptor's close is what lets go (LetGoOnClose).
class FileFlock {
public:
    FileFlock() = default;
    explicit FileFlock(int fd) : fd_(fd) {}
    FileFlock(FileFlock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileFlock& operator=(FileFlock&& other) noexcept;
    ~FileFlock() { Release(); }

    // The caller's descriptor, closed once this ends, is all that holds its
    // open file description (no mapping of the file, no duplicate of the
    // descriptor): its close lets go of the flock, with no call of its own.
    void LetGoOnClose() { fd_ = -1; }

private:
    void Release();

    int fd_ = -1;
};

class SaveLock {
public:
    // Waits up to 10 seconds for a holder to let go. Fails as "lock":
    // "lock path: reason", the file's path given by the caller.
    static Expected<SaveLock> Take(const Directory& directory, std::string_view name);

    // Holds the flock on the file open as file, which must stay open for as
    // long as the flock returned lives; the flock on a file before (the
    // name led elsewhere by the time that one was had) must have gone.
    // The waits of all the calls together last up to 10 seconds, and a call
    // past them fails: names that keep changing are no lock at all. Where
    // the file system refuses flock (ENOLCK on NFS, say), the lock file
    // excludes the other saves on its own (no flock is returned); without
    // it, the save fails.
    Expected<FileFlock> HoldFile(int file);

    bool held() const { return static_cast<bool>(fd_); }

private:
    UniqueFd fd_;
    std::int64_t fileDeadline_ = 0;  // on the monotonic clock; 0 before the first HoldFile
};

}  // namespace mevo
