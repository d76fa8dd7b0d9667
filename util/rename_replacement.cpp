#include "util/rename_replacement.h"

#include <cerrno>
#include <unistd.h>

namespace mevo {

Expected<> RenameReplacement::CreateTempFile(mode_t mode) {
    TRY(temp_.Create(target_->directory, target_->name, mode, displayPath_));
    writer_.emplace(TRY(BatchWriter::Create(temp_.fd(), displayPath_)));
    return {};
}

bool RenameReplacement::TakeAttributesOf(const Target& target) {
    FileAttributes attributes;
    if (!attributes.Read(target.existing.get(), target.status) || !attributes.GiveTo(temp_.fd()))
        return false;
    attributes_ = std::move(attributes);
    return true;
}

void RenameReplacement::Write(std::string_view piece) { writer_->Write(piece); }

// The writer keeps its failure, which Commit's flush returns.
void RenameReplacement::Flush() { static_cast<void>(writer_->Flush()); }

Expected<> RenameReplacement::Commit() {
    TRY(writer_->Flush());
    if (attributes_ && !attributes_->RestoreOn(temp_.fd()))
        return SystemError("write", displayPath_, errno);
    TRY(temp_.SyncAndRenameOver(target_->name, displayPath_));
    // The rename only becomes durable once the directory is on disk as well.
    // A directory the caller cannot read cannot be flushed; the rename stands.
    const Directory& directory = target_->directory;
    if (directory.readable && RetryOnInterrupt([&] { return ::fsync(directory.fd.get()); }) != 0)
        return SystemError("fsync", directory.path, errno);
    return {};
}

}  // namespace mevo
