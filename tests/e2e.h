#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sandbox.h"
#include "temp_dir.h"

namespace e2e {

using namespace std::string_literals;
namespace fs = std::filesystem;
using sandbox::kNobody;
using sandbox::RunMevo;
using sandbox::RunOptions;
using sandbox::RunResult;

inline const std::string kConf = "/etc/mevo/mevo.conf";
inline const std::string kUsage =
    "\nUsage:\nmevo config key1=value1 key2=value2 key3=value=3 ...\n\nExample:\n"
    "mevo config type=v2board server_type=v2ray\n\n可多次调用进行配置\n\n";

// The directory and the file as root made them, with the given text.
inline void WriteConf(const std::string& text, mode_t mode = 0644, uid_t owner = 0) {
    ::mkdir("/etc/mevo", 0755);
    WriteFile(kConf, text);
    ASSERT_EQ(::chmod(kConf.c_str(), mode), 0);
    ASSERT_EQ(::chown(kConf.c_str(), owner, owner), 0);
}

inline void ExpectRun(const RunResult& result, const std::string& out, int status) {
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.err, "") << "nothing goes to standard error";
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!sandbox::UnavailableReason().empty())
            GTEST_SKIP() << "end-to-end tests skipped: " << sandbox::UnavailableReason();
        sandbox::ResetEtc();
    }
};

}  // namespace e2e
