#include <optional>
#include <string_view>
#include <sys/types.h>

#include "util/file.h"
#include "util/save/attributes.h"
#include "util/save/replacement_strategies.h"
#include "util/save/temp_file.h"
#include "util/system/batch_writer.h"

namespace mevo {
namespace {

// The new text goes to a temporary file beside the target, which is flushed
// and renamed over it; the directory is flushed after that where it can be
// read. The old file is never opened for writing. An existing file's owner,
// mode and exact extended attributes are given to the new one, and again
// after the last write, which may have cleared some of them.
class RenameReplacement final : public Replacement {
public:
    explicit RenameReplacement(const Target& target) : target_(&target) {}
    // Creates the temporary file with mode (reduced by the umask).
    Expected<> CreateTempFile(mode_t mode);
    // Fails where the temporary file cannot be given the old file's owner
    // and attributes.
    Expected<> TakeAttributesOf(const Target& target);

    bool OverwritesOldText() const override { return false; }
    void Write(std::string_view piece) override { writer_->Write(piece); }
    // The writer keeps its failure, which Commit's flush returns.
    void Flush() override { static_cast<void>(writer_->Flush()); }
    // Once the rename has happened the file has the new text, even when the
    // flush of the directory that follows fails.
    Expected<void, CommitFailure> Commit() override;

private:
    const Target* target_;
    TempFile temp_;
    std::optional<BatchWriter> writer_;
    std::optional<FileAttributes> attributes_;

    Expected<> RenameOver();
};

Expected<> RenameReplacement::CreateTempFile(mode_t mode) {
    TRY(temp_.Create(target_->directory(), target_->name, mode, target_->withoutSaveLock));
    // The new text is about as long as the old.
    auto oldSize = static_cast<std::size_t>(target_->existing ? target_->status.st_size : 0);
    writer_.emplace(TRY(BatchWriter::Create(temp_.fd(), oldSize)));
    return {};
}

Expected<> RenameReplacement::TakeAttributesOf(const Target& target) {
    FileAttributes attributes;
    TRY(attributes.Read(target.existing.get(), target.status, target.flags));
    TRY(attributes.GiveTo(temp_.fd()));
    attributes_ = std::move(attributes);
    return {};
}

Expected<void, CommitFailure> RenameReplacement::Commit() {
    // The rename only becomes durable once the directory is on disk as well.
    // A directory the caller cannot read cannot be flushed; the rename stands.
    return PutThenFlush([this] { return RenameOver(); },
                        [this] { return InFile(target_->directory().path, FlushDirectory(target_->directory())); });
}

Expected<> RenameReplacement::RenameOver() {
    TRY(writer_->Flush());
    if (attributes_)
        TRY(As("write", attributes_->RestoreOn(temp_.fd())));
    // A file that another save without the lock file created meanwhile is
    // not replaced by a text made from no file.
    return temp_.SyncAndRenameOver(target_->name, static_cast<bool>(target_->existing));
}

}  // namespace

Expected<ReplacementPtr, RenameRefusal> BeginRenameReplacement(const Target& target, mode_t mode) {
    using Step = RenameRefusal::Step;
    RenameReplacement replacement(target);
    if (auto created = replacement.CreateTempFile(mode); !created)
        return Unexpected(RenameRefusal{Step::Make, std::move(created).error()});
    if (target.existing) {
        if (auto taken = As("write", replacement.TakeAttributesOf(target)); !taken)
            return Unexpected(RenameRefusal{Step::TakeAttributes, std::move(taken).error()});
    }
    auto made = MakeStrategy<RenameReplacement>(std::move(replacement));
    if (!made)
        return Unexpected(RenameRefusal{Step::Make, std::move(made).error()});
    return std::move(made).value();
}

}  // namespace mevo
