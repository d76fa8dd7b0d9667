#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox.h"

// MEVO_E2E_BINARY names another mevo to test, such as one built for another
// architecture; MEVO_E2E_RUNNER, the emulator to run it with.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* binary = std::getenv("MEVO_E2E_BINARY");
    const char* runner = std::getenv("MEVO_E2E_RUNNER");
#ifdef MEVO_FAILING_ALLOCATOR
    std::vector<std::string> carried = {MEVO_FAILING_ALLOCATOR};
#else
    std::vector<std::string> carried;
#endif
    sandbox::Enter(binary ? binary : MEVO_BINARY, runner ? runner : "", carried);
    return RUN_ALL_TESTS();
}
