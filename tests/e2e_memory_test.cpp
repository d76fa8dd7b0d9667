// Lack of memory, as a limit on the address space makes it: showing needs
// none for the file, and a save that cannot get what it needs fails like any
// other failure.
#include "e2e.h"

namespace e2e {
namespace {

// AddressSanitizer reserves terabytes of address space and ends the process
// on a failed allocation, so a memory limit can only be tried without it.
#ifndef MEVO_SANITIZED
TEST_F(EndToEnd, LackOfMemoryFailsLikeAnyOtherFailure) {
    RunOptions limited;
    // Showing needs no memory for the file.
    std::string big(256 << 20, 'x');
    for (std::size_t at = 0; at < big.size(); at += 100)
        big[at] = '\n';
    WriteConf(big);
    limited.addressSpaceLimit = 128 << 20;
    RunResult shown = RunMevo({"config"}, limited);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_TRUE(shown.out.size() == big.size() + 1 && shown.out == big + "\n") << shown.out.size() << " bytes shown";
    big.clear();
    big.shrink_to_fit();

    // A line longer than the memory a save may use.
    limited.addressSpaceLimit = 48 << 20;
    std::string longLine = "a=0\nlong=" + std::string(64 << 20, 'v');
    WriteConf(longLine);
    ExpectRun(RunMevo({"config", "a=1"}, limited),
              "a=1\n读取配置文件失败: read /etc/mevo/mevo.conf: cannot allocate memory\n", 1);
    EXPECT_TRUE(ReadFile(kConf) == longLine);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{".mevo.conf.lock", "mevo.conf"}));

    // In place, the whole new text is held before it is written.
    std::string lines;
    while (lines.size() < (40 << 20))
        lines.append("key=value-abcdefghijklmnopqrstuvwxyz\n");
    WriteConf(lines);
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/link"), 0);
    ExpectRun(RunMevo({"config", "a=1"}, limited),
              "a=1\n保存配置文件失败: write /etc/mevo/mevo.conf: cannot allocate memory\n", 3);
    EXPECT_TRUE(ReadFile(kConf) == lines);
    EXPECT_EQ(Entries("/etc/mevo"), (std::set<std::string>{".mevo.conf.lock", "link", "mevo.conf"}));
}
#endif

}  // namespace
}  // namespace e2e
