#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>

#include "util/attributes.h"
#include "util/batch_writer.h"
#include "util/replacement.h"
#include "util/temp_file.h"

namespace mevo {

// The new text goes to a temporary file beside the target, which is flushed
// and renamed over it; the directory is flushed after that where it can be
// read. The old file is never opened for writing. An existing file's owner,
// mode and exact extended attributes are given to the new one, and again
// after the last write, which may have cleared some of them.
class RenameReplacement final : public Replacement {
public:
    RenameReplacement(const Target& target, std::string_view displayPath) : target_(&target), displayPath_(displayPath) {}
    // Creates the temporary file with mode (reduced by the umask).
    Expected<> CreateTempFile(mode_t mode);
    // False where the temporary file cannot be given the old file's owner
    // and attributes.
    bool TakeAttributesOf(const Target& target);

    bool OverwritesOldText() const override { return false; }
    void Write(std::string_view piece) override;
    void Flush() override;
    // Once the rename has happened the file has the new text, even when the
    // flush of the directory that follows fails; that failure's message
    // names the directory and the operation fsync.
    Expected<> Commit() override;

private:
    const Target* target_;
    std::string_view displayPath_;
    TempFile temp_;
    std::optional<BatchWriter> writer_;
    std::optional<FileAttributes> attributes_;
};

}  // namespace mevo
