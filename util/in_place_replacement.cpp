#include "util/in_place_replacement.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <new>
#include <span>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "util/file.h"
#include "util/file_identity.h"
#include "util/signals.h"

namespace mevo {
namespace {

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
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(length), b.begin()).first -
                                    a.begin());
}

constexpr std::string_view kDamaged = "writing the old text back failed too: the file is damaged";

}  // namespace

Expected<InPlaceReplacement> InPlaceReplacement::Open(const Target& target, const FileText& oldText,
                                                      std::string_view displayPath) {
    UniqueFd file = TRY(Named("open", displayPath,
                              Reopen(target.existing.get(), target.directory.fd.get(), target.name.c_str(),
                                     O_WRONLY | O_NONBLOCK | O_NOCTTY)));
    struct stat status, named;
    if (RetryOnInterrupt([&] { return ::fstat(file.get(), &status); }) != 0 ||
        ::fstatat(target.directory.fd.get(), target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return SystemError("open", displayPath, errno);
    // Another program may have put another file at the name since it was
    // read: the new text, made from the old one, is not for that file, and
    // the old file is no longer the one the name leads to.
    if (!SameFile(status, target.status) || !SameFile(named, target.status))
        return PathError("write", displayPath, "replaced by another file during the save");
    InPlaceReplacement replacement(std::move(file), target.existing.get(), oldText, displayPath);
    // Without them, only what the write leaves is kept.
    replacement.attributes_.Read(target.existing.get(), target.status);
    return replacement;
}

void InPlaceReplacement::Write(std::string_view piece) {
    if (errnum_ != 0)
        return;
    try {
        // Room for the new text, which is about as long as the old, in one
        // piece: growing it by doubling would hold up to twice that. Taken
        // only now, once the old text has been read, which fails first
        // where memory is short.
        std::size_t oldSize = oldText_->view().size();
        if (newText_.capacity() < oldSize)
            newText_.reserve(oldSize + oldSize / 64 + 4096);
        newText_.append(piece);
    } catch (const std::bad_alloc&) {
        errnum_ = ENOMEM;
    }
}

Expected<> InPlaceReplacement::Commit() {
    if (errnum_ != 0)
        return SystemError("write", displayPath_, errnum_);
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
    if (!attributes_.RestoreOn(file_.get()))
        return Unexpected(RollBack(MakeError("write", displayPath_, errno), from, oldSize));
    if (RetryOnInterrupt([&] { return ::fsync(file_.get()); }) != 0)
        return SystemError("fsync", displayPath_, errno);
    return {};
}

// What the rewrite needs, checked while the old text is still whole: a
// failure here leaves the file as it was.
Expected<> InPlaceReplacement::CheckRoom() const {
    auto newSize = static_cast<off_t>(newText_.size()), oldSize = static_cast<off_t>(oldText_->view().size());
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(std::max(newSize, oldSize)) > limit.rlim_cur)
        return SystemError("write", displayPath_, EFBIG);
    struct statfs fileSystem {};
    if (::fstatfs(file_.get(), &fileSystem) == 0) {
        auto blockSize = static_cast<off_t>(fileSystem.f_frsize ? fileSystem.f_frsize : fileSystem.f_bsize);
        auto blocks = [&](off_t size) { return (size + blockSize - 1) / blockSize; };
        off_t needed = CopiesOnWrite(fileSystem.f_type) ? blocks(newSize) : std::max<off_t>(0, blocks(newSize) - blocks(oldSize));
        // What ordinary users may still take: the blocks reserved for root are
        // not all there for data either (btrfs counts its metadata in them).
        auto available = static_cast<off_t>(fileSystem.f_bavail);
        if (needed > available)
            return SystemError("write", displayPath_, ENOSPC);
    }
    // Where the file system can reserve the blocks, a full disk (or quota)
    // fails here rather than half way.
    if (newSize > oldSize && RetryOnInterrupt([&] { return ::fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, 0, newSize); }) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        return SystemError("write", displayPath_, errno);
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
    std::unique_ptr<char[]> piece(shared > 0 ? new (std::nothrow) char[kPieceSize] : nullptr);
    if (shared > 0 && !piece)
        return SystemError("write", displayPath_, ENOMEM);
    std::size_t offset = 0;
    while (offset < shared) {
        std::size_t wanted = std::min(kPieceSize, shared - offset);
        auto at = static_cast<off_t>(offset);
        ssize_t count = RetryOnInterrupt([&] { return ::pread(readable_, piece.get(), wanted, at); });
        if (count < 0)
            return SystemError("read", displayPath_, errno);
        if (count == 0)
            break;
        std::string_view back(piece.get(), static_cast<std::size_t>(count));
        std::size_t same = SharedPrefix(back, now.substr(offset));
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
    if (int failure = WriteAll(file_.get(), pieces, &reached))
        return Unexpected(WriteError(displayPath_, failure));
    return {};
}

// Cuts the file to the length of text: another program may have made the
// file longer since it was read, and the new text may be the shorter.
Expected<> InPlaceReplacement::CutTo(std::string_view text) const {
    if (RetryOnInterrupt([&] { return ::ftruncate(file_.get(), static_cast<off_t>(text.size())); }) != 0)
        return SystemError("write", displayPath_, errno);
    return {};
}

// After a failed write, the old text goes back over [from, end), all that
// the new text may have overwritten, and the file gets its old length; the
// save reports the failure with the file unchanged. Should even that fail,
// the message says that the file is damaged.
Error InPlaceReplacement::RollBack(Error failure, off_t from, off_t end) const {
    std::string_view old = oldText_->view();
    off_t reached = from;
    bool restored = (from >= end || WriteFrom(old.substr(0, static_cast<std::size_t>(end)), from, reached)) && CutTo(old) &&
                    attributes_.RestoreOn(file_.get()) && RetryOnInterrupt([&] { return ::fsync(file_.get()); }) == 0;
    if (!restored)
        failure.consequence = kDamaged;
    return failure;
}

}  // namespace mevo
