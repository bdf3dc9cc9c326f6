#pragma once
// The model-name lexicon: the AI model families (their tiers, sizes and version shapes) and the
// product names that the written-form conversion knows, read once from the document built into
// the application, and the two word-level operations every lookup in it uses.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "written_form/numbers.h"

namespace murmlet {

// One lexicon string as match words.
using MatchForm = std::vector<std::string>;

// A product name or a tier of a family.
struct ModelName {
  std::string canonical;
  std::vector<std::string> spoken;
  std::vector<std::string> misheard;
  bool ambiguous = false;
  // Written before a tier instead of a space; an empty string attaches it.
  std::optional<std::string> join;
  // spoken, then misheard, then canonical, each as match words.
  std::vector<MatchForm> forms;
  bool operator==(const ModelName&) const = default;
};

struct ModelFamily {
  std::string id;
  std::string canonical;
  std::vector<std::string> spoken;
  std::vector<std::string> misheard;
  bool ambiguous = false;
  std::string version_join;
  std::string version_format;
  std::vector<ModelName> tiers;
  // A tier word followed by a version may stand for the whole name ("Opus 5.5").
  bool tier_alone_anchor = false;
  std::vector<MatchForm> forms;
  bool operator==(const ModelFamily&) const = default;
};

// Families and products in matching order.
struct ModelLexicon {
  std::vector<ModelFamily> families;
  std::vector<ModelName> products;
  bool operator==(const ModelLexicon&) const = default;
};

// Reads a lexicon document (strict JSON; only `families` and `products` are taken) and builds the
// forms. The error names the field: "missing field `misheard`", "duplicate field `families`".
Result<ModelLexicon> read_model_lexicon(std::string_view document);

// The lexicon built into the application, read on first use and shared read-only by all threads.
const ModelLexicon& load_model_lexicon();

// The match words of a text: "-" and "_" as spaces, letters and digits split apart, then span
// words. "GPT-5.3-Codex" gives gpt, 5.3, codex.
SpanWordList normalize_match_words(std::string_view text);

// The word count of the longest form that `words` begin with; an empty form never matches.
std::optional<std::size_t> longest_form_prefix(SpanWordsView words, const std::vector<MatchForm>& forms);

}  // namespace murmlet
