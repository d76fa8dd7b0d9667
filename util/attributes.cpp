#include "util/attributes.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace mevo {
namespace {

// The names of the extended attributes of fd; none where the file system
// has none. False when they cannot be listed.
bool ListAttributes(int fd, std::vector<std::string>& names) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size <= 0)
        return size == 0 || errno == ENOTSUP;
    std::string list(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(fd, list.data(), list.size());
    if (size < 0)
        return false;
    list.resize(static_cast<std::size_t>(size));
    for (std::size_t start = 0; start < list.size(); start = list.find('\0', start) + 1)
        names.emplace_back(list.c_str() + start);
    return true;
}

// The inode flags that a new, empty file can be given as they were on the
// old one; immutable and append-only would stop the save itself, and the
// others (extents, inline data, encryption...) are the file system's own.
constexpr int kCopiedFlags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL |
                             FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_SECRM_FL | FS_UNRM_FL | FS_DAX_FL;

// Gives fd the copied flags of flags; a file system without inode flags has
// none to give.
bool GiveFlags(int fd, int flags) {
    if ((flags & kCopiedFlags) == 0)
        return true;
    int present = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &present) != 0)
        return false;
    int wanted = (present & ~kCopiedFlags) | (flags & kCopiedFlags);
    return wanted == present || ::ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0;
}

bool ReadAttribute(int fd, const std::string& name, std::string& value) {
    ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0)
        return false;
    value.resize(static_cast<std::size_t>(size));
    size = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    value.resize(static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
    return size >= 0;
}

}  // namespace

bool FileAttributes::Read(int fd, const struct stat& status) {
    status_ = status;
    int flags = 0;
    flags_ = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags & kCopiedFlags : 0;
    try {
        std::vector<std::string> names;
        if (!ListAttributes(fd, names))
            return false;
        for (std::string& name : names) {
            std::string value;
            if (!ReadAttribute(fd, name, value))
                return false;
            extended_.emplace_back(std::move(name), std::move(value));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool FileAttributes::SetMissing(int fd, bool all) const {
    try {
        std::vector<std::string> present;
        if (!ListAttributes(fd, present))
            return false;
        for (const auto& [name, value] : extended_) {
            if (!all && std::find(present.begin(), present.end(), name) != present.end())
                continue;
            if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
                return false;
        }
        if (!all)
            return true;
        // A new file may have been given attributes of its own, such as an
        // access ACL from the directory's default ACL, which could let
        // others read what the old file keeps from them: those go.
        for (const std::string& name : present) {
            bool wanted = std::any_of(extended_.begin(), extended_.end(), [&](const auto& kept) { return kept.first == name; });
            if (!wanted && ::fremovexattr(fd, name.c_str()) != 0)
                return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool FileAttributes::GiveTo(int fd) const {
    return ::fchown(fd, status_.st_uid, status_.st_gid) == 0 && SetMissing(fd, true) &&
           ::fchmod(fd, status_.st_mode & 07777) == 0 && GiveFlags(fd, flags_);
}

bool FileAttributes::RestoreOn(int fd) const {
    struct stat now;
    if (!SetMissing(fd, false) || ::fstat(fd, &now) != 0)
        return false;
    return (now.st_mode & 07777) == (status_.st_mode & 07777) || ::fchmod(fd, status_.st_mode & 07777) == 0;
}

}  // namespace mevo
