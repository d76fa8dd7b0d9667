#pragma once

// The two strategies of a Replacement, private to the modules that make
// them; only ReplaceFile (replacement.cpp) chooses between them.

#include <string_view>
#include <sys/types.h>

#include "util/error.h"
#include "util/read_file.h"
#include "util/replacement_interface.h"
#include "util/target.h"

namespace mevo {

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
Expected<ReplacementPtr, RenameRefusal> BeginRenameReplacement(const Target& target, mode_t mode,
                                                               std::string_view displayPath);

// In place: the file itself is overwritten (see InPlaceReplacement).
Expected<ReplacementPtr> BeginInPlaceReplacement(const Target& target, const FileText& oldText,
                                                 std::string_view displayPath);

// A strategy made from its arguments; a failure to get memory for it is
// named as a write to displayPath.
template <typename Strategy, typename... Arguments>
Expected<ReplacementPtr> MakeStrategy(std::string_view displayPath, Arguments&&... arguments) {
    ReplacementPtr made = MakeOwned<Replacement, Strategy>(std::forward<Arguments>(arguments)...);
    if (!made)
        return SystemError("write", displayPath, ENOMEM);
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
