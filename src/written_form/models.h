#pragma once
// The model-name lexicon: the AI model families (their tiers, sizes and version shapes) and the
// product names that the written-form conversion knows, read once from the document built into
// the application, and the two word-level operations every lookup in it uses. On top of it, the
// rewriting of a spoken model name into its written form ("gpt six point one sol" is
// "GPT-6.1 Sol"), and the read-back check through which every written form of every class passes
// before it replaces the spoken words.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/written_form_class.h"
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

// ---- model names -----------------------------------------------------------------------------

// A version as it will be written: "6.1", "K2.6", "V4", "v3", "3n", "4.20".
struct ModelVersionPiece {
  std::string text;
  bool operator==(const ModelVersionPiece&) const = default;
};
// A tier, by its index in the family's `tiers`.
struct ModelTierPiece {
  std::size_t tier = 0;
  bool operator==(const ModelTierPiece&) const = default;
};
// A parameter count: a letter ("", "A" active or "E" effective) and a number ("120", "0.6").
struct ModelSizePiece {
  std::string letter;
  std::string number;
  bool operator==(const ModelSizePiece&) const = default;
};
using ModelNamePiece = std::variant<ModelVersionPiece, ModelTierPiece, ModelSizePiece>;

struct ModelNameParse {
  // Index in the lexicon's `families`.
  std::size_t family = 0;
  // The name begins with a tier word instead of the family word ("opus five point five").
  bool anchored_by_tier = false;
  std::vector<ModelNamePiece> pieces;
  // "RazaZaro " after the vendor word, then a space and a trailing "model" as spoken.
  std::string lead_text;
  // A space and the trailing effort phrase with its cue word, as spoken ("x high" as "xhigh").
  std::string effort_suffix;
};
// Equal families, anchors, pieces and lead texts, and effort suffixes equal once lower-cased.
bool operator==(const ModelNameParse& a, const ModelNameParse& b);

// Whether a version may be two words below ten said one after the other ("grok four seven" is 4.7).
enum class DigitPair : bool { Refused = false, Allowed = true };

// The written form of a model-name span, or nothing when it is to stay as spoken. `before` and
// `after` are the transcript's text around the span (empty when there is none).
std::optional<std::string> normalize_model_names(std::string_view span, std::string_view before,
                                                 std::string_view after);

// The `canonical` of the product that the whole span names; ambiguous products are never named,
// and "cloud code" is "Claude Code" only with "cli", "coding" or "agent" in the context.
std::optional<std::string> match_product_name(std::string_view span, std::string_view context);

// The span parsed as a model of one family, or nothing when it does not parse completely or is
// only a family word that must stay as spoken.
std::optional<ModelNameParse> parse_model_name(std::string_view span);

// Whether `words` are consumed completely as pieces of `family`, appended to `pieces`; on failure
// `pieces` is as it was given.
bool match_model_pieces(const ModelFamily& family, SpanWordsView words, std::vector<ModelNamePiece>& pieces);

// The version number that 1 to 12 spoken words give ("5.3", "4.20" for *four point two zero*,
// "25" for *twenty five*), or nothing.
std::optional<std::string> read_spoken_version(SpanWordsView words, DigitPair digit_pair);

// The written form of a parse: "GPT-6.1 Sol", "Qwen3-30B-A3B", "whisper-1".
std::string render_model_name(const ModelNameParse& parse);

// ---- read-back check -----------------------------------------------------------------------

// Whether `written` may replace the spoken `span` of the class: a model name must name the same
// product or parse the same; any other class must have a spoken reading equal to the span.
bool confirm_written_form(std::string_view before, std::string_view after, std::string_view span,
                          std::string_view written, WrittenFormClass span_class);

// The words a text is spoken as, joined by single spaces: span words with digit groups merged,
// without "and", each number token said by its first reading ("5" as "five").
std::string comparable_spoken_text(std::string_view text);

}  // namespace murmlet
