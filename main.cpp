/*
 * Picks the action from the first argument alone and exits with its result; anything but config
 * and --version, no argument included, gets the usage text.
 */
#include <cerrno>
#include <span>
#include <string_view>

#include "command_config.h"
#include "util/system/output.h"
#include "util/system/process.h"

namespace {

int showUsage() {
    static_cast<void>(mevo::Print("\n"
                                  "Usage:\n"
                                  "mevo config key1=value1 key2=value2 key3=value=3 ...\n"
                                  "\n"
                                  "Example:\n"
                                  "mevo config type=v2board server_type=v2ray\n"
                                  "\n"
                                  "可多次调用进行配置\n"
                                  "\n"));
    return 0;
}

// A caller told status 0 takes the version for said; one that stopped
// reading early (head) has what it wanted.
int showVersion() {
    auto printed = mevo::Print("mevo " MEVO_VERSION "\n");
    // The || binds before the ?:, so error() is read only after a failed print.
    return printed || printed.error().errnum == EPIPE ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    mevo::PrepareProcess();
    // With argc 1, argv[1] is null, and a string_view must not be built from null.
    std::string_view command = argc < 2 ? "" : argv[1];
    if (command == "--version")
        return showVersion();
    if (command != "config")
        return showUsage();
    // A match on config means argc is at least 2; at exactly 2 the span is empty and startConfig
    // shows the file.
    return mevo::startConfig(std::span<const char* const>(argv + 2, argv + argc));
}
