#pragma once

#include <string_view>

#include "util/error.h"
#include "util/malloc_owner.h"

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

}  // namespace mevo
