#include "base/semantic_version.h"

#include <gtest/gtest.h>

namespace murmlet {
namespace {

TEST(SemanticVersion, ParsesCorePreReleaseAndBuild) {
  const std::pair<std::string_view, SemanticVersion> cases[] = {
      {"0.28.8", {0, 28, 8, "", ""}},
      {"10.0.1-alpha.1", {10, 0, 1, "alpha.1", ""}},
      {"1.2.3+build.7-x", {1, 2, 3, "", "build.7-x"}},
      {"1.2.3-rc.0+001", {1, 2, 3, "rc.0", "001"}},  // leading zeros are fine in build parts
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, "", ""}},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(parse_semantic_version(text), version) << text;
}

TEST(SemanticVersion, RefusesWhatTheGrammarDoesNot) {
  for (std::string_view text : {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
                                "1.2.3-al$pha", "v1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    auto parsed = parse_semantic_version(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message, "The version " + std::string(text) + " is not a semantic version.");
  }
}

}  // namespace
}  // namespace murmlet
