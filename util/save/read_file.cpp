#include "util/save/read_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <linux/magic.h>
#include <sys/mman.h>

#include "util/base/malloc_owner.h"
#include "util/system/mapping_guard.h"
#include "util/system/system.h"

namespace mevo {
namespace {

constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;

// Below this a mapping costs more than the copy it saves: the calls that
// make it, advise on it, guard it and take it down, and a fault for its
// page, against one read into memory malloc already has. Almost every
// configuration file is this small.
constexpr std::size_t kSmallestMapped = 16 * 1024;

// Memory for the first read of a text. Filling fresh memory costs more
// than the copy itself when the text is large: one fault for every 4 KiB
// page the read touches, and the kernel copies at a third of its speed to
// an address 16 bytes past a page boundary, where malloc puts a large block.
// So a large text starts on a huge page boundary, asks for huge pages and
// has its pages made present in one call before the read. Both requests
// are advice: a kernel that cannot follow them makes the read slower, not
// wrong, so their failures are left unreported.
char* AllocateText(std::size_t capacity) {
    if (capacity < kHugePageSize)
        return static_cast<char*>(std::malloc(capacity));
    void* memory = nullptr;
    if (::posix_memalign(&memory, kHugePageSize, capacity) != 0)
        return nullptr;
    static_cast<void>(sys::Madvise(memory, capacity, MADV_HUGEPAGE));
    static_cast<void>(sys::Madvise(memory, capacity, MADV_POPULATE_WRITE));
    return static_cast<char*>(memory);
}

constexpr std::string_view kTooLarge = "file too large to rewrite (more than 2 GiB)";
constexpr std::string_view kChanged = "changed by another program during the save";

// File systems on a local disk or in memory, where every change of a
// file's bytes changes its change time (to the nanosecond, since Linux
// 6.13 even for changes within one clock tick), so that CheckIntact sees
// it. Elsewhere (FUSE, NFS, CIFS, ...) a server may serve other bytes on a
// second read without any change of status, so a mapping, which reads a
// page again when the kernel dropped it, could take its bytes from two
// versions of the file.
bool TrustedToMap(int fd) {
    auto fileSystem = sys::Fstatfs(fd);
    if (!fileSystem)
        return false;
    constexpr long kF2fs = static_cast<long>(0xF2F52010);
    switch (static_cast<long>(fileSystem->f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case kF2fs:
        return true;
    default:
        return false;
    }
}

// A file with holes: fewer blocks than its size takes. Reading a hole gives
// zeros without taking any room, but a mapping's fault on it makes a page,
// and on tmpfs that page is the file's own, kept until the file goes.
bool HasHoles(const struct stat& status) {
    return static_cast<unsigned long long>(status.st_blocks) * 512 < static_cast<unsigned long long>(status.st_size);
}

}  // namespace

FileText::FileText(FileText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      memory_(std::exchange(other.memory_, Memory::Allocated)) {}

FileText& FileText::operator=(FileText&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        memory_ = std::exchange(other.memory_, Memory::Allocated);
    }
    return *this;
}

FileText::~FileText() { Release(); }

void FileText::Release() noexcept {
    switch (memory_) {
    case Memory::Allocated:
        std::free(data_);
        return;
    case Memory::FileMapping:
        ForgetMappingGuard();
        break;
    case Memory::FreshPages:
        break;
    }
    static_cast<void>(sys::Munmap(data_, size_));
}

Expected<FileText> FileText::Map(int fd, const struct stat& status) {
    // An empty file cannot be mapped, and one whose size the file system
    // does not know would be cut to that size.
    if (!S_ISREG(status.st_mode) || status.st_size <= 0 || HasHoles(status))
        return Read(fd, status);
    auto size = static_cast<std::size_t>(status.st_size);
    if (size > kMaxTextSize)
        return Fail("read", kTooLarge);
    if (size < kSmallestMapped || !TrustedToMap(fd))
        return Read(fd, status);
    // Without MAP_POPULATE: filling the whole mapping at once retries an
    // unreadable block without end, where a fault on it raises SIGBUS.
    auto data = sys::Mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // A file system that cannot map, or no room for the mapping: reading
    // still serves, only more slowly.
    if (!data)
        return Read(fd, status);
    static_cast<void>(sys::Madvise(*data, size, MADV_SEQUENTIAL));
    FileText text;
    text.data_ = static_cast<char*>(*data);
    text.size_ = size;
    text.memory_ = Memory::FileMapping;
    GuardMapping(*data, size);
    return text;
}

Expected<> FileText::CheckIntact(int fd, const struct stat& found, bool writeFaulted) const {
    struct stat now = TRY(As("read", sys::Fstat(fd)));
    bool changed = now.st_size != found.st_size || now.st_mtim.tv_sec != found.st_mtim.tv_sec ||
                   now.st_mtim.tv_nsec != found.st_mtim.tv_nsec || now.st_ctim.tv_sec != found.st_ctim.tv_sec ||
                   now.st_ctim.tv_nsec != found.st_ctim.tv_nsec;
    if (changed)
        return Fail("read", kChanged);
    if (Faulted() || writeFaulted)
        return Fail("read", EIO);
    return {};
}

Expected<FileText> FileText::Read(int fd, const struct stat& status) {
    if (S_ISDIR(status.st_mode))
        return Fail("read", EISDIR);
    if (status.st_size > 0 && static_cast<std::size_t>(status.st_size) > kMaxTextSize)
        return Fail("read", kTooLarge);
    if (S_ISREG(status.st_mode) && status.st_size > 0 && HasHoles(status)) {
        auto sparse = ReadData(fd, status);
        if (sparse || sparse.error().errnum != EINVAL)
            return sparse;
        // The looks for data moved the file's offset, where the read would
        // begin, past the text's start.
        TRY(As("read", sys::Lseek(fd, 0, SEEK_SET)));
    }
    FileText text;
    // One spare byte lets the read that finds the end need no larger buffer.
    std::size_t capacity = static_cast<std::size_t>(status.st_size) + 1;
    for (;;) {
        if (text.size_ > kMaxTextSize)
            return Fail("read", kTooLarge);
        if (!text.data_ || text.size_ == capacity) {
            char* grown = text.Grow(capacity);
            if (!grown)
                return Fail("read", ENOMEM);
            text.data_ = grown;
        }
        std::span<char> room(text.data_ + text.size_, capacity - text.size_);
        std::size_t count = TRY(As("read", sys::Read(fd, room)));
        if (count == 0)
            return text;
        text.size_ += count;
    }
}

Expected<FileText> FileText::ReadData(int fd, const struct stat& status) {
    auto size = static_cast<std::size_t>(status.st_size);
    // Fresh pages that nothing has touched read as zeros and take no memory
    // until written, so reading the data alone leaves each hole as the
    // file's own: not made, in no control group's count.
    void* memory = TRY(As(
        "read", sys::Mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)));
    FileText text;
    text.data_ = static_cast<char*>(memory);
    text.size_ = size;
    text.memory_ = Memory::FreshPages;
    for (off_t at = 0; static_cast<std::size_t>(at) < size;) {
        auto data = sys::Lseek(fd, at, SEEK_DATA);
        // No data past at: the rest is one hole.
        if (!data && data.error().errnum == ENXIO)
            break;
        off_t start = TRY(As("read", std::move(data)));
        auto end = sys::Lseek(fd, start, SEEK_HOLE);
        // Data found before where it was looked for, or a hole where data
        // was found, is no layout of a file: a FUSE server's lie, which
        // asking on would repeat without end, or a file cut short or
        // punched between the two looks. Such a file is read whole.
        if (!end && end.error().errnum == ENXIO)
            return Fail("read", EINVAL);
        off_t hole = TRY(As("read", std::move(end)));
        if (start < at || hole <= start)
            return Fail("read", EINVAL);
        at = start;
        hole = std::min(hole, static_cast<off_t>(size));
        while (at < hole) {
            std::span<char> room(text.data_ + at, static_cast<std::size_t>(hole - at));
            std::size_t count = TRY(As("read", sys::Pread(fd, room, at)));
            // The file ends before the size its text is laid out by: cut
            // short meanwhile, or a server whose reads end there whatever
            // the size says. The run's place would stay zeros.
            if (count == 0)
                return Fail("read", kChanged);
            at += static_cast<off_t>(count);
        }
    }
    return text;
}

// The memory of a text being read, grown to capacity, which it updates;
// null when there is none, the old memory still the text's.
char* FileText::Grow(std::size_t& capacity) const {
    if (!data_)
        return AllocateText(capacity);
    // Never more than one byte past the most a text may hold, which then
    // fails the read.
    capacity = std::min(capacity * 2, kMaxTextSize + 1);
    return static_cast<char*>(std::realloc(data_, capacity));
}

Expected<> ReadInPieces(int fd, FunctionRef<Expected<>(std::string_view)> consume) {
    constexpr std::size_t kPieceSize = 256 * 1024;
    MallocArray<char> buffer = AllocateArray<char>(kPieceSize);
    if (!buffer)
        return Fail("read", ENOMEM);
    for (;;) {
        std::size_t count = TRY(As("read", sys::Read(fd, std::span(buffer.get(), kPieceSize))));
        if (count == 0)
            return {};
        TRY(consume(std::string_view(buffer.get(), count)));
    }
}

}  // namespace mevo
