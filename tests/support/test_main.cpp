// Test entry. A test that needs a child process re-executes this binary with
// `--child=<name> [args…]`; the named child routine runs instead of the tests.
#include <cstring>
#include <gtest/gtest.h>

#include "support/child_routines.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
    return murmlet::testing::run_child_routine(argv[1] + 8, argc - 2, argv + 2);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
