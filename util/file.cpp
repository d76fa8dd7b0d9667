#include "util/file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <optional>
#include <unistd.h>

#include "util/base/text.h"
#include "util/save/mounts.h"
#include "util/save/temp_file.h"
#include "util/system/file_identity.h"
#include "util/system/proc_fd_path.h"
#include "util/system/system.h"

namespace mevo {

std::string_view GetParentPath(std::string_view path) {
    std::string_view directory = path.ends_with('/') ? Before(path, path.size() - 1) : path;
    std::size_t slash = directory.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return Before(path, slash + 1);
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
    auto setting = sys::Openat(AT_FDCWD, "/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
    if (!setting)
        return false;
    char value[3] = {};
    auto length = sys::Read(setting->get(), value);
    return length && *length == 2 && std::string_view(value, 2) == "1\n";
}

Expected<UniqueFd> OpenPath(int directory, const char* name, int flags = 0) {
    return sys::Openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags);
}

// Where a walk is, and what it has left to walk: the components of rest
// from at on. A link's target is put before what is left.
struct Position {
    UniqueFd directory;
    String path;
    String rest;
    std::size_t at = 0;
    // Whether directory is open for reading: a duplicate of the readable
    // directory the walk started from, until it leaves it.
    bool readable = false;
    // Who answers for what the file system last met reports
    // (FileSystemVouchedBy).
    bool voucherKnown = false;
    dev_t voucherDevice = 0;
    uid_t voucher = 0;

    // The next component, skipping slashes; "" when none is left.
    std::string_view Next() {
        std::string_view left = After(rest.view(), at);
        std::size_t start = std::min(left.size(), left.find_first_not_of('/'));
        std::size_t end = std::min(left.size(), left.find('/', start));
        at += end;
        return Before(After(left, start), end - start);
    }
    bool AtEnd() const { return rest.view().find_first_not_of('/', at) == std::string_view::npos; }
};

Expected<Position> Start(std::string_view path, const Directory* from) {
    Position position;
    bool absolute = path.starts_with('/') || !from;
    position.directory = TRY(absolute ? OpenPath(AT_FDCWD, path.starts_with('/') ? "/" : ".", O_DIRECTORY)
                                      : sys::FcntlDupfdCloexec(from->fd.get()));
    std::string_view startPath = absolute ? (path.starts_with('/') ? "/" : "") : from->path.view();
    position.path = TRY(String::TryFrom(startPath));
    position.rest = TRY(String::TryFrom(path));
    position.readable = !absolute && from->readable;
    return position;
}

// Puts the target of the link before what is left of the walk; an absolute
// one starts again from "/".
Expected<> FollowLink(Position& position, int link) {
    char target[PATH_MAX];
    std::size_t length = TRY(sys::Readlinkat(link, "", target));
    std::string_view followed(target, length);
    std::string_view left = After(position.rest.view(), position.at);
    String rest;
    TRY(rest.TryReserve(followed.size() + 1 + left.size()));
    for (std::string_view piece : {followed, std::string_view("/"), left})
        TRY(rest.TryAppend(piece));
    if (followed.starts_with('/')) {
        position.directory = TRY(OpenPath(AT_FDCWD, "/", O_DIRECTORY));
        position.readable = false;
        position.path.Truncate(0);
        TRY(position.path.TryAppend("/"));
    }
    position.rest = std::move(rest);
    position.at = 0;
    return {};
}

Expected<> Descend(Position& position, std::string_view component, UniqueFd next) {
    if (component != "..") {
        TRY(position.path.TryAppend(component));
        TRY(position.path.TryAppend("/"));
    } else if (position.path.size() > 1) {
        position.path.Truncate(GetParentPath(position.path).size());
    }
    position.directory = std::move(next);
    position.readable = false;
    return {};
}

// What the name in the walk's directory is, as a path-only descriptor and
// its status; no descriptor where the name is free.
struct Found {
    UniqueFd object;
    struct stat status {};
};

Expected<Found> LookUp(const Position& position, const String& name) {
    Found found;
    found.object = TRY(OpenPath(position.directory.get(), name.c_str(), name == ".." ? O_DIRECTORY : 0));
    found.status = TRY(sys::Fstat(found.object.get()));
    return found;
}

// The owner the walk takes a file for: the one its file system reports,
// but on a FUSE file system that another user mounted, whose server says
// what it likes, that user.
Expected<uid_t> OwnerOf(Position& position, int file, const struct stat& status) {
    if (!position.voucherKnown || position.voucherDevice != status.st_dev) {
        position.voucher = TRY(FileSystemVouchedBy(file, status.st_dev));
        position.voucherDevice = status.st_dev;
        position.voucherKnown = true;
    }
    return IsTrustedOwner(position.voucher) ? status.st_uid : position.voucher;
}

// Whether the one other name of the regular file at name is a temporary
// file's name beside it: that of a save put in place by a link and stopped
// before it removed that name, which the next save removes. With both its
// names in this directory, the file is no second name of one elsewhere.
bool HasOnlyATempSecondName(const Position& position, const struct stat& object, std::string_view name) {
    if (!S_ISREG(object.st_mode) || object.st_nlink != 2)
        return false;
    auto listed = sys::Openat(position.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!listed)
        return false;
    bool found = false;
    static_cast<void>(sys::Getdents64(listed->get(), [&](const char* entry) {
        if (found || !TempFile::IsTempName(entry, name))
            return;
        auto status = sys::Fstatat(listed->get(), entry, AT_SYMLINK_NOFOLLOW);
        found = status && SameFile(*status, object);
    }));
    return found;
}

// A second name of a file, or of a link, can be made by whoever may write
// the directory that holds it, for anyone's file (where the kernel's
// fs.protected_hardlinks is off): root's /etc/shadow, say. A name of a file
// that may be a second one is trusted only in a directory that no other
// user may write, or where it is the directory owner's own file. The
// directory is asked first: the kernel's setting costs more to read.
Expected<bool> IsTrustedName(Position& position, const struct stat& object, std::string_view name, uid_t owner) {
    if (S_ISDIR(object.st_mode))
        return true;
    struct stat holder = TRY(sys::Fstat(position.directory.get()));
    uid_t holderOwner = TRY(OwnerOf(position, position.directory.get(), holder));
    if ((holder.st_mode & 022) == 0 && (IsTrustedOwner(holderOwner) || owner == holderOwner))
        return true;
    return object.st_nlink <= 2 && KernelProtectsHardLinks() &&
           (object.st_nlink <= 1 || HasOnlyATempSecondName(position, object, name));
}

// The walk ended at name in its directory, with what was found there.
WalkEnd EndAt(Position& position, String name, Found found) {
    // A readable directory here is a duplicate of the one the walk started
    // from, and shares its offset, which a listing of either moves.
    bool listed = position.readable;
    return WalkEnd{Directory{std::move(position.directory), std::move(position.path), position.readable, {}, listed},
                   std::move(name), std::move(found.object), found.status};
}

// Goes past what was found at name, once it is trusted: follows a link,
// goes into a directory, or ends the walk at its last component.
Expected<std::optional<WalkEnd>> Pass(Position& position, String name, Found found, bool last, int& links) {
    uid_t owner = TRY(OwnerOf(position, found.object.get(), found.status));
    if (!TRY(IsTrustedName(position, found.status, name, owner)))
        return Fail("open", EACCES);
    if (S_ISLNK(found.status.st_mode)) {
        if (!IsTrustedOwner(owner))
            return Fail("open", EACCES);
        if (++links > kMaxLinks)
            return Fail("open", ELOOP);
        TRY(FollowLink(position, found.object.get()));
    } else if (last) {
        return std::optional<WalkEnd>(EndAt(position, std::move(name), std::move(found)));
    } else if (!S_ISDIR(found.status.st_mode)) {
        return Fail("open", ENOTDIR);
    } else {
        TRY(Descend(position, name, std::move(found.object)));
    }
    return std::optional<WalkEnd>();
}

// The walk, its failures said as the calls and checks on the way made them.
Expected<WalkEnd> WalkSteps(std::string_view path, const Directory* from) {
    Position position = TRY(Start(path, from));
    for (int links = 0;;) {
        std::string_view component = position.Next();
        bool last = position.AtEnd();
        // mevo walks to files and to directories by their names: a path
        // that ends in "/", "." or ".." has no name to end at.
        if (component.empty() || (last && (component == "." || component == "..")))
            return Fail("open", EISDIR);
        if (component == ".")
            continue;
        String name = TRY(String::TryFrom(component));
        auto found = LookUp(position, name);
        if (!found && found.error().errnum == ENOENT && last)
            return EndAt(position, std::move(name), Found{});
        Found object = TRY(std::move(found));
        auto end = TRY(Pass(position, std::move(name), std::move(object), last, links));
        if (end)
            return std::move(*end);
    }
}

}  // namespace

Expected<WalkEnd> Walk(std::string_view path, const Directory* from) { return As("open", WalkSteps(path, from)); }

Expected<UniqueFd> Reopen(int fd, int directory, const char* name, int flags) {
    auto reopened = sys::Openat(AT_FDCWD, ProcFdPath(fd).c_str(), flags | O_CLOEXEC);
    if (reopened || reopened.error().errnum != ENOENT)
        return reopened;
    return sys::Openat(directory, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

Expected<struct stat> StatusOf(const Directory& directory) {
    if (!directory.status)
        directory.status = TRY(sys::Fstat(directory.fd.get()));
    return *directory.status;
}

bool IsWrittenByTrustedAlone(const Directory& directory) {
    auto status = StatusOf(directory);
    return status && (status->st_mode & 022) == 0 && IsTrustedOwner(status->st_uid);
}

Expected<> ReopenForReading(Directory& directory) {
    if (directory.readable)
        return {};
    auto readable = sys::Openat(directory.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!readable && readable.error().errnum == EACCES)
        return {};
    directory.fd = TRY(std::move(readable));
    directory.readable = true;
    return {};
}

Expected<> FlushDirectory(const Directory& directory) {
    if (!directory.readable)
        return {};
    return As("fsync", sys::Fsync(directory.fd.get()));
}

namespace {

// Whether path is absolute and names each directory on the way by a name
// of its own: no "." or "..", no empty component.
bool IsPlainPath(std::string_view path) {
    if (!path.starts_with('/') || path == "/")
        return false;
    std::string_view rest = After(path, 1);
    if (rest.ends_with('/'))
        rest.remove_suffix(1);
    for (;;) {
        std::size_t slash = std::min(rest.size(), rest.find('/'));
        std::string_view component = Before(rest, slash);
        if (component.empty() || component == "." || component == "..")
            return false;
        if (slash == rest.size())
            return true;
        rest = After(rest, slash + 1);
    }
}

// A walk through directories alone checks nothing on the way (only links
// and the files at their ends): where no link is on the path, the kernel
// resolves it in one call and refuses any that is (RESOLVE_NO_SYMLINKS).
// Anything else (a link, an old kernel, a directory the user may not
// read) is left to the walk, which also names every failure.
std::optional<Directory> OpenDirectoryWithoutLinks(std::string_view path) {
    if (!IsPlainPath(path))
        return std::nullopt;
    auto name = String::TryFrom(path);
    if (!name)
        return std::nullopt;
    auto fd = sys::Openat2(AT_FDCWD, name->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                           RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (!fd || (!path.ends_with('/') && !name->TryAppend("/")))
        return std::nullopt;
    return Directory{std::move(fd).value(), std::move(name).value(), true};
}

}  // namespace

Expected<Directory> OpenDirectory(std::string_view path) {
    if (auto opened = OpenDirectoryWithoutLinks(path))
        return std::move(*opened);
    WalkEnd end = TRY(Walk(path, nullptr));
    if (!end.object)
        return Fail("open", ENOENT);
    if (!S_ISDIR(end.status.st_mode))
        return Fail("open", ENOTDIR);
    Directory directory{std::move(end.object), std::move(end.directory.path), false};
    TRY(As("open", directory.path.TryAppend(end.name)));
    TRY(As("open", directory.path.TryAppend("/")));
    // The walk held it as a path only; reading it is what lets it be listed
    // and flushed.
    TRY(As("open", ReopenForReading(directory)));
    return directory;
}

namespace {

// Creates the directory at step unless one is there.
Expected<> MakeDir(std::string_view step) {
    WalkEnd at = TRY(Walk(step, nullptr));
    if (at.object && !S_ISDIR(at.status.st_mode))
        return Fail("mkdir", ENOTDIR);
    if (at.object)
        return {};
    auto made = sys::Mkdirat(at.directory.fd.get(), at.name.c_str(), 0777);
    if (made)
        return {};
    // One made meanwhile, by another run, serves as well.
    auto again = Walk(step, nullptr);
    if (!again || !again->object || !S_ISDIR(again->status.st_mode))
        return made;
    return {};
}

}  // namespace

Expected<> MakeDirs(std::string_view path) {
    // Each ancestor in turn, from the top: a step is named by its own path,
    // the last one with the "/" that path ends in.
    for (std::size_t end = path.find_first_not_of('/'); end < path.size();) {
        end = std::min(path.size(), path.find('/', end));
        std::size_t next = path.find_first_not_of('/', end);
        std::string_view step = Before(path, next == std::string_view::npos ? path.size() : end);
        TRY(InFile(step, As("mkdir", MakeDir(step))));
        end = next;
    }
    return {};
}

}  // namespace mevo
