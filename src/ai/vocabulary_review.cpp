/*
 * Turns vocabulary suggestions into JSON records: the list function calls the single one for each
 * entry, so both give the same shape, and an empty list becomes an empty array.
 */
#include "ai/vocabulary_review.h"

namespace murmlet {

json::Record vocabulary_suggestion_json(const VocabularySuggestion& suggestion) {
  json::Record record = json::Record::object();
  record["heard"] = suggestion.heard;
  record["written"] = suggestion.written;
  record["reason"] = suggestion.reason;
  return record;
}

json::Record vocabulary_suggestions_json(const std::vector<VocabularySuggestion>& suggestions) {
  json::Record list = json::Record::array();
  for (const VocabularySuggestion& suggestion : suggestions) list.push_back(vocabulary_suggestion_json(suggestion));
  return list;
}

}  // namespace murmlet
