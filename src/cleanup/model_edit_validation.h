#pragma once
// The checks a local model's answer passes before any of it reaches the transcript. A model
// hands back a whole rewritten text; these validators decide whether it is an admissible cleanup
// of the immutable source and, if so, express the difference as edits against it. Anything else
// refuses the whole candidate with one sentence, and the caller keeps its text.
//
// Also here: the finders of the words a daily cleanup may leave out (spoken self-corrections
// and restarted phrases), which chunk planning uses to keep a correction inside one chunk.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cleanup/cleanup_document.h"
#include "cleanup/cleanup_rules.h"
#include "cleanup/source_words.h"
#include "text_runtime/local_text_server.h"

namespace murmlet::cleanup {

inline constexpr std::string_view kModelCaseOrigin = "local_model_case";
inline constexpr std::string_view kModelPunctuationOrigin = "local_model_punctuation";
inline constexpr std::string_view kDailyCaseOrigin = "daily_clean_case";
inline constexpr std::string_view kDailyPunctuationOrigin = "daily_clean_punctuation";
inline constexpr std::string_view kDailyRetiredOrigin = "daily_clean_retired";

// Source words first … end - 1.
struct WordSpan {
  std::size_t first = 0;
  std::size_t end = 0;
  friend bool operator==(const WordSpan&, const WordSpan&) = default;
  friend auto operator<=>(const WordSpan&, const WordSpan&) = default;
};

// Sorted by (first, end), duplicates removed, then in order only the spans of at most 8 words
// that start at or after the end of the span kept before them.
std::vector<WordSpan> normalise_word_spans(std::vector<WordSpan> spans);

// Which spoken corrections a daily cleanup may retire: the ones this module finds ("to Paris,
// no, to Rome"), or only the explicit numeric ones of the rules ("five, no, six").
enum class CorrectionFinder { local, numeric };

// A candidate with exactly the source's words, where only a word's casing and a single trailing
// punctuation mark may change, as case and punctuation edits in source order. Spacing between
// ordinary words is not compared. Asks `interrupt` before the work, during the revision and
// address scans, before every word, for every vocabulary rule compared and at the end.
Result<std::vector<CleanupEdit>> validate_model_rewrite(std::string_view source, std::string_view revision,
                                                        std::string_view candidate,
                                                        std::span<const VocabularyRule> vocabulary_rules,
                                                        const InterruptCheck& interrupt = {});

// As validate_model_rewrite, but the candidate may also leave out fillers, restarted phrases and
// the corrections `finder` selects, each correction wholly or not at all. The case and
// punctuation edits come first in source order, then one removal per run of retired words.
Result<std::vector<CleanupEdit>> validate_daily_clean(std::string_view source, std::string_view revision,
                                                      std::string_view candidate,
                                                      std::span<const VocabularyRule> vocabulary_rules,
                                                      const LocalJobControl& job, CorrectionFinder finder);

// The spoken self-corrections and the restarted phrases together, normalised once.
Result<std::vector<WordSpan>> find_retirable_spans(std::string_view text, std::span<const SourceWord> words,
                                                   const InterruptCheck& interrupt = {});

// Each "<reparandum>, <cue>, <repair>" with the cue "no", "actually", "sorry" or "or rather",
// covering the reparandum and the cue; and a sentence that an "Actually," after it corrects,
// up to and with the "Actually,". Normalised.
Result<std::vector<WordSpan>> find_spoken_self_corrections(std::string_view text, std::span<const SourceWord> words,
                                                           const InterruptCheck& interrupt = {});

// Each phrase of one to three words said again after one or two words and a comma or an "um"
// ("I think, um, I think"), covering the first saying and the words between. Sorted and
// without duplicates, but of any length.
Result<std::vector<WordSpan>> find_restarted_phrases(std::string_view text, std::span<const SourceWord> words,
                                                     const InterruptCheck& interrupt = {});

// A lower-case conjunction that opens a clause ("and", "but", "because", …).
bool is_clause_word(std::string_view lowered);

}  // namespace murmlet::cleanup
