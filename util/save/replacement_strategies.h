#pragma once

// What the two strategies of a save share, private to the save's modules:
// the interface of a replacement and the factories of the two, each private
// to its module; only ReplaceFile (replacement.cpp) chooses between them.

#include <string_view>
#include <sys/types.h>

#include "util/base/error.h"
#include "util/base/malloc_owner.h"
#include "util/save/read_file.h"
#include "util/save/target.h"

namespace mevo {

// Why a commit failed, and whether the new text is in place all the same.
struct CommitFailure {
    Error error;
    bool replaced = false;
};

// A new version of a file, given piece by piece and put in place by Commit,
// so that a reader, a crash, a full disk or a failed write leaves either the
// complete old contents or the complete new ones. Dropped without Commit, it
// leaves the file and its directory as they were.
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
    // Puts the new text in place. A failure leaves the file unchanged,
    // unless it says replaced: the new text is then in place, but the flush
    // that makes it durable failed.
    virtual Expected<void, CommitFailure> Commit() = 0;

protected:
    // Destroyed by ReplacementPtr's deleter, which knows the strategy.
    ~Replacement() = default;
};

using ReplacementPtr = MallocOwner<Replacement>;

// Why a replacement by rename did not begin: it, or its temporary file,
// could not be made (the error says why), or the file could not be given
// the old file's owner and attributes.
struct RenameRefusal {
    enum class Step { Make, TakeAttributes };
    Step step;
    Error error;
};

// By rename (rename_replacement.cpp): the text goes to a temporary file
// beside the target, created with mode (reduced by the umask) and given an
// existing file's owner, mode and exact extended attributes, then flushed
// and renamed over it.
Expected<ReplacementPtr, RenameRefusal> BeginRenameReplacement(const Target& target, mode_t mode);

// In place: the file itself is overwritten (see InPlaceReplacement).
Expected<ReplacementPtr> BeginInPlaceReplacement(const Target& target, const FileText& oldText);

// A strategy made from its arguments; a failure to get memory for it is
// said as a write.
template <typename Strategy, typename... Arguments>
Expected<ReplacementPtr> MakeStrategy(Arguments&&... arguments) {
    ReplacementPtr made = MakeOwned<Replacement, Strategy>(std::forward<Arguments>(arguments)...);
    if (!made)
        return Fail("write", ENOMEM);
    return made;
}

// A strategy's commit: put puts the new text in place or fails leaving the
// file as it was; flush, called only after put succeeded, makes it durable,
// and its failure leaves the file replaced.
template <typename Put, typename Flush>
Expected<void, CommitFailure> PutThenFlush(Put put, Flush flush) {
    if (auto putInPlace = put(); !putInPlace)
        return Unexpected(CommitFailure{std::move(putInPlace).error()});
    if (auto flushed = flush(); !flushed)
        return Unexpected(CommitFailure{std::move(flushed).error(), true});
    return {};
}

}  // namespace mevo
