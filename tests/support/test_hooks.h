#pragma once
// What only a build with the test hooks (MURMLET_TEST_HOOKS) has: worker processes that take the
// tests' fixture pins from the environment, and pages that report what they show. A test that
// needs them skips in a build without them, with one line saying so, instead of failing.

#include <gtest/gtest.h>

#include "models/test_pins_override.h"

// In a test's body or a fixture's SetUp.
#define MURMLET_SKIP_WITHOUT_TEST_HOOKS()       \
  if (!::murmlet::test_pins_override_enabled()) \
  GTEST_SKIP() << "Needs a build with the test hooks (cmake -DMURMLET_TEST_HOOKS=ON); this one has none."
