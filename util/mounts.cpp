#include "util/mounts.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "util/fd.h"
#include "util/read_file.h"

namespace mevo {
namespace {

// A field of /proc/self/mountinfo, where space, tab, line feed and
// backslash are written as octal escapes (\040).
std::string Unescape(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// Calls visit with each line of /proc/self/mountinfo until it returns
// true; false where no line did, or the table cannot be read.
template <typename Visit>
bool AnyMount(const Visit& visit) {
    UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!table)
        return false;
    struct stat unknownSize {};
    auto text = FileText::Read(table.get(), unknownSize, "/proc/self/mountinfo");
    if (!text)
        return false;
    std::string_view lines = text->view();
    while (!lines.empty()) {
        std::string_view line = lines.substr(0, lines.find('\n'));
        lines.remove_prefix(std::min(lines.size(), line.size() + 1));
        if (visit(line))
            return true;
    }
    return false;
}

// The field of a line of fields separated by spaces, counted from 0.
std::string_view Field(std::string_view line, int field) {
    for (; field > 0 && !line.empty(); --field)
        line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
    return line.substr(0, line.find(' '));
}

// Whether path is the mount point of one of the process's mounts.
bool IsListedMountPoint(std::string_view path) {
    // ID, parent ID, major:minor, root, then the mount point.
    return AnyMount([&](std::string_view line) { return Unescape(Field(line, 4)) == path; });
}

// The user_id= of a mount's super options ("rw,user_id=1000,group_id=1000").
uid_t UserIdOption(std::string_view options) {
    constexpr std::string_view kUserId = "user_id=";
    while (!options.empty()) {
        std::string_view option = options.substr(0, options.find(','));
        options.remove_prefix(std::min(options.size(), option.size() + 1));
        if (option.starts_with(kUserId)) {
            uid_t user = 0;
            const char* end = option.data() + option.size();
            auto parsed = std::from_chars(option.data() + kUserId.size(), end, user);
            return parsed.ec == std::errc() && parsed.ptr == end ? user : kUnknownMounter;
        }
    }
    return kUnknownMounter;
}

}  // namespace

bool IsMountedOnItsOwn(int file, int directory) {
    struct statx mountOfFile {}, mountOfDirectory {};
    if (::statx(file, "", AT_EMPTY_PATH, STATX_MNT_ID, &mountOfFile) == 0 &&
        ::statx(directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &mountOfDirectory) == 0 &&
        (mountOfFile.stx_mask & mountOfDirectory.stx_mask & STATX_MNT_ID) &&
        (mountOfFile.stx_mnt_id != 0 || mountOfDirectory.stx_mnt_id != 0))
        return mountOfFile.stx_mnt_id != mountOfDirectory.stx_mnt_id;
    // Without mount IDs (Linux before 5.8; emulators such as qemu-user, which
    // report them as 0): the file's path, as this process sees it, among the
    // mount points.
    try {
        std::string link = "/proc/self/fd/" + std::to_string(file);
        char path[PATH_MAX];
        ssize_t length = ::readlink(link.c_str(), path, sizeof path);
        return length > 0 && IsListedMountPoint(std::string_view(path, static_cast<std::size_t>(length)));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

Expected<uid_t, int> FileSystemVouchedBy(int file, dev_t device) {
    constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
    struct statfs fileSystem {};
    if (RetryOnInterrupt([&] { return ::fstatfs(file, &fileSystem); }) != 0)
        return Unexpected(errno);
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
        std::string_view after = line.substr(separator + 3);
        // What else the FUSE client serves (virtiofs) only root mounts.
        std::string_view type = Field(after, 0);
        bool userMountable = type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
        mounter = userMountable ? UserIdOption(Field(after, 2)) : 0;
        return true;
    });
    return mounter;
}

}  // namespace mevo
