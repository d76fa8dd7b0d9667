#include "util/save/mounts.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include "util/base/text.h"
#include "util/save/read_file.h"
#include "util/system/fd.h"
#include "util/system/proc_fd_path.h"
#include "util/system/system.h"

namespace mevo {
namespace {

// The part of text before the first separator, or all of it.
std::string_view UpTo(std::string_view text, char separator) {
    return Before(text, std::min(text.size(), text.find(separator)));
}

// Whether text starts with start: starts_with, which unoptimised reaches
// the bounds-checked substr and so the C++ library.
bool StartsWith(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && Before(text, start.size()) == start;
}

// Whether a field of /proc/self/mountinfo, where space, tab, line feed and
// backslash are written as octal escapes (\040), reads as text once
// unescaped.
bool UnescapesTo(std::string_view field, std::string_view text) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < field.size(); ++i, ++at) {
        char c = field[i];
        if (c == '\\' && field.size() - i >= 4) {
            c = static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        }
        if (at == text.size() || text[at] != c)
            return false;
    }
    return at == text.size();
}

// Calls visit with each line of /proc/self/mountinfo until it returns
// true; false where no line did, or the table cannot be read.
template <typename Visit>
bool AnyMount(const Visit& visit) {
    auto table = sys::Openat(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (!table)
        return false;
    struct stat unknownSize {};
    auto text = FileText::Read(table->get(), unknownSize);
    if (!text)
        return false;
    std::string_view lines = text->view();
    while (!lines.empty()) {
        std::string_view line = UpTo(lines, '\n');
        lines = After(lines, std::min(lines.size(), line.size() + 1));
        if (visit(line))
            return true;
    }
    return false;
}

// The field of a line of fields separated by spaces, counted from 0.
std::string_view Field(std::string_view line, int field) {
    for (; field > 0 && !line.empty(); --field)
        line = After(line, std::min(line.size(), line.find(' ') + 1));
    return UpTo(line, ' ');
}

// Whether path is the mount point of one of the process's mounts.
bool IsListedMountPoint(std::string_view path) {
    // ID, parent ID, major:minor, root, then the mount point.
    return AnyMount([&](std::string_view line) { return UnescapesTo(Field(line, 4), path); });
}

// The user_id= of a mount's super options ("rw,user_id=1000,group_id=1000").
uid_t UserIdOption(std::string_view options) {
    constexpr std::string_view kUserId = "user_id=";
    while (!options.empty()) {
        std::string_view option = UpTo(options, ',');
        options = After(options, std::min(options.size(), option.size() + 1));
        if (StartsWith(option, kUserId)) {
            uid_t user = 0;
            const char* end = option.data() + option.size();
            auto parsed = std::from_chars(option.data() + kUserId.size(), end, user);
            return parsed.ec == std::errc() && parsed.ptr == end ? user : kUnknownMounter;
        }
    }
    return kUnknownMounter;
}

// The ID of the mount that the open file is on, where the kernel says.
std::optional<std::uint64_t> MountId(int fd) {
    auto status = sys::Statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID);
    if (!status || !(status->stx_mask & STATX_MNT_ID))
        return std::nullopt;
    return status->stx_mnt_id;
}

timespec TimeOf(const struct statx_timestamp& time) { return {time.tv_sec, static_cast<long>(time.tv_nsec)}; }

}  // namespace

Expected<StatusAndMount> StatusWithMount(int fd) {
    constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_MNT_ID;
    auto asked = sys::Statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kWanted);
    if (!asked || (asked->stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS)
        return StatusAndMount{TRY(sys::Fstat(fd)), std::nullopt};
    const struct statx& x = *asked;
    StatusAndMount found;
    found.status.st_dev = ::makedev(x.stx_dev_major, x.stx_dev_minor);
    found.status.st_ino = x.stx_ino;
    found.status.st_mode = x.stx_mode;
    found.status.st_nlink = x.stx_nlink;
    found.status.st_uid = x.stx_uid;
    found.status.st_gid = x.stx_gid;
    found.status.st_rdev = ::makedev(x.stx_rdev_major, x.stx_rdev_minor);
    found.status.st_size = static_cast<off_t>(x.stx_size);
    found.status.st_blksize = static_cast<blksize_t>(x.stx_blksize);
    found.status.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
    found.status.st_atim = TimeOf(x.stx_atime);
    found.status.st_mtim = TimeOf(x.stx_mtime);
    found.status.st_ctim = TimeOf(x.stx_ctime);
    if ((x.stx_mask & STATX_MNT_ID) != 0)
        found.mount = x.stx_mnt_id;
    return found;
}

bool IsMountedOnItsOwn(int file, std::optional<std::uint64_t> mountOfFile, int directory) {
    std::optional<std::uint64_t> mountOfDirectory = mountOfFile ? MountId(directory) : std::nullopt;
    if (mountOfFile && mountOfDirectory && (*mountOfFile != 0 || *mountOfDirectory != 0))
        return *mountOfFile != *mountOfDirectory;
    // Without mount IDs (Linux before 5.8; emulators such as qemu-user, which
    // report them as 0): the file's path, as this process sees it, among the
    // mount points.
    char path[PATH_MAX];
    auto length = sys::Readlinkat(AT_FDCWD, ProcFdPath(file).c_str(), path);
    return length && *length > 0 && IsListedMountPoint(std::string_view(path, *length));
}

Expected<uid_t> FileSystemVouchedBy(int file, dev_t device) {
    constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
    struct statfs fileSystem = TRY(sys::Fstatfs(file));
    if (fileSystem.f_type != kFuseMagic)
        return static_cast<uid_t>(0);
    // The mount table names a file system by the device it gives its files.
    char name[32];
    char* end = std::to_chars(name, name + 12, ::major(device)).ptr;
    *end++ = ':';
    end = std::to_chars(end, name + sizeof name, ::minor(device)).ptr;
    std::string_view deviceName(name, static_cast<std::size_t>(end - name));
    uid_t mounter = kUnknownMounter;
    AnyMount([&](std::string_view line) {
        std::size_t separator = line.find(" - ");
        if (Field(line, 2) != deviceName || separator == std::string_view::npos)
            return false;
        // After the separator: the type, the source, the super options.
        std::string_view after = After(line, separator + 3);
        // What else the FUSE client serves (virtiofs) only root mounts.
        std::string_view type = Field(after, 0);
        bool userMountable = type == "fuse" || type == "fuseblk" || StartsWith(type, "fuse.");
        mounter = userMountable ? UserIdOption(Field(after, 2)) : 0;
        return true;
    });
    return mounter;
}

}  // namespace mevo
