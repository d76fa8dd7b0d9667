#pragma once

#include <cstddef>
#include <string_view>
#include <sys/stat.h>

#include "util/base/error.h"
#include "util/base/function_ref.h"
#include "util/system/mapping_guard.h"

namespace mevo {

// The most a text may hold: a save rewrites the whole file, holds all of it
// and writes a copy of it, so a larger file, most likely one with holes that
// read as zeros, would take minutes to hours, memory and disk space for
// nothing anyone wrote. 2 GiB also keeps every text within what one read or
// write can move. A larger file fails the read as "file too large to
// rewrite (more than 2 GiB)" before anything is read or written.
inline constexpr std::size_t kMaxTextSize = std::size_t{2} << 30;

// The whole text of a file, read into memory of its own or mapped.
// Read: what another program does to the file afterwards (truncating it,
// say) cannot change it, and a block that cannot be read fails the read at
// once; but a read takes two calls at least (the text, then the one that
// finds its end), and another program's write between or during them
// leaves a copy that is part one version and part another. Mapped: no copy
// is made, which makes a large save much faster, but another program may
// cut the file short or change it under the mapping, and a block that
// cannot be read is only found when it is touched. So either text must be
// checked with CheckIntact before it is trusted.
class FileText {
public:
    // Everything from fd to the end of its file, whatever status says of its
    // size (a file system may not know it). A directory fails as "is a
    // directory". A regular file with holes is read by its data alone, its
    // holes left as pages never made. Fails as a read.
    static Expected<FileText> Read(int fd, const struct stat& status);
    // The regular file at fd, of the size status gives, mapped and guarded
    // (GuardMapping); read as Read does where it cannot be mapped or where
    // a mapping could not be trusted: on a file system other than a local
    // disk's or memory's, where bytes may change without a change of the
    // file's status (FUSE, NFS, ...), and for a file with holes, whose pages
    // a mapping's faults would have to make (on tmpfs, filling it). A file
    // under 16 KiB, which costs less to copy than to map, is read too. Only
    // one mapped text may live at a time.
    static Expected<FileText> Map(int fd, const struct stat& status);

    FileText() = default;
    FileText(FileText&& other) noexcept;
    FileText& operator=(FileText&& other) noexcept;
    ~FileText();

    std::string_view view() const { return {data_, size_}; }
    // Whether the text is the file's own pages, which hold the file open
    // for as long as they are mapped.
    bool mapped() const { return memory_ == Memory::FileMapping; }
    // Whether a page of the mapped text could not be had (the file cut
    // short, a block that cannot be read): it reads as zeros from then on.
    bool Faulted() const { return mapped() && MappingFaulted(); }

    // Fails as a read when the text is no longer the file's: a page of a
    // mapped one could not be read (as also a write from it that failed
    // with EFAULT, writeFaulted, shows), or another program cut the file at
    // fd short or wrote to it since it had the status found: its size, its
    // modification time or its change time, which no program can set back,
    // differ.
    Expected<> CheckIntact(int fd, const struct stat& found, bool writeFaulted) const;

private:
    // A file with holes read by its data alone, into fresh pages where its
    // holes stay unmade; fails with EINVAL where the file system cannot
    // tell data from holes, or tells of no layout a file can have.
    static Expected<FileText> ReadData(int fd, const struct stat& status);
    void Release() noexcept;
    char* Grow(std::size_t& capacity) const;

    // Where the text's bytes are: memory from malloc, the file mapped and
    // guarded, or fresh pages of the process's own.
    enum class Memory : unsigned char { Allocated, FileMapping, FreshPages };

    char* data_ = nullptr;
    std::size_t size_ = 0;
    Memory memory_ = Memory::Allocated;
};

// Hands the file open at fd to consume, piece by piece, so that no more
// than one piece is held at a time; a failure of consume stops the reading
// and is returned; a failure to read fails as a read.
Expected<> ReadInPieces(int fd, FunctionRef<Expected<>(std::string_view)> consume);

}  // namespace mevo
