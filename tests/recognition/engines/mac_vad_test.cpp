// The checks on what Silero returns, which need no runtime.
#include "recognition/engines/mac_vad.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace murmlet {
namespace {

// Checks that the range test is closed at both ends with no tolerance: 0 and 1 pass, their nearest
// neighbours outside do not.
TEST(SileroChecks, AcceptsOnlyFiniteProbabilitiesFromZeroToOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  // `denorm_min` is the smallest positive float, so a subnormal value must still count as a
  // probability.
  for (float accepted : {0.0f, 0.5f, 1.0f, std::numeric_limits<float>::denorm_min()}) {
    EXPECT_TRUE(check_speech_probability(accepted).has_value()) << accepted;
  }
  // `nextafter(1.0f, 2.0f)` is the first float above 1. NaN compares false with everything, so a
  // check that only asks whether the value is below 0 or above 1 would let it through.
  for (float refused : {1.0001f, -0.0001f, std::nextafter(1.0f, 2.0f), -1e-30f, nan, infinity, -infinity}) {
    Result<void> checked = check_speech_probability(refused);
    ASSERT_FALSE(checked.has_value()) << refused;
    EXPECT_EQ(checked.error().message, "Silero returned an invalid speech probability.");
  }
}

TEST(SileroChecks, WantsTheExactShapeCountAndFiniteValues) {
  const std::vector<std::int64_t> state_shape = {2, 1, 64};
  struct Case {
    const char* name;
    platform::OnnxTensor tensor;
    bool accepted;
  };
  // The size follows from the shape, 2 * 1 * 64 = 128. The infinity sits at index 77, so looking
  // at the first or last value alone would not find it.
  std::vector<float> with_infinity(128, 0.0f);
  with_infinity[77] = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"exact", {.name = "new_h", .shape = {2, 1, 64}, .values = std::vector<float>(128, 0.5f)}, true},
      {"another shape of the same size",
       {.name = "new_h", .shape = {1, 2, 64}, .values = std::vector<float>(128)},
       false},
      {"one dimension fewer", {.name = "new_h", .shape = {2, 64}, .values = std::vector<float>(128)}, false},
      {"too few values", {.name = "new_h", .shape = {2, 1, 64}, .values = std::vector<float>(127)}, false},
      {"an infinite value", {.name = "new_h", .shape = {2, 1, 64}, .values = with_infinity}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> checked = check_silero_output("new_h", state_shape, 128, c.tensor);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().message, "Silero returned invalid new_h shape or data.");
    }
  }
  const std::vector<std::int64_t> probability_shape = {1, 1};
  // A shape of {1} holds one value just as {1, 1} does, so only the rank differs here.
  const platform::OnnxTensor rank_one{.name = "prob", .shape = {1}, .values = {0.5f}};
  EXPECT_EQ(check_silero_output("prob", probability_shape, 1, rank_one).error().message,
            "Silero returned invalid prob shape or data.");
}

}  // namespace
}  // namespace murmlet
