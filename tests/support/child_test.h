#pragma once
// A test whose body runs in a child process of this test binary, for what a process does once:
// the recognition diagnostics log, for one, is installed once per process. The TEST runs the
// child, which checks with the usual assertions (reported on its output) and exits 1 when any
// failed.
#include <gtest/gtest.h>

#include "support/child_routines.h"
#include "support/program_run.h"

#define MURMLET_CHILD_TEST(suite, name)                                                                                \
  void suite##_##name##_body();                                                                                        \
  MURMLET_CHILD_ROUTINE(suite##_##name) {                                                                              \
    suite##_##name##_body();                                                                                           \
    return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;                                  \
  }                                                                                                                    \
  TEST(suite, name) {                                                                                                  \
    auto run = ::murmlet::testing::run_program(::murmlet::testing::test_binary_path(),                                 \
                                               {::murmlet::testing::test_binary_path(), "--child=" #suite "_" #name}); \
    EXPECT_EQ(run.exit_status, 0) << run.standard_output << run.standard_error;                                        \
  }                                                                                                                    \
  void suite##_##name##_body()
