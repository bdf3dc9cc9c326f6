#pragma once
// What one recognition stream returns.

#include <optional>
#include <string>
#include <vector>

#include "recognition/shared/segment.h"
#include "store/store.h"

namespace murmlet {

struct RecognitionResult {
  std::string text;
  std::optional<std::string> original_text;  // the text before an engine's output guard changed it
  std::vector<Segment> segments;
  RecognitionCompleteness completeness = RecognitionCompleteness::Complete;
  std::vector<std::string> warnings;  // at most 64

  bool operator==(const RecognitionResult&) const = default;
};

}  // namespace murmlet
