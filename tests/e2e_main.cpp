#include <gtest/gtest.h>

#include "sandbox.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    sandbox::Enter(MEVO_BINARY);
    return RUN_ALL_TESTS();
}
