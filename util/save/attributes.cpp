#include "util/save/attributes.h"

#include <algorithm>
#include <cerrno>
#include <linux/fs.h>

#include "util/base/text.h"
#include "util/system/system.h"

namespace mevo {
namespace {

// The inode flags that a new, empty file can be given as they were on the
// old one; immutable and append-only would stop the save itself, and the
// others (extents, inline data, encryption...) are the file system's own.
constexpr int kCopiedFlags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL |
                             FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_SECRM_FL | FS_UNRM_FL | FS_DAX_FL;

// Gives fd the copied flags of flags; a file system without inode flags has
// none to give.
Expected<> GiveFlags(int fd, int flags) {
    if ((flags & kCopiedFlags) == 0)
        return {};
    int present = TRY(sys::IoctlGetFlags(fd));
    int wanted = (present & ~kCopiedFlags) | (flags & kCopiedFlags);
    if (wanted == present)
        return {};
    return sys::IoctlSetFlags(fd, wanted);
}

// The names of the extended attributes of fd, each ended by a NUL; none
// where the file system has none.
Expected<String> ListNames(int fd) {
    String names;
    auto size = sys::Flistxattr(fd, {});
    if (!size && size.error().errnum == ENOTSUP)
        return names;
    std::size_t needed = TRY(std::move(size));
    if (needed == 0)
        return names;
    TRY(names.TryResize(needed));
    std::size_t listed = TRY(sys::Flistxattr(fd, std::span(names.data(), names.size())));
    names.Truncate(listed);
    return names;
}

// The first name of a list of names each ended by a NUL, taken off the list.
// Followed by a NUL, it serves as a C string.
std::string_view TakeName(std::string_view& list) {
    std::size_t end = std::min(list.find('\0'), list.size());
    std::string_view name = Before(list, end);
    list.remove_prefix(std::min(list.size(), end + 1));
    return name;
}

bool Lists(std::string_view names, std::string_view wanted) {
    while (!names.empty())
        if (TakeName(names) == wanted)
            return true;
    return false;
}

Expected<String> ReadAttribute(int fd, const char* name) {
    std::size_t size = TRY(sys::Fgetxattr(fd, name, {}));
    String value;
    TRY(value.TryResize(size));
    value.Truncate(TRY(sys::Fgetxattr(fd, name, std::span(value.data(), size))));
    return value;
}

}  // namespace

Expected<> FileAttributes::Read(int fd, const struct stat& status, int flags) {
    status_ = status;
    flags_ = flags & kCopiedFlags;
    String names = TRY(ListNames(fd));
    for (std::string_view list = names; !list.empty();) {
        std::string_view name = TakeName(list);
        String value = TRY(ReadAttribute(fd, name.data()));
        ExtendedAttribute attribute{TRY(String::TryFrom(name)), std::move(value)};
        TRY(extended_.TryAppend(std::move(attribute)));
    }
    return {};
}

Expected<> FileAttributes::SetMissing(int fd, bool all) const {
    String present = TRY(ListNames(fd));
    for (const auto& [name, value] : extended_) {
        if (!all && Lists(present, name))
            continue;
        TRY(sys::Fsetxattr(fd, name.c_str(), value));
    }
    if (!all)
        return {};
    // A new file may have been given attributes of its own, such as an
    // access ACL from the directory's default ACL, which could let others
    // read what the old file keeps from them: those go.
    for (std::string_view list = present; !list.empty();) {
        std::string_view name = TakeName(list);
        bool wanted =
            std::any_of(extended_.begin(), extended_.end(), [&](const auto& kept) { return kept.name == name; });
        if (!wanted)
            TRY(sys::Fremovexattr(fd, name.data()));
    }
    return {};
}

Expected<> FileAttributes::GiveTo(int fd) const {
    TRY(sys::Fchown(fd, status_.st_uid, status_.st_gid));
    TRY(SetMissing(fd, true));
    TRY(sys::Fchmod(fd, status_.st_mode & 07777));
    return GiveFlags(fd, flags_);
}

Expected<> FileAttributes::RestoreOn(int fd) const {
    // A write takes away extended attributes (file capabilities) and the
    // set-user-ID and set-group-ID bits, and nothing else: a file without
    // them has nothing to restore.
    if (!extended_.empty())
        TRY(SetMissing(fd, false));
    if ((status_.st_mode & (S_ISUID | S_ISGID)) == 0)
        return {};
    struct stat now = TRY(sys::Fstat(fd));
    if ((now.st_mode & 07777) == (status_.st_mode & 07777))
        return {};
    return sys::Fchmod(fd, status_.st_mode & 07777);
}

}  // namespace mevo
