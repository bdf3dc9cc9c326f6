#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH with an optional pre-release and
// build part.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmlet {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // after "-", empty when absent
  std::string build;        // after "+", empty when absent

  bool operator==(const SemanticVersion&) const = default;
};

// "The version 1.02.3 is not a semantic version." for anything the grammar refuses.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence by semver.org 2.0.0, section 11: the three numbers, then a version with a
// pre-release below the same version without one, pre-release identifiers compared in turn
// (numeric ones as numbers and below alphanumeric ones, which compare as ASCII), a shorter set
// below a longer one it begins. The build part takes no part: versions differing only there are
// equivalent.
std::strong_ordering compare_semantic_versions(const SemanticVersion& left, const SemanticVersion& right);

}  // namespace murmlet
