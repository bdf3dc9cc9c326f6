/*
 * Checks parsing, refusal and ordering of version texts. The ordering tests build their inputs
 * with the parser, so a parsing fault shows up there too. Equality in the parsing test covers the
 * build part, while precedence ignores it.
 */
#include "base/semantic_version.h"

#include <gtest/gtest.h>
#include <vector>

namespace murmlet {
namespace {

TEST(SemanticVersion, ParsesCorePreReleaseAndBuild) {
  // The last case is 2^64 - 1, the largest number a 64-bit part can hold; the refusal test uses
  // the next one up, which must be an error and not wrap to 0.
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
  // Most entries are close to a valid version. For example, 1.2.3-01 fails because a numeric
  // pre-release part may not have a leading zero, though the same digits are accepted after a plus
  // sign.
  for (std::string_view text : {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
                                "1.2.3-al$pha", "v1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    auto parsed = parse_semantic_version(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message, "The version " + std::string(text) + " is not a semantic version.");
  }
}

// The precedence chain of semver.org's section 11, with the pitfalls of comparing as text: 9
// below 10 in every part, and a release above its own pre-releases.
TEST(SemanticVersion, OrdersByPrecedence) {
  // Must stay strictly ascending without equal neighbours, because positions in this list serve as
  // the expected order.
  const std::string_view ascending[] = {
      "0.28.8-beta", "0.28.8",       "0.28.9",        "0.29.0",     "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",       "1.0.1",         "1.1.0",
      "2.0.0",       "9.0.0",        "10.0.0-9",      "10.0.0",
  };
  std::vector<SemanticVersion> versions;
  for (std::string_view text : ascending) {
    auto parsed = parse_semantic_version(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    versions.push_back(*parsed);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      // Comparing every pair in both directions, and each version with itself, also checks
      // symmetry and equality. For example, beta.2 at index 8 against beta.11 at index 9 must be
      // less, while comparing them as text would say greater.
      EXPECT_EQ(compare_semantic_versions(versions[i], versions[j]), i <=> j) << i << " against " << j;
    }
  }
}

TEST(SemanticVersion, IgnoresTheBuildPartInPrecedence) {
  const std::pair<std::string_view, std::string_view> equivalent[] = {
      {"1.2.3+a", "1.2.3+b"}, {"1.2.3-rc.1+x", "1.2.3-rc.1"}, {"0.28.8+linux", "0.28.8"}};
  for (const auto& [left, right] : equivalent) {
    // Dereferenced without a check, so the texts in this table must be valid versions.
    EXPECT_EQ(compare_semantic_versions(*parse_semantic_version(left), *parse_semantic_version(right)),
              std::strong_ordering::equal)
        << left << " and " << right;
  }
}

}  // namespace
}  // namespace murmlet
