#pragma once
// The deterministic guards that decide whether the small DuzuvuVira model's rewrite of a whole
// text is a safe cleanup of it: the same numbers, protected words and spoken addresses, no new
// content words, a similar length, and nothing changed but immediately repeated word fragments
// removed and the casing and punctuation changes the model-edit validator allows. The first guard
// that fires names the reason the rewrite is refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/cleanup_rules.h"
#include "cleanup/source_words.h"
#include "text_runtime/local_text_server.h"

namespace murmlet::cleanup {

// Why a smart cleanup run ended without its rewrite, in the order of their names.
enum class SmartGuardCode : std::uint8_t {
  number_changed = 0,
  protected_span_changed = 1,
  novel_content_words = 2,
  length_ratio = 3,
  reply_or_refusal = 4,
  empty_output = 5,
  timeout = 6,
  length_stop = 7,
  incomplete_output = 8,
  model_error = 9,
  unsafe_deletion_or_reordering = 10,
  unsafe_formatting = 11,
  cancelled = 12,
  cleanup_stopped = 13,
  context_limit = 14,
  input_limit = 15,
  mode_not_clean = 16,
};

// The name written into the document's `guard_reason` ("number_changed", ...).
std::string_view smart_guard_name(SmartGuardCode code);

// The job's stop, cancel and deadline texts to their codes; any other failure text to model_error.
SmartGuardCode smart_error_code(std::string_view message);

inline constexpr std::size_t kSmartSourceLimitBytes = 12'000;
inline constexpr std::size_t kSmartRewriteLimitBytes = 24'000;
inline constexpr std::size_t kSmartWordLimit = 2'048;

// The spelled number words the guards keep watch over ("one", "hundred", "minus", "third", ...),
// and the value of the ones that count by themselves (zero to nineteen, "oh", the tens).
bool is_number_word(std::string_view lowered);
std::optional<std::uint64_t> number_word_value(std::string_view lowered);

// A number written in digits in one form for all: commas dropped, one sign, no leading zeros in
// the integer or trailing zeros in the fraction ("-0.50" → "-0.5", "1,000" → "1000", "-0" → "0");
// nothing for anything else ("5.", "1.2.3", "").
std::optional<std::string> canonical_number(std::string_view text);

// The numbers of a text in order, digits and spelled runs alike in canonical form ("one point
// five" and "1.50" both "1.5"), a digit token that is no number as "literal:" and the token, and
// a spelled run that cannot be read as its words.
std::vector<std::string> smart_number_list(std::string_view text, std::span<const SourceWord> words);

// The words that carry a digit (exactly as written) or a number word (lower-cased), in order.
std::vector<std::string> number_word_list(std::string_view text, std::span<const SourceWord> words);

// The protected and capitalised words inside the text, and the written forms of enabled
// vocabulary rules, each exactly as written with its punctuation.
std::vector<std::string> protected_word_list(std::string_view text, std::span<const SourceWord> words,
                                             std::span<const VocabularyRule> rules);

// For every source word, the ends (i + e, ascending) of the repeated fragments that start at it:
// e words of 2 to 8 said again at once, safe to delete once.
using FragmentEnds = std::vector<std::vector<std::size_t>>;
std::expected<FragmentEnds, SmartGuardCode> find_repeated_fragments(std::string_view source,
                                                                    std::span<const SourceWord> words,
                                                                    std::span<const std::string> lowered_cores,
                                                                    std::span<const VocabularyRule> rules,
                                                                    const LocalJobControl& job);

// The guard chain: nothing when the rewrite is accepted, else the first guard that fired.
std::optional<SmartGuardCode> check_smart_rewrite(std::string_view source, std::string_view rewrite,
                                                  std::span<const VocabularyRule> rules, const LocalJobControl& job);

}  // namespace murmlet::cleanup
