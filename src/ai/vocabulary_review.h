#pragma once
// What the vocabulary review offers: suggestions of a spelling to write in place of a word heard
// in recent dictations. The review only proposes; the user decides what enters the vocabulary.

#include <string>
#include <vector>

#include "json/json.h"

namespace murmlet {

struct VocabularySuggestion {
  std::string heard;    // the word as it occurs in the dictations
  std::string written;  // the spelling to use instead
  std::string reason;   // one of the review's fixed reasons
  bool operator==(const VocabularySuggestion&) const = default;
};

// {"heard", "written", "reason"}.
json::Record vocabulary_suggestion_json(const VocabularySuggestion& suggestion);
// An array of those, in the review's order.
json::Record vocabulary_suggestions_json(const std::vector<VocabularySuggestion>& suggestions);

}  // namespace murmlet
