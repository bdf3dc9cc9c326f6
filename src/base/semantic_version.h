#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH with an optional pre-release and
// build part.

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

}  // namespace murmlet
