#include "util/file.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "util/mounts.h"

namespace mevo {

std::string GetParentPath(std::string_view path) {
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return std::string(path.substr(0, slash + 1));
}

namespace {

constexpr int kMaxLinks = 40;

bool IsTrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Whether the kernel refuses a user a second name of a file that user does
// not own (fs.protected_hardlinks is 1). Where it does not, or the setting
// cannot be read, a file with one name may be a second name made by another
// user, whose first name has since gone (replaced by a rename, as passwd
// replaces /etc/shadow).
bool KernelProtectsHardLinks() {
    UniqueFd setting(RetryOnInterrupt([] { return ::open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC); }));
    char value[3] = {};
    return setting && RetryOnInterrupt([&] { return ::read(setting.get(), value, sizeof value); }) == 2 &&
           std::string_view(value, 2) == "1\n";
}

UniqueFd OpenPath(int directory, const char* name, int flags = 0) {
    return UniqueFd(RetryOnInterrupt([&] { return ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags); }));
}

// Where a walk is, and what it has left to walk: the components of rest
// from at on. A link's target is put before what is left.
struct Position {
    UniqueFd directory;
    std::string path;
    std::string rest;
    std::size_t at = 0;
    // Who answers for what the file system last met reports
    // (FileSystemVouchedBy).
    bool voucherKnown = false;
    dev_t voucherDevice = 0;
    uid_t voucher = 0;

    // The next component, skipping slashes; "" when none is left.
    std::string_view Next() {
        std::string_view left = std::string_view(rest).substr(at);
        std::size_t start = std::min(left.size(), left.find_first_not_of('/'));
        std::string_view component = left.substr(start, left.find('/', start) - start);
        at += start + component.size();
        return component;
    }
    bool AtEnd() const { return rest.find_first_not_of('/', at) == std::string::npos; }
};

Expected<Position> Start(std::string_view path, const Directory* from, Naming naming) {
    Position position;
    bool absolute = path.starts_with('/') || !from;
    position.directory = absolute ? OpenPath(AT_FDCWD, path.starts_with('/') ? "/" : ".", O_DIRECTORY)
                                  : UniqueFd(::fcntl(from->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!position.directory)
        return SystemError(naming.operation, naming.path, errno);
    try {
        position.path = absolute ? (path.starts_with('/') ? "/" : "") : from->path;
        position.rest = path;
    } catch (const std::bad_alloc&) {
        return SystemError(naming.operation, naming.path, ENOMEM);
    }
    return position;
}

// Puts the target of the link before what is left of the walk; an absolute
// one starts again from "/".
Expected<> FollowLink(Position& position, int link, Naming naming) {
    char target[PATH_MAX];
    ssize_t length = ::readlinkat(link, "", target, sizeof target);
    if (length < 0)
        return SystemError(naming.operation, naming.path, errno);
    std::string_view followed(target, static_cast<std::size_t>(length));
    try {
        std::string_view left = std::string_view(position.rest).substr(position.at);
        std::string rest;
        rest.reserve(followed.size() + 1 + left.size());
        rest.append(followed).append("/").append(left);
        if (followed.starts_with('/')) {
            position.directory = OpenPath(AT_FDCWD, "/", O_DIRECTORY);
            if (!position.directory)
                return SystemError(naming.operation, naming.path, errno);
            position.path.assign(1, '/');
        }
        position.rest = std::move(rest);
        position.at = 0;
    } catch (const std::bad_alloc&) {
        return SystemError(naming.operation, naming.path, ENOMEM);
    }
    return {};
}

Expected<> Descend(Position& position, std::string_view component, UniqueFd next, Naming naming) {
    try {
        if (component != "..")
            position.path.append(component).append("/");
        else if (position.path.size() > 1)
            position.path = GetParentPath(position.path);
    } catch (const std::bad_alloc&) {
        return SystemError(naming.operation, naming.path, ENOMEM);
    }
    position.directory = std::move(next);
    return {};
}

// What the name in the walk's directory is, as a path-only descriptor and
// its status; no descriptor where the name is free.
struct Found {
    UniqueFd object;
    struct stat status {};
};

Expected<Found> LookUp(const Position& position, const std::string& name, Naming naming) {
    Found found{OpenPath(position.directory.get(), name.c_str(), name == ".." ? O_DIRECTORY : 0), {}};
    if (!found.object)
        return SystemError(naming.operation, naming.path, errno);
    if (RetryOnInterrupt([&] { return ::fstat(found.object.get(), &found.status); }) != 0)
        return SystemError(naming.operation, naming.path, errno);
    return found;
}

// The owner the walk takes a file for: the one its file system reports,
// but on a FUSE file system that another user mounted, whose server says
// what it likes, that user.
Expected<uid_t> OwnerOf(Position& position, int file, const struct stat& status, Naming naming) {
    if (!position.voucherKnown || position.voucherDevice != status.st_dev) {
        auto voucher = FileSystemVouchedBy(file, status.st_dev);
        if (!voucher)
            return SystemError(naming.operation, naming.path, voucher.error());
        position.voucher = *voucher;
        position.voucherDevice = status.st_dev;
        position.voucherKnown = true;
    }
    return IsTrustedOwner(position.voucher) ? status.st_uid : position.voucher;
}

// A second name of a file, or of a link, can be made by whoever may write
// the directory that holds it, for anyone's file (where the kernel's
// fs.protected_hardlinks is off): root's /etc/shadow, say. A name of a file
// that may be a second one is trusted only in a directory that no other
// user may write, or where it is the directory owner's own file.
Expected<bool> IsTrustedName(Position& position, const struct stat& object, uid_t owner, Naming naming) {
    if (S_ISDIR(object.st_mode) || (object.st_nlink <= 1 && KernelProtectsHardLinks()))
        return true;
    struct stat holder;
    if (RetryOnInterrupt([&] { return ::fstat(position.directory.get(), &holder); }) != 0)
        return SystemError(naming.operation, naming.path, errno);
    uid_t holderOwner = TRY(OwnerOf(position, position.directory.get(), holder, naming));
    if ((holder.st_mode & 022) != 0)
        return false;
    return IsTrustedOwner(holderOwner) || owner == holderOwner;
}

}  // namespace

Expected<WalkEnd> Walk(std::string_view path, const Directory* from, Naming naming) {
    Position position = TRY(Start(path, from, naming));
    for (int links = 0;;) {
        std::string_view component = position.Next();
        bool last = position.AtEnd();
        // mevo walks to files and to directories by their names: a path
        // that ends in "/", "." or ".." has no name to end at.
        if (component.empty() || (last && (component == "." || component == "..")))
            return SystemError(naming.operation, naming.path, EISDIR);
        if (component == ".")
            continue;
        std::string name;
        try {
            name = component;
        } catch (const std::bad_alloc&) {
            return SystemError(naming.operation, naming.path, ENOMEM);
        }
        auto found = LookUp(position, name, naming);
        if (!found && found.error().errnum == ENOENT && last)
            return WalkEnd{Directory{std::move(position.directory), std::move(position.path), false}, std::move(name), {}, {}};
        auto [object, status] = TRY(std::move(found));
        uid_t owner = TRY(OwnerOf(position, object.get(), status, naming));
        if (!TRY(IsTrustedName(position, status, owner, naming)))
            return SystemError(naming.operation, naming.path, EACCES);
        if (S_ISLNK(status.st_mode)) {
            if (!IsTrustedOwner(owner))
                return SystemError(naming.operation, naming.path, EACCES);
            if (++links > kMaxLinks)
                return SystemError(naming.operation, naming.path, ELOOP);
            TRY(FollowLink(position, object.get(), naming));
        } else if (last) {
            return WalkEnd{Directory{std::move(position.directory), std::move(position.path), false}, std::move(name),
                           std::move(object), status};
        } else if (!S_ISDIR(status.st_mode)) {
            return SystemError(naming.operation, naming.path, ENOTDIR);
        } else {
            TRY(Descend(position, name, std::move(object), naming));
        }
    }
}

int Reopen(int fd, int directory, const char* name, int flags) {
    char link[32] = "/proc/self/fd/";
    constexpr std::size_t kPrefix = sizeof "/proc/self/fd/" - 1;
    *std::to_chars(link + kPrefix, link + sizeof link - 1, fd).ptr = '\0';
    int reopened = RetryOnInterrupt([&] { return ::open(link, flags | O_CLOEXEC); });
    if (reopened >= 0 || errno != ENOENT)
        return reopened;
    return RetryOnInterrupt([&] { return ::openat(directory, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
}

Expected<Directory> OpenDirectory(std::string_view path, Naming naming) {
    WalkEnd end = TRY(Walk(path, nullptr, naming));
    if (!end.object)
        return SystemError(naming.operation, naming.path, ENOENT);
    if (!S_ISDIR(end.status.st_mode))
        return SystemError(naming.operation, naming.path, ENOTDIR);
    Directory directory;
    try {
        directory.path = end.directory.path + end.name + "/";
    } catch (const std::bad_alloc&) {
        return SystemError(naming.operation, naming.path, ENOMEM);
    }
    // The walk held it as a path only; reading it is what lets it be listed
    // and flushed.
    directory.fd = UniqueFd(RetryOnInterrupt([&] { return ::openat(end.object.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    directory.readable = static_cast<bool>(directory.fd);
    if (!directory.fd && errno != EACCES)
        return SystemError(naming.operation, naming.path, errno);
    if (!directory.fd)
        directory.fd = std::move(end.object);
    return directory;
}

Expected<> MakeDirs(std::string_view path) {
    // Each ancestor in turn, from the top: a step is named by its own path,
    // the last one with the "/" that path ends in.
    for (std::size_t end = path.find_first_not_of('/'); end < path.size();) {
        end = std::min(path.size(), path.find('/', end));
        std::size_t next = path.find_first_not_of('/', end);
        std::string_view step = path.substr(0, next == std::string_view::npos ? path.size() : end);
        Naming naming{"mkdir", step};
        WalkEnd at = TRY(Walk(step, nullptr, naming));
        if (!at.object && ::mkdirat(at.directory.fd.get(), at.name.c_str(), 0777) != 0) {
            int errnum = errno;
            // One made meanwhile, by another run, serves as well.
            auto again = Walk(step, nullptr, naming);
            if (!again || !again->object || !S_ISDIR(again->status.st_mode))
                return SystemError("mkdir", step, errnum);
        } else if (at.object && !S_ISDIR(at.status.st_mode)) {
            return SystemError("mkdir", step, ENOTDIR);
        }
        end = next;
    }
    return {};
}

}  // namespace mevo
