// Symbolic links at the file's path are followed only when they belong to
// root or to the user running mevo.
#include "e2e.h"

namespace e2e {
namespace {

// A link at path to target, owned by owner.
void PlantLink(const std::string& target, const std::string& path, uid_t owner) {
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

TEST_F(EndToEnd, FollowsNoLinkAnotherUserPlanted) {
    WriteFile("/etc/shadow", "root-only");
    ASSERT_EQ(::chmod("/etc/shadow", 0600), 0);
    ::mkdir("/etc/mevo", 0755);
    ASSERT_EQ(::chmod("/etc/mevo", 0777), 0);
    ::mkdir("/etc/public", 0755);
    ASSERT_EQ(::chmod("/etc/public", 01777), 0);

    struct Case {
        std::string description;
        std::function<void()> plant;
    };
    std::vector<Case> cases = {
        {"to a file only root may write", [] { PlantLink("/etc/shadow", kConf, kNobody); }},
        {"to a file that does not exist yet", [] { PlantLink("/etc/planted", kConf, kNobody); }},
        {"further down a chain of root's links", [] {
             PlantLink("/etc/shadow", "/etc/public/link", kNobody);
             PlantLink("/etc/public/link", kConf, 0);
         }}};
    for (const Case& c : cases) {
        c.plant();
        ExpectRun(RunMevo({"config", "a=1"}), "a=1\n读取配置文件失败: open /etc/mevo/mevo.conf: permission denied\n", 1);
        ExpectRun(RunMevo({"config"}), "open /etc/mevo/mevo.conf: permission denied\n", 0);
        EXPECT_EQ(ReadFile("/etc/shadow"), "root-only") << c.description;
        EXPECT_FALSE(fs::exists("/etc/planted")) << c.description;
        EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{kLockFile, "mevo.conf"})) << c.description;
    }

    // A user's own link in that user's directory is followed.
    ASSERT_EQ(::chown("/etc/mevo", kNobody, kNobody), 0);
    WriteFile("/etc/public/nobody.conf", "a=0");
    PlantLink("/etc/public/nobody.conf", kConf, kNobody);
    ExpectRun(RunMevo({"config", "a=1"}), "a=1\n", 0);
    EXPECT_EQ(ReadFile("/etc/public/nobody.conf"), "a=1\n");
}

}  // namespace
}  // namespace e2e
