/*
 * Chains two fallible halvings to show that a failure leaves the calling function early with its
 * message intact.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace murmlet {
namespace {

Result<int> half_of_even(int value) {
  if (value % 2 != 0) return fail("The number must be even.");
  return value / 2;
}

Result<int> quarter_of(int value) {
  int half = MURMLET_TRY(half_of_even(value));
  return MURMLET_TRY(half_of_even(half));
}

TEST(Result, TryPropagatesTheFirstFailureSentence) {
  EXPECT_EQ(quarter_of(8).value(), 2);
  // 6 halves to 3, so it is the second step that fails.
  ASSERT_FALSE(quarter_of(6).has_value());
  EXPECT_EQ(quarter_of(6).error().message, "The number must be even.");
}

}  // namespace
}  // namespace murmlet
