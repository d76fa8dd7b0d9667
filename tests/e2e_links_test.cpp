// Symbolic links at the file's path, and on the way to it, are followed only
// when they belong to root or to the user running mevo: another user's link
// makes root neither read, write nor create anything, even while that user
// swaps names during the save.
#include "e2e.h"
#include "lying_fs.h"

#include <csignal>
#include <cstdio>
#include <grp.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>

namespace e2e {
namespace {

const std::string kShadow = "/etc/shadow";
const std::string kShadowText = "root:$6$known$hash:20000:0:99999:7:::\n";

// A link at path to target, owned by owner.
void PlantLink(const std::string& target, const std::string& path, uid_t owner) {
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// A directory at path with this mode and owner.
void MakeDirectory(const std::string& path, mode_t mode, uid_t owner = 0) {
    ::mkdir(path.c_str(), 0700);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// A file only root may read or write, as /etc/shadow is.
void MakeRootOnlyFile(const std::string& path, const std::string& text) {
    WriteFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// Turns fs.protected_symlinks off while it lives, where it was on, so that a
// row the kernel would refuse as well shows what mevo refuses itself.
class KernelLinkProtectionOff {
public:
    KernelLinkProtectionOff() {
        previous_ = ReadFile(kSetting);
        if (previous_.empty() || previous_ == "0\n")
            return;
        WriteFile(kSetting, "0\n");
        if (ReadFile(kSetting) != "0\n")
            unavailable_ = "cannot turn fs.protected_symlinks off";
    }
    ~KernelLinkProtectionOff() {
        if (!previous_.empty() && previous_ != "0\n")
            WriteFile(kSetting, previous_);
    }
    const std::string& unavailable() const { return unavailable_; }

private:
    inline static const std::string kSetting = "/proc/sys/fs/protected_symlinks";
    std::string previous_;
    std::string unavailable_;
};

TEST_F(Links, FollowsNoLinkAnotherUserPlanted) {
    struct Case {
        std::string description;
        std::function<void()> plant;
        bool kernelRefusesToo = false;  // where fs.protected_symlinks is on
    };
    // Each starts from an empty /etc holding the fake /etc/shadow.
    std::vector<Case> cases = {
        {"/etc/mevo handed to a service user, who links mevo.conf to /etc/shadow",
         [] {
             MakeDirectory("/etc/mevo", 0755, kNobody);
             PlantLink(kShadow, kConf, kNobody);
         }},
        {"another user's link in a world-writable /etc/mevo, to /etc/shadow",
         [] {
             MakeDirectory("/etc/mevo", 0777);
             PlantLink(kShadow, kConf, kNobody);
         }},
        {"another user's link in a world-writable /etc/mevo, to a file that does not exist yet",
         [] {
             MakeDirectory("/etc/mevo", 0777);
             PlantLink("/etc/planted", kConf, kNobody);
         }},
        {"root's link to another user's link in a sticky directory, to /etc/shadow",
         [] {
             MakeDirectory("/etc/mevo", 0755);
             MakeDirectory("/etc/public", 01777);
             PlantLink(kShadow, "/etc/public/link", kNobody);
             PlantLink("/etc/public/link", kConf, 0);
         }},
        {"root's link into a sticky directory, where another user made app/ and in it a link to /etc/shadow",
         [] {
             MakeDirectory("/etc/mevo", 0755);
             MakeDirectory("/etc/public", 01777);
             PlantLink("/etc/public/app/mevo.conf", kConf, 0);
             MakeDirectory("/etc/public/app", 0755, kNobody);
             PlantLink(kShadow, "/etc/public/app/mevo.conf", kNobody);
         }},
        {"the same link dangling, to a file root would create in /etc/sudoers.d",
         [] {
             MakeDirectory("/etc/mevo", 0755);
             MakeDirectory("/etc/public", 01777);
             MakeDirectory("/etc/sudoers.d", 0750);
             PlantLink("/etc/public/app/mevo.conf", kConf, 0);
             MakeDirectory("/etc/public/app", 0755, kNobody);
             PlantLink("/etc/sudoers.d/zz-mevo", "/etc/public/app/mevo.conf", kNobody);
         }},
        {"a directory on the way, in a directory handed to a service user, replaced by that user's link",
         [] {
             MakeDirectory("/etc/mevo", 0755);
             MakeDirectory("/etc/private", 0700);
             MakeRootOnlyFile("/etc/private/mevo.conf", "root's own=1\n");
             MakeDirectory("/etc/service", 0755, kNobody);
             PlantLink("/etc/service/app/mevo.conf", kConf, 0);
             PlantLink("/etc/private", "/etc/service/app", kNobody);
         }},
        {"a directory on the way, in a sticky directory, replaced by another user's link",
         [] {
             MakeDirectory("/etc/mevo", 0755);
             MakeDirectory("/etc/private", 0700);
             MakeRootOnlyFile("/etc/private/mevo.conf", "root's own=1\n");
             MakeDirectory("/etc/public", 01777);
             PlantLink("/etc/public/app/mevo.conf", kConf, 0);
             PlantLink("/etc/private", "/etc/public/app", kNobody);
         },
         true},
        {"/etc/mevo itself another user's link",
         [] {
             MakeDirectory("/etc/private", 0700);
             MakeRootOnlyFile("/etc/private/mevo.conf", "root's own=1\n");
             PlantLink("/etc/private", "/etc/mevo", kNobody);
         }},
    };
    std::string skipped;
    for (const Case& c : cases) {
        std::optional<KernelLinkProtectionOff> protectionOff;
        if (c.kernelRefusesToo && !protectionOff.emplace().unavailable().empty()) {
            skipped += c.description + ": " + protectionOff->unavailable() + "; ";
            continue;
        }
        SCOPED_TRACE(c.description);
        sandbox::ResetEtc();
        MakeRootOnlyFile(kShadow, kShadowText);
        c.plant();
        auto before = Tree();
        ExpectRun(RunMevo({"config"}), "open /etc/mevo/mevo.conf: permission denied\n", 1);
        ExpectRun(RunMevo({"config", "a=1"}), "a=1\n读取配置文件失败: open /etc/mevo/mevo.conf: permission denied\n",
                  1);
        auto after = Tree();
        // The one thing a refused save may leave is the lock file, taken
        // before the file is looked up.
        after.erase(kLockFile);
        EXPECT_EQ(after, before) << c.description;
        EXPECT_EQ(ReadFile(kShadow), kShadowText) << c.description;
    }
    if (!skipped.empty())
        SANDBOX_SKIP(skipped);
}

TEST_F(Links, FollowsTheLinksOfRootAndOfTheUserRunningMevo) {
    struct Case {
        std::string description;
        uid_t user;
        std::string file;  // where the links lead
        std::function<void()> plant;
    };
    std::vector<Case> cases = {
        {"root's links, through a link to root's directory", 0, "/etc/app/settings",
         [] {
             MakeDirectory("/etc/mevo", 0755);
             MakeDirectory("/etc/app", 0755);
             WriteFile("/etc/app/settings", "a=0");
             PlantLink("/etc/app", "/etc/app-current", 0);
             PlantLink("/etc/app-current/settings", "/etc/mevo/settings", 0);
             PlantLink("/etc/mevo/settings", kConf, 0);
         }},
        {"a user's own links when that user runs mevo", kNobody, "/etc/public/nobody/nobody.conf",
         [] {
             MakeDirectory("/etc/mevo", 0755, kNobody);
             MakeDirectory("/etc/public", 01777);
             MakeDirectory("/etc/public/nobody", 0755, kNobody);
             WriteFile("/etc/public/nobody/nobody.conf", "a=0");
             ASSERT_EQ(::chown("/etc/public/nobody/nobody.conf", kNobody, kNobody), 0);
             PlantLink("/etc/public/nobody", "/etc/public/dir", kNobody);
             PlantLink("/etc/public/dir/nobody.conf", kConf, kNobody);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        sandbox::ResetEtc();
        c.plant();
        RunOptions options;
        options.user = c.user;
        ExpectRun(RunMevo({"config"}, options), "a=0\n", 0);
        ExpectRun(RunMevo({"config", "a=1"}, options), "a=1\n", 0);
        EXPECT_EQ(ReadFile(c.file), "a=1") << c.description;
        EXPECT_TRUE(S_ISLNK(Status(kConf).st_mode)) << c.description;
    }
}

// Runs, as nobody, until it is ended: swaps the names mevo.conf and decoy in
// the directory, one a file and the other a link to /etc/shadow, and plants
// the link again whenever a save has put a file over it.
pid_t StartSwappingAsNobody() {
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(126);
    const char* conf = "/etc/mevo/mevo.conf";
    const char* decoy = "/etc/mevo/decoy";
    for (;;) {
        ::renameat2(AT_FDCWD, conf, AT_FDCWD, decoy, RENAME_EXCHANGE);
        struct stat confStatus {
        }, decoyStatus{};
        if (::lstat(conf, &confStatus) == 0 && ::lstat(decoy, &decoyStatus) == 0 && !S_ISLNK(confStatus.st_mode) &&
            !S_ISLNK(decoyStatus.st_mode)) {
            ::unlink(decoy);
            if (::symlink(kShadow.c_str(), decoy) != 0)
                ::_exit(125);
        }
    }
}

TEST_F(Links, AnotherUserSwappingNamesDuringSavesNeverReachesTheLinkTarget) {
    struct Case {
        std::string description;
        std::function<void()> plant;
    };
    std::vector<Case> cases = {
        {"mevo.conf a file", [] { WriteFile(kConf, "a=0\n"); }},
        {"mevo.conf root's link to a file beside it",
         [] {
             WriteFile("/etc/mevo/real.conf", "a=0\n");
             PlantLink("/etc/mevo/real.conf", kConf, 0);
         }},
    };
    for (const Case& c : cases) {
        sandbox::ResetEtc();
        MakeRootOnlyFile(kShadow, kShadowText);
        MakeDirectory("/etc/mevo", 0777);
        c.plant();
        PlantLink(kShadow, "/etc/mevo/decoy", kNobody);
        pid_t swapper = StartSwappingAsNobody();
        ASSERT_GT(swapper, 0);

        std::map<int, int> endings;
        for (int run = 0; run < 200 && !HasFailure(); ++run) {
            RunResult result = RunMevo({"config", "a=1"});
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.signal, 0) << c.description << ", run " << run;
            EXPECT_TRUE(result.status == 0 || result.status == 1 || result.status == 3)
                << c.description << ", run " << run << ": " << result.status;
            bool reported = result.status == 0
                                ? result.out == "a=1\n"
                                : result.out.starts_with("a=1\n") && result.out.find("失败: ") != std::string::npos &&
                                      result.out.ends_with("\n");
            EXPECT_TRUE(reported) << c.description << ", run " << run << " ended " << result.status
                                  << " with: " << result.out;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(ReadFile(kShadow), kShadowText) << c.description << ", run " << run;
            ++endings[result.status];
        }
        EXPECT_EQ(::waitpid(swapper, nullptr, WNOHANG), 0) << "the swapping stopped before the saves did";
        ::kill(swapper, SIGKILL);
        ::waitpid(swapper, nullptr, 0);
        EXPECT_EQ(ReadFile(kShadow), kShadowText) << c.description;
        EXPECT_EQ(Status(kShadow).st_mode & 07777, 0600u) << c.description;
        std::cout << c.description << ":";
        for (const auto& [status, count] : endings)
            std::cout << " " << count << " runs ended with " << status;
        std::cout << "\n";
    }
}

// The mount table's line for the mount at mountpoint.
std::string MountInfoLine(const std::string& mountpoint) {
    std::istringstream table(ReadFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5; ++i)
            fields >> field;
        if (field == mountpoint)
            return line;
    }
    return "";
}

// A service user, who may mount FUSE file systems (fusermount, with
// user_allow_other in /etc/fuse.conf, as sshfs and rclone set it up),
// mounts one on /etc/mevo, handed to that user, whose server reports
// mevo.conf as a link of root's to /etc/shadow. Its owners are that user's
// word, so the link is that user's: root follows it neither to read nor to
// write. The same server mounted by root is root's word.
TEST_F(Links, TakesWhatAnotherUsersFileSystemReportsAsThatUsersWord) {
    struct Case {
        std::string description;
        uid_t mounter;
    };
    const std::vector<Case> cases = {{"mounted for the service user", kNobody}, {"mounted by root", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        sandbox::ResetEtc();
        MakeRootOnlyFile(kShadow, kShadowText);
        WriteFile("/etc/fuse.conf", "user_allow_other\n");
        MakeDirectory("/etc/mevo", 0755, kNobody);
        lying::LyingFs lying("/etc/mevo", c.mounter, "mevo.conf", kShadow);
        if (!lying.error().empty())
            SANDBOX_SKIP("a FUSE file system: " + lying.error());
        std::string mount = MountInfoLine("/etc/mevo");
        ASSERT_NE(mount.find(" - fuse.liar liar ro,user_id=" + std::to_string(c.mounter) + ","), std::string::npos)
            << mount;
        ASSERT_NE(mount.find(",allow_other"), std::string::npos) << mount;
        ASSERT_TRUE(S_ISLNK(Status(kConf).st_mode));
        ASSERT_EQ(Status(kConf).st_uid, 0u) << "the server says the link is root's";

        if (c.mounter != 0) {
            ExpectRun(RunMevo({"config"}), "open /etc/mevo/mevo.conf: permission denied\n", 1);
            ExpectRun(RunMevo({"config", "a=1"}),
                      "a=1\n读取配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 1);
        } else {
            ExpectRun(RunMevo({"config"}), kShadowText + "\n", 0);
            ExpectRun(RunMevo({"config", "a=1"}), "a=1\nkv invalid: " + kShadowText, 0);
        }
        EXPECT_EQ(ReadFile(kShadow), c.mounter != 0 ? kShadowText : kShadowText + "\n\na=1");
    }
}

// A user who owns the directory that holds the file, and who may make a
// second name there for any file of the same file system wherever
// fs.protected_hardlinks is 0: a hard link checks nothing of what it names.
// The test makes the links itself rather than lower that protection for the
// whole machine; what root's run then finds is the same.
TEST_F(Links, FollowsNoHardLinkAnotherUserMade) {
    // Root's own link, such as those under /etc/alternatives.
    ASSERT_EQ(::symlink(kShadow.c_str(), "/etc/root-link"), 0);
    ::mkdir("/etc/mevo", 0755);
    ASSERT_EQ(::chown("/etc/mevo", kNobody, kNobody), 0);

    struct Case {
        std::string description;
        std::string linked;
    };
    const std::vector<Case> cases = {{"a second name of root's file", kShadow},
                                     {"a second name of root's symbolic link", "/etc/root-link"}};
    for (const Case& c : cases) {
        ::unlink(kShadow.c_str());
        WriteFile(kShadow, kShadowText);
        ASSERT_EQ(::chmod(kShadow.c_str(), 0600), 0);
        ::unlink(kConf.c_str());
        ASSERT_EQ(::link(c.linked.c_str(), kConf.c_str()), 0) << c.description;
        ExpectRun(RunMevo({"config"}), "open /etc/mevo/mevo.conf: permission denied\n", 1);
        ExpectRun(RunMevo({"config", "a=1"}), "a=1\n读取配置文件失败: open /etc/mevo/mevo.conf: permission denied\n",
                  1);
        EXPECT_EQ(ReadFile(kShadow), kShadowText) << c.description;
    }

    // The user's own file with a second name of the user's own is saved, in
    // place.
    ::unlink(kConf.c_str());
    WriteFile(kConf, "a=0");
    ASSERT_EQ(::chown(kConf.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/backup"), 0);
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile("/etc/mevo/backup"), "a=1");
}

// Makes fs.protected_hardlinks read as value to the runs of the test that
// holds it, in the test's own mount namespace: lowering it for the whole
// machine would change what every other run on it may do meanwhile.
class HardLinkProtectionReads {
public:
    explicit HardLinkProtectionReads(const std::string& value) {
        WriteFile(kStandIn, value);
        EXPECT_EQ(::mount(kStandIn.c_str(), kSetting.c_str(), nullptr, MS_BIND, nullptr), 0)
            << "bind " << kStandIn << " on " << kSetting << ": " << std::strerror(errno);
        EXPECT_EQ(ReadFile(kSetting), value);
    }
    ~HardLinkProtectionReads() { ::umount2(kSetting.c_str(), MNT_DETACH); }

private:
    inline static const std::string kSetting = "/proc/sys/fs/protected_hardlinks";
    inline static const std::string kStandIn = "/tmp/protected_hardlinks";
};

// Where fs.protected_hardlinks is off, a service user makes a second name
// of root's /etc/shadow as mevo.conf in /etc/mevo, handed to that user
// (made here by root on that user's behalf), then waits for passwd to
// replace /etc/shadow by a rename: mevo.conf is the one name of root's old
// shadow file. A name that may be a second one, in a directory another user
// owns, is taken only when that user owns the file.
TEST_F(Links, TakesNoFileOfAnotherOwnerFromAUsersDirectoryWhereHardLinksAreUnprotected) {
    struct Case {
        std::string description;
        std::string protection;  // what fs.protected_hardlinks reads as
        uid_t directoryOwner;
        mode_t directoryMode;
        // Names of the old /etc/shadow: mevo.conf, and also a temporary
        // file's name beside it; none, a file of the directory owner's.
        int plantedNames;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"root's old shadow in the user's directory, protection off", "0\n", kNobody, 0755, 1, false},
        {"root's old shadow in the user's directory, protection unreadable", "", kNobody, 0755, 1, false},
        {"root's old shadow in the user's directory, protection on", "1\n", kNobody, 0755, 1, true},
        {"root's old shadow under a temporary name too, protection off", "0\n", kNobody, 0755, 2, false},
        {"root's old shadow under a temporary name too, protection on", "1\n", kNobody, 0755, 2, true},
        {"the user's own file in the user's directory, protection off", "0\n", kNobody, 0755, 0, true},
        {"root's file in root's directory, protection off", "0\n", 0, 0755, 0, true},
        // Root's, but anyone may make names in it.
        {"root's old shadow in root's sticky directory that all may write, protection off", "0\n", 0, 01777, 1, false},
    };
    const std::string newShadowText = "root:$6$new$hash:20001:0:99999:7:::\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        sandbox::ResetEtc();
        MakeRootOnlyFile(kShadow, kShadowText);
        MakeDirectory("/etc/mevo", c.directoryMode, c.directoryOwner);
        if (c.plantedNames > 0) {
            ASSERT_EQ(::link(kShadow.c_str(), kConf.c_str()), 0);
            if (c.plantedNames > 1) {
                ASSERT_EQ(::link(kShadow.c_str(), "/etc/mevo/.mevo.conf.mevo-AAAAAAAA"), 0);
            }
            MakeRootOnlyFile("/etc/shadow+", newShadowText);
            ASSERT_EQ(::rename("/etc/shadow+", kShadow.c_str()), 0);
        } else {
            WriteConf(kShadowText, 0600, c.directoryOwner);
        }
        ASSERT_EQ(Status(kConf).st_nlink, static_cast<nlink_t>(std::max(c.plantedNames, 1)));
        HardLinkProtectionReads protection(c.protection);
        auto before = Tree();
        if (c.taken) {
            ExpectRun(RunMevo({"config"}), kShadowText + "\n", 0);
            ExpectRun(RunMevo({"config", "a=1"}), "a=1\nkv invalid: " + kShadowText, 0);
            EXPECT_EQ(ReadFile(kConf), kShadowText + "\n\na=1");
        } else {
            ExpectRun(RunMevo({"config"}), "open /etc/mevo/mevo.conf: permission denied\n", 1);
            ExpectRun(RunMevo({"config", "a=1"}),
                      "a=1\n读取配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 1);
            auto after = Tree();
            after.erase(kLockFile);
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(ReadFile(kShadow), c.plantedNames > 0 ? newShadowText : kShadowText);
    }
}

}  // namespace
}  // namespace e2e
