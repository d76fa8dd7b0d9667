#include "util/mounts.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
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

// Whether path is the mount point of one of the process's mounts.
bool IsListedMountPoint(std::string_view path) {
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
        // ID, parent ID, major:minor, root, then the mount point.
        for (int field = 0; field < 4 && !line.empty(); ++field)
            line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
        if (Unescape(line.substr(0, line.find(' '))) == path)
            return true;
    }
    return false;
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


}  // namespace mevo
