#pragma once

#include <string>
#include <string_view>

#include "util/attributes.h"
#include "util/fd.h"
#include "util/read_file.h"
#include "util/replacement.h"

namespace mevo {

// The file itself is overwritten, through a descriptor of the very file
// that was read, so that it stays the same file. The new text is collected
// first; before the first old byte is overwritten, the file size limit and
// the free space are checked (on a file system that copies on write, for
// the whole new text), and every signal that can be held waits until the
// rewrite is done. Only what changes is written: from the first byte at
// which the file differs from the new text. Should a write still fail half
// way, the old text is written back over what was written. Not atomic
// against a power cut, nor against SIGKILL: see docs/guarantees.md.
class InPlaceReplacement final : public Replacement {
public:
    // Opens the target for writing; it must still be the file that is read
    // into oldText, which may happen after this returns.
    static Expected<InPlaceReplacement> Open(const Target& target, const FileText& oldText, std::string_view displayPath);

    bool OverwritesOldText() const override { return true; }
    void Write(std::string_view piece) override;
    // The pieces are copied as they come: none is read later.
    void Flush() override {}
    Expected<> Commit() override;

private:
    InPlaceReplacement(UniqueFd file, int readable, const FileText& oldText, std::string_view displayPath)
        : file_(std::move(file)), readable_(readable), oldText_(&oldText), displayPath_(displayPath) {}
    Expected<> CheckRoom() const;
    Expected<off_t> FirstChangedByte() const;
    Expected<> WriteFrom(std::string_view text, off_t from, off_t& reached) const;
    Expected<> CutTo(std::string_view text) const;
    Error RollBack(Error failure, off_t from, off_t end) const;

    UniqueFd file_;
    int readable_;  // the target's descriptor the old text was read from
    const FileText* oldText_;
    std::string_view displayPath_;
    std::string newText_;
    FileAttributes attributes_;
    int errnum_ = 0;
};

}  // namespace mevo
