// Standard output in non-blocking mode.
#include "e2e.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, NonBlockingStandardOutputLosesNothing) {
    std::vector<std::string> arguments = {"config"};
    std::string announced;
    for (int i = 0; i < 2000; ++i) {
        arguments.push_back("key" + std::to_string(i) + "=value" + std::to_string(i));
        announced += arguments.back() + "\n";
    }
    RunOptions slowReader;
    slowReader.nonBlockingStdout = true;
    slowReader.readerDelay = std::chrono::milliseconds(200);
    ExpectRun(RunMevo(arguments, slowReader), announced, 0);
}

}  // namespace
}  // namespace e2e
