// What a save keeps of the file: mode, owner, link, exactly its extended
// attributes, and its inode where a rename cannot replace it, even while
// another program writes to it.
#include "e2e.h"

#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <tuple>

namespace e2e {
namespace {

TEST_F(Kept, KeepsModeOwnerAndSymbolicLink) {
    WriteConf("a=0", 0640, 1234);
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1");
    struct stat status = Status(kConf);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 1234u);

    ::mkdir("/etc/real", 0755);
    WriteFile("/etc/real/mevo.conf", "b=0");
    ::unlink(kConf.c_str());
    ASSERT_EQ(::symlink("../real/mevo.conf", kConf.c_str()), 0);
    ExpectRun(RunMevo({"config", "b=1"}), "b=1\n", 0);
    EXPECT_TRUE(S_ISLNK(Status(kConf).st_mode));
    EXPECT_EQ(ReadFile("/etc/real/mevo.conf"), "b=1");
    EXPECT_EQ(Entries("/etc/real"), std::set<std::string>{"mevo.conf"});
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockName, "mevo.conf"}));
}

// A write by a user without CAP_FSETID takes the set-user-ID bit away: the
// save of its owner puts it back after the last write.
TEST_F(Kept, KeepsTheSetUserIdBitThatAWriteTakesAway) {
    WriteConf("a=0", 0640, 1234);
    ASSERT_EQ(::chown("/etc/mevo", 1234, 1234), 0);
    ASSERT_EQ(::chmod(kConf.c_str(), 04640), 0);
    RunOptions owner;
    owner.user = 1234;
    ExpectRun(RunMevo({"config", "a=1"}, owner), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1");
    EXPECT_EQ(Status(kConf).st_mode & 07777, 04640u);
}

// A POSIX ACL as the kernel keeps it in an extended attribute: version 2,
// then one (tag, permissions, id) entry after the other.
enum AclTag : std::uint16_t { kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20 };
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::string Acl(const std::vector<std::tuple<AclTag, std::uint16_t, std::uint32_t>>& entries) {
    std::string acl;
    auto append = [&](auto value) { acl.append(reinterpret_cast<const char*>(&value), sizeof value); };
    append(std::uint32_t{2});
    for (const auto& [tag, permissions, id] : entries) {
        append(static_cast<std::uint16_t>(tag));
        append(permissions);
        append(id);
    }
    return acl;
}

// Every file created in the directory would get a read entry for nobody.
const std::string kReadableByNobody =
    Acl({{kUserObj, 7, kNoId}, {kUser, 4, kNobody}, {kGroupObj, 5, kNoId}, {kMask, 5, kNoId}, {kOther, 0, kNoId}});

// What setcap cap_net_bind_service+ep writes: a version 2 capability set.
std::string NetBindServiceCapability() {
    vfs_cap_data capability{};
    capability.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    capability.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
    return {reinterpret_cast<const char*>(&capability), XATTR_CAPS_SZ_2};
}

TEST_F(Kept, SavesNeverWidenWhoMayReadTheFile) {
    WriteConf("secret=0", 0640);
    if (::setxattr("/etc/mevo", "system.posix_acl_default", kReadableByNobody.data(), kReadableByNobody.size(), 0) != 0)
        SANDBOX_SKIP("POSIX ACLs unavailable here: "s + std::strerror(errno));
    RunOptions nobody;
    nobody.user = kNobody;

    ExpectRun(RunMevo({"config", "secret=1"}), "secret=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "secret=1");
    EXPECT_TRUE(Attributes(kConf).empty()) << "a file without an ACL stays without one";
    EXPECT_EQ(Status(kConf).st_mode & 07777, 0640u);
    ExpectRun(RunMevo({"config"}, nobody), "open /etc/mevo/mevo.conf: permission denied\n", 1);

    // A new file gets what any new file there gets.
    ::unlink(kConf.c_str());
    mode_t previous = ::umask(022);
    ::close(::open("/etc/mevo/reference", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ::umask(previous);
    ExpectRun(RunMevo({"config", "secret=3"}), "secret=3\n", 0);
    EXPECT_EQ(Attributes(kConf), Attributes("/etc/mevo/reference"));
    EXPECT_EQ(Status(kConf).st_mode, Status("/etc/mevo/reference").st_mode);
}

// Each attribute, by rename and in place, in a directory whose default ACL
// would give a new file more: the file ends up with exactly the attributes
// it had, among them the file capability that every write to it clears.
TEST_F(Kept, KeepsExactlyTheExtendedAttributesTheFileHad) {
    struct Attribute {
        std::string name;
        std::string value;
    };
    const std::vector<Attribute> attributes = {
        {"user.origin", "fleet"},
        {"system.posix_acl_access",
         Acl({{kUserObj, 6, kNoId}, {kUser, 6, 1234}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}})},
        {"security.capability", NetBindServiceCapability()},
    };
    for (const Attribute& attribute : attributes) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(attribute.name + (inPlace ? ", in place" : ", by rename"));
            sandbox::ResetEtc();
            WriteConf("a=0", 0750);
            if (::setxattr("/etc/mevo", "system.posix_acl_default", kReadableByNobody.data(), kReadableByNobody.size(),
                           0) != 0)
                SANDBOX_SKIP("POSIX ACLs unavailable here: "s + std::strerror(errno));
            if (::setxattr(kConf.c_str(), attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) !=
                0)
                SANDBOX_SKIP(attribute.name + " unavailable here: " + std::strerror(errno));
            if (inPlace) {
                ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/second"), 0);
            }
            auto before = Attributes(kConf);
            struct stat status = Status(kConf);

            ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
            EXPECT_EQ(ReadFile(kConf), "a=1");
            EXPECT_EQ(Attributes(kConf), before);
            EXPECT_EQ(Status(kConf).st_mode, status.st_mode);
            EXPECT_EQ(Status(kConf).st_ino == status.st_ino, inPlace);
        }
    }
}

// Where a rename cannot replace the file, it is rewritten in place: the
// same inode, of the same owner, holding exactly the new text, shorter than
// the old; the report shows the invalid lines as they were read, not the
// new bytes now at their place, also where the text read was a mapping of
// the file (long enough to be mapped).
TEST_F(Kept, FilesARenameCannotReplaceAreRewrittenInPlace) {
    const std::string comment = "# " + std::string(20 << 10, 'x');
    const std::string old = "a=1\nbad line\n" + comment + "\nb=0 with a long tail to cut off";
    struct Case {
        std::string description;
        std::function<void()> prepare;
        std::string path;  // where the text is read back
        uid_t user;
        std::set<std::string> entries;
    };
    const std::vector<Case> cases = {
        {"bind-mounted on its own",
         [&] {
             WriteFile("/etc/outside.conf", old);
             WriteConf("");
             sandbox::BindMount("/etc/outside.conf", kConf, false);
         },
         "/etc/outside.conf",
         0,
         {kLockName, "mevo.conf"}},
        {"a second hard link",
         [&] {
             WriteConf(old);
             ASSERT_EQ(::link(kConf.c_str(), "/etc/other.conf"), 0);
         },
         "/etc/other.conf",
         0,
         {kLockName, "mevo.conf"}},
        {"an unprivileged user's own file in root's directory",
         [&] { WriteConf(old, 0600, kNobody); },
         kConf,
         kNobody,
         {"mevo.conf"}},
        {"no free inode for a temporary file",
         [&] {
             ::mkdir("/etc/mevo", 0755);
             // Room for the directory, the file and the lock file an earlier
             // save made, and for no other file.
             sandbox::MountTmpfs("/etc/mevo", "nr_inodes=3,mode=0755");
             WriteConf(old);
             WriteFile(kLockFile, "");
             ASSERT_EQ(::chmod(kLockFile.c_str(), 0600), 0);
             int probe = ::open("/etc/mevo/probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             ASSERT_LT(probe, 0) << "the file system still has a free inode";
             ASSERT_EQ(errno, ENOSPC);
         },
         kConf,
         0,
         {kLockName, "mevo.conf"}},
        // It takes the temporary file, but no rename over the file and no
        // removal of the temporary file after that.
        {"an append-only directory",
         [&] {
             WriteConf(old);
             ASSERT_EQ(AddInodeFlag("/etc/mevo", FS_APPEND_FL), "");
         },
         kConf,
         0,
         {kLockName, "mevo.conf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        sandbox::ResetEtc();
        c.prepare();
        struct stat status = Status(c.path);
        RunOptions options;
        options.user = c.user;
        ExpectRun(RunMevo({"config", "a=12345", "b=1"}, options), "a=12345\nb=1\nkv invalid: bad line\n", 0);
        EXPECT_EQ(ReadFile(c.path), "a=12345\nbad line\n" + comment + "\nb=1");
        struct stat now = Status(c.path);
        EXPECT_EQ(now.st_ino, status.st_ino);
        EXPECT_EQ(now.st_uid, status.st_uid);
        EXPECT_EQ(now.st_mode, status.st_mode);
        EXPECT_EQ(Entries("/etc/mevo"), c.entries);
    }
}

TEST_F(Kept, InPlaceWritesLeaveExactlyTheSavedText) {
    WriteConf("a=0\n");
    ASSERT_EQ(::link(kConf.c_str(), "/etc/other.conf"), 0);
    ino_t inode = Status(kConf).st_ino;
    // Another program appends through the second link after the file was
    // read, just before mevo writes it.
    auto appendByOtherWriter = [](pid_t) {
        int other = ::open("/etc/other.conf", O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_EQ(::write(other, "added-by-other-writer", 21), 21);
        ::close(other);
    };
    ExpectRun(RunActingAt({"config", "a=1"}, WritingTo(inode), appendByOtherWriter), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n");
    EXPECT_EQ(Status(kConf).st_ino, inode);
}

// The events of inotify's descriptor watch, as one mask; none waits.
std::uint32_t EventsOf(int watch) {
    std::uint32_t seen = 0;
    alignas(inotify_event) char events[4096];
    ssize_t size = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        seen |= event->mask;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return seen;
}

// The old file stays as it was until the new one takes its name: a watcher
// of it sees no change.
TEST_F(Kept, ReplacingByRenameNeverOpensTheOldFileForWriting) {
    WriteConf("a=0");
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, kConf.c_str(), IN_MODIFY | IN_CLOSE_WRITE), 0);
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1");

    std::uint32_t events = EventsOf(watch);
    EXPECT_EQ(events & (IN_MODIFY | IN_CLOSE_WRITE), 0u) << "event mask " << std::hex << events;
    ::close(watch);
}

// Runs that store the settings the file holds leave it alone, however a
// changed text would replace it: the same bytes, the same inode and times,
// and nothing for a watcher of the file or its directory to see. A change
// of a value adds no line.
TEST_F(Kept, SettledRunsLeaveTheFileAsTheFirstMadeIt) {
    const std::vector<std::string> settings = {"config", "a=1", "b=2"};
    const std::string first = "\n\na=1\nb=2";
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "by rename");
        sandbox::ResetEtc();
        ExpectRun(RunMevo(settings), "a=1\nb=2\n", 0);
        ASSERT_EQ(ReadFile(kConf), first);
        if (inPlace) {
            ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/second"), 0);
        }
        struct stat before = Status(kConf);
        int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, kConf.c_str(),
                                      IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF),
                  0);
        ASSERT_GE(::inotify_add_watch(watch, "/etc/mevo", IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0);

        for (int run = 0; run < 2; ++run)
            ExpectRun(RunMevo(settings), "a=1\nb=2\n", 0);
        EXPECT_EQ(ReadFile(kConf), first);
        struct stat after = Status(kConf);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        std::uint32_t events = EventsOf(watch);
        EXPECT_EQ(events, 0u) << "event mask " << std::hex << events;
        ::close(watch);

        ExpectRun(RunMevo({"config", "a=3"}), "a=3\n", 0);
        EXPECT_EQ(ReadFile(kConf), "\n\na=3\nb=2");
    }

    // Every value is there, but the text the save makes is shorter: saved.
    WriteConf("a=1\nb=2\n \t");
    ExpectRun(RunMevo(settings), "a=1\nb=2\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\nb=2\n");
}

// A file opened for reading, closed at the end of the scope.
struct UniqueFile {
    explicit UniqueFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~UniqueFile() { ::close(fd); }
    int fd;
};

// What chattr sets (no dump, no atime updates) is the file's as much as its
// mode is: a save by rename gives it to the new file too, as a save in place
// keeps it.
TEST_F(Kept, KeepsTheFlagsChattrSet) {
    WriteConf("a=0");
    int kept = FS_NODUMP_FL | FS_NOATIME_FL;
    {
        UniqueFile file(kConf);
        int flags = 0;
        if (::ioctl(file.fd, FS_IOC_GETFLAGS, &flags) == 0)
            flags |= kept;
        if (flags != kept || ::ioctl(file.fd, FS_IOC_SETFLAGS, &flags) != 0)
            SANDBOX_SKIP("no inode flags on tmpfs here (before Linux 6.0): "s + std::strerror(errno));
    }
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1");
    UniqueFile file(kConf);
    int flags = 0;
    ASSERT_EQ(::ioctl(file.fd, FS_IOC_GETFLAGS, &flags), 0);
    EXPECT_EQ(flags & kept, kept);
}

}  // namespace
}  // namespace e2e
