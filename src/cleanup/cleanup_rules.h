#pragma once
// The deterministic cleanup rules that every cleanup run applies before any model pass, and that
// the vocabulary review runs on single dictations: spoken pauses, "um" and "uh", restarted
// articles and doubled fillers go; a fixed table of non-word typos and the user's confirmed
// vocabulary forms are written in; sentence starts get capitals and stray capitalised function
// words lose them; a final period is added. Every change is a CleanupEdit against the immutable
// source whose origin is the rule's id. Spoken addresses that structured clean declined but
// preserves are left exactly as they are.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cleanup/cleanup_document.h"
#include "cleanup/source_words.h"
#include "punctuation/source_tokens.h"
#include "structured_clean/address_edits.h"

namespace murmlet::cleanup {

// One custom-vocabulary rule: the punctuation pass's term record serves both, so the engine hands
// the same list to the rules and to the punctuation pass.
using VocabularyRule = murmlet::VocabularyRule;

// The rule ids, which are the origins of the rules' edits.
inline constexpr std::string_view kSpokenPauseRule = "spoken_pause_punctuation";
inline constexpr std::string_view kRestartedArticleRule = "restarted_spoken_article";
inline constexpr std::string_view kSpokenFillerRule = "obvious_spoken_filler";
inline constexpr std::string_view kRepeatedFillerRule = "repeated_spoken_filler";
inline constexpr std::string_view kFunctionWordRepetitionRule = "targeted_function_word_repetition";
inline constexpr std::string_view kNumericCorrectionRule = "host_explicit_numeric_correction";
inline constexpr std::string_view kNonwordTypoRule = "obvious_nonword_typo";
inline constexpr std::string_view kVocabularyOccurrenceRule = "confirmed_vocabulary_occurrence";
inline constexpr std::string_view kSentenceCapitalizationRule = "sentence_capitalization";
inline constexpr std::string_view kFunctionWordCaseRule = "prose_function_word_case";
inline constexpr std::string_view kTerminalPeriodRule = "terminal_period";

inline constexpr std::string_view kSafeFormattingOutcome = "safe_formatting";
inline constexpr std::string_view kOriginalOutcome = "original";

// The cleanup mode byte of the `cleanupMode` setting. Any byte other than these two is format.
inline constexpr std::uint8_t kRulesModeClean = 0;
inline constexpr std::uint8_t kRulesModeOriginal = 1;
inline constexpr std::uint8_t kRulesModeFormat = 2;

// The repeated function words and explicit numeric self-corrections that only the engine's
// conservative and targeted profiles remove.
enum class TargetedRules : bool { off, on };

// One optional rule id per source word: the word goes, with the white space next to it. A later
// marking step overwrites an earlier mark of the same word.
using RemovalMarks = std::vector<std::optional<std::string_view>>;

// What follows a word for casing: the sentence goes on, ended, or ended inside a closing quote
// (where the next word keeps the case it was given).
enum class SentenceState : std::uint8_t { goes_on = 0, ended = 1, ended_in_quote = 2 };

// The rule-applied text in a document tagged "safe_formatting" with the edits in the order they
// were made: removals, then the word edits in word order, then the terminal period. In mode
// original the document holds the text as it is, tagged "original", and `interrupt` is not
// asked. Fails with the interrupt's message, "Scan cancelled." when it answered during the
// address scan, or the edit-mismatch message.
Result<CleanupDocument> apply_local_cleanup_rules(std::string_view text, std::uint8_t rules_mode,
                                                  std::span<const VocabularyRule> vocabulary_rules,
                                                  const InterruptCheck& interrupt, TargetedRules targeted);

// The pauses, fillers, restarted articles and doubled fillers of `words`; in mode format only
// the standalone pauses. Asks `interrupt` for every word of every step.
Result<RemovalMarks> mark_spoken_fillers(std::string_view text, std::span<const SourceWord> words,
                                         std::uint8_t rules_mode, const InterruptCheck& interrupt);

// For each word, whether its core lies wholly inside one of the spans.
std::vector<bool> words_in_preserved_spans(std::span<const SourceWord> words, std::span<const PreservedSpan> spans);

SentenceState sentence_state_after(std::string_view text, const SourceWord& word);

// The fixed word lists; each compares the lower-cased word, ASCII-only for the function words and
// the pronoun, by the full Unicode mapping for the guard words.
bool is_function_word(std::string_view word);
bool is_pronoun_i(std::string_view word);
bool is_guard_word(std::string_view word);

// The correct spelling of one of eight non-word typos; the whole core must match exactly, case
// included.
std::optional<std::string_view> correct_nonword_typo(std::string_view core);

// A heard and written pair that a model-name context confirms although the two differ: the
// window holds a vocabulary context word or a word that starts with a digit, and the pair is one
// of the allowed recognizer mistakes.
bool is_known_model_fix(std::string_view heard, std::string_view written, std::span<const std::string> window);

}  // namespace murmlet::cleanup
