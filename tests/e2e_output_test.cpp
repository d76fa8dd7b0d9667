// Standard output: a save goes on whatever happens to it.
#include "e2e.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, SavesWhateverHappensToStandardOutput) {
    WriteConf("a=0");
    RunOptions closed;
    closed.closeStdout = true;
    ExpectRun(RunMevo({"config", "a=1", "bad"}, closed), "", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n") << "no message may land in the file";

    RunOptions readerGone;
    readerGone.readerGoneStdout = true;
    ExpectRun(RunMevo({"config", "a=2"}, readerGone), "", 0);
    EXPECT_EQ(ReadFile(kConf), "a=2\n\n");
}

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
