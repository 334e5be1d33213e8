// main for test executables whose tests start daemons: everything runs in
// the sandbox's namespaces.
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

#include "support/sandbox.h"

int main(int argc, char** argv) {
    try {
        sptest::enter_sandbox(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
