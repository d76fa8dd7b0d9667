#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <span>
#include <sys/resource.h>
#include <sys/stat.h>

#include "util/base/malloc_owner.h"
#include "util/base/string.h"
#include "util/base/text.h"
#include "util/file.h"
#include "util/save/attributes.h"
#include "util/save/replacement_strategies.h"
#include "util/system/fd.h"
#include "util/system/file_identity.h"
#include "util/system/signals_held.h"
#include "util/system/system.h"
#include "util/system/write_all.h"

namespace mevo {
namespace {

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
    static Expected<InPlaceReplacement> Open(const Target& target, const FileText& oldText);

    bool OverwritesOldText() const override { return true; }
    void Write(std::string_view piece) override;
    // The pieces are copied as they come: none is read later.
    void Flush() override {}
    Expected<void, CommitFailure> Commit() override;

private:
    InPlaceReplacement(UniqueFd file, int readable, const FileText& oldText)
        : file_(std::move(file)), readable_(readable), oldText_(&oldText) {}
    Expected<> Overwrite();
    Expected<> CheckRoom() const;
    Expected<off_t> FirstChangedByte() const;
    Expected<> WriteFrom(std::string_view text, off_t from, off_t& reached) const;
    Expected<> CutTo(std::string_view text) const;
    Expected<> PutBack(off_t from, off_t end) const;
    Error RollBack(Error failure, off_t from, off_t end) const;

    UniqueFd file_;
    int readable_;  // the target's descriptor the old text was read from
    const FileText* oldText_;
    String newText_;
    FileAttributes attributes_;
    bool outOfMemory_ = false;  // for the new text: Commit fails
};

// File systems that write changed data to new blocks, and so need room for
// the whole new text however much of it overwrites the old: btrfs, ZFS,
// bcachefs, NILFS, F2FS, and XFS, whose shared (reflinked) extents are
// copied on write.
bool CopiesOnWrite(long type) {
    constexpr long kZfs = 0x2FC12FC1, kBcachefs = 0xCA451A4E, kNilfs = 0x3434, kF2fs = static_cast<long>(0xF2F52010),
                   kXfs = 0x58465342;
    return type == static_cast<long>(BTRFS_SUPER_MAGIC) || type == kZfs || type == kBcachefs || type == kNilfs ||
           type == kF2fs || type == kXfs;
}

// How many bytes a and b have in common from their starts.
std::size_t SharedPrefix(std::string_view a, std::string_view b) {
    std::size_t length = std::min(a.size(), b.size());
    return static_cast<std::size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(length), b.begin()).first - a.begin());
}

constexpr std::string_view kDamaged = "writing the old text back failed too: the file is damaged";

Expected<InPlaceReplacement> InPlaceReplacement::Open(const Target& target, const FileText& oldText) {
    UniqueFd file = TRY(As("open", Reopen(target.existing.get(), target.directory().fd.get(), target.name.c_str(),
                                          O_WRONLY | O_NONBLOCK | O_NOCTTY)));
    struct stat status = TRY(As("open", sys::Fstat(file.get())));
    struct stat named =
        TRY(As("open", sys::Fstatat(target.directory().fd.get(), target.name.c_str(), AT_SYMLINK_NOFOLLOW)));
    // Another program may have put another file at the name since it was
    // read: the new text, made from the old one, is not for that file, and
    // the old file is no longer the one the name leads to.
    if (!SameFile(status, target.status) || !SameFile(named, target.status))
        return Fail("write", "replaced by another file during the save");
    InPlaceReplacement replacement(std::move(file), target.existing.get(), oldText);
    // Without them, only what the write leaves is kept.
    static_cast<void>(replacement.attributes_.Read(target.existing.get(), target.status, target.flags));
    return replacement;
}

void InPlaceReplacement::Write(std::string_view piece) {
    if (outOfMemory_)
        return;
    // Room for the new text, which is about as long as the old, in one
    // piece: growing it by doubling would hold up to twice that. Taken
    // only now, once the old text has been read, which fails first where
    // memory is short.
    std::size_t oldSize = oldText_->view().size();
    bool room = newText_.capacity() >= oldSize || newText_.TryReserve(oldSize + oldSize / 64 + 4096);
    outOfMemory_ = !room || !newText_.TryAppend(piece);
}

Expected<void, CommitFailure> InPlaceReplacement::Commit() {
    return PutThenFlush([this] { return Overwrite(); }, [this] { return As("fsync", sys::Fsync(file_.get())); });
}

Expected<> InPlaceReplacement::Overwrite() {
    if (outOfMemory_)
        return Fail("write", ENOMEM);
    TRY(CheckRoom());
    off_t from = TRY(FirstChangedByte());
    // A signal that ended the run halfway through would leave the old text
    // partly overwritten.
    SignalsHeld held;
    off_t reached = from;
    auto oldSize = static_cast<off_t>(oldText_->view().size());
    if (auto written = WriteFrom(newText_, from, reached); !written)
        return Unexpected(RollBack(std::move(written).error(), from, std::min(reached, oldSize)));
    if (auto cut = CutTo(newText_); !cut)
        return Unexpected(RollBack(std::move(cut).error(), from, std::min(reached, oldSize)));
    if (auto restored = attributes_.RestoreOn(file_.get()); !restored)
        return Unexpected(RollBack(As("write", std::move(restored)).error(), from, oldSize));
    return {};
}

// Whether the file system has room for the new text: what ordinary users
// may still take, as the blocks reserved for root are not all there for
// data either (btrfs counts its metadata in them). A file system that
// cannot say is taken to have it.
Expected<> HasRoom(int fd, off_t newSize, off_t oldSize) {
    auto fileSystem = sys::Fstatfs(fd);
    if (!fileSystem)
        return {};
    auto blockSize = static_cast<off_t>(fileSystem->f_frsize ? fileSystem->f_frsize : fileSystem->f_bsize);
    auto blocks = [&](off_t size) { return (size + blockSize - 1) / blockSize; };
    off_t needed =
        CopiesOnWrite(fileSystem->f_type) ? blocks(newSize) : std::max<off_t>(0, blocks(newSize) - blocks(oldSize));
    if (needed > static_cast<off_t>(fileSystem->f_bavail))
        return Unexpected(Error{{}, {}, ENOSPC, {}, {}});
    return {};
}

// What the rewrite needs, checked while the old text is still whole: a
// failure here leaves the file as it was.
Expected<> InPlaceReplacement::CheckRoom() const {
    auto newSize = static_cast<off_t>(newText_.size()), oldSize = static_cast<off_t>(oldText_->view().size());
    auto limit = sys::Getrlimit(RLIMIT_FSIZE);
    if (limit && limit->rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(std::max(newSize, oldSize)) > limit->rlim_cur)
        return Fail("write", EFBIG);
    TRY(As("write", HasRoom(file_.get(), newSize, oldSize)));
    // Where the file system can reserve the blocks, a full disk (or quota)
    // fails here rather than half way.
    if (newSize <= oldSize)
        return {};
    auto reserved = sys::Fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, 0, newSize);
    if (!reserved && reserved.error().errnum != EOPNOTSUPP && reserved.error().errnum != ENOSYS)
        return As("write", std::move(reserved));
    return {};
}

// Where the rewrite begins: the first byte at which the file, as it is now,
// differs from the new text. What comes before it is not written, so that
// a run that dies of SIGKILL, which no one can hold, leaves as little of
// the file half new as can be. The file is read back, up to where the old
// text and the new part, because another program may have written to it
// since it was read: the file ends up exactly the new text all the same.
Expected<off_t> InPlaceReplacement::FirstChangedByte() const {
    std::string_view now = newText_;
    std::size_t shared = SharedPrefix(oldText_->view(), now);
    constexpr std::size_t kPieceSize = 64 * 1024;
    std::size_t pieceSize = std::min(kPieceSize, shared);
    MallocArray<char> piece = shared > 0 ? AllocateArray<char>(pieceSize) : nullptr;
    if (shared > 0 && !piece)
        return Fail("write", ENOMEM);
    std::size_t offset = 0;
    while (offset < shared) {
        std::span<char> wanted(piece.get(), std::min(pieceSize, shared - offset));
        std::size_t count = TRY(As("read", sys::Pread(readable_, wanted, static_cast<off_t>(offset))));
        if (count == 0)
            break;
        std::string_view back(piece.get(), count);
        std::size_t same = SharedPrefix(back, After(now, offset));
        offset += same;
        if (same < back.size())
            break;
    }
    return static_cast<off_t>(offset);
}

// Writes text[from, end) over the file at from; reached is how far the
// file holds it, also after a failure.
Expected<> InPlaceReplacement::WriteFrom(std::string_view text, off_t from, off_t& reached) const {
    auto start = static_cast<std::size_t>(from);
    iovec piece{const_cast<char*>(text.data()) + start, text.size() - start};
    std::span<iovec> pieces(&piece, 1);
    reached = from;
    return As("write", WriteAll(file_.get(), pieces, &reached));
}

// Cuts the file to the length of text: another program may have made the
// file longer since it was read, and the new text may be the shorter.
Expected<> InPlaceReplacement::CutTo(std::string_view text) const {
    return As("write", sys::Ftruncate(file_.get(), static_cast<off_t>(text.size())));
}

// The old text back over [from, end), its old length and attributes, on
// disk.
Expected<> InPlaceReplacement::PutBack(off_t from, off_t end) const {
    std::string_view old = oldText_->view();
    off_t reached = from;
    if (from < end)
        TRY(WriteFrom(Before(old, static_cast<std::size_t>(end)), from, reached));
    TRY(CutTo(old));
    TRY(attributes_.RestoreOn(file_.get()));
    return sys::Fsync(file_.get());
}

// After a failed write, the old text goes back over [from, end), all that
// the new text may have overwritten, and the file gets its old length; the
// save reports the failure with the file unchanged. Should even that fail,
// the message says that the file is damaged.
Error InPlaceReplacement::RollBack(Error failure, off_t from, off_t end) const {
    if (!PutBack(from, end))
        failure.consequence = kDamaged;
    return failure;
}

}  // namespace

Expected<ReplacementPtr> BeginInPlaceReplacement(const Target& target, const FileText& oldText) {
    InPlaceReplacement replacement = TRY(InPlaceReplacement::Open(target, oldText));
    return MakeStrategy<InPlaceReplacement>(std::move(replacement));
}

}  // namespace mevo
