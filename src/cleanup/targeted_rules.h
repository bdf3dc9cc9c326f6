#pragma once
// The two rules that only the conservative and targeted cleanup profiles run: a doubled "the" or
// "preposition + the" ("in the in the box"), and an explicit numeric self-correction ("five, no,
// six"). Both stay away from spoken addresses, where repeated words and numbers are content. The
// numeric finder is also what the validation of model edits and the targeted pass use to know
// that a correction was spoken.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cleanup/cleanup_rules.h"
#include "cleanup/source_words.h"
#include "structured_clean/address_edits.h"

namespace murmlet::cleanup {

// Word indices: first … marker_end - 1 are the corrected number and the marker, marker_end …
// end - 1 the correction.
struct NumericCorrection {
  std::size_t first = 0;
  std::size_t marker_end = 0;
  std::size_t end = 0;
  friend bool operator==(const NumericCorrection&, const NumericCorrection&) = default;
};

// Every "<number>, <marker>, <number>" of the words in source order, the marker one of
// "actually", "sorry", "no" or "or rather", where neither number runs on into a neighbouring
// number word. Asks `interrupt` for every word after the first.
Result<std::vector<NumericCorrection>> find_explicit_numeric_corrections(std::string_view text,
                                                                         std::span<const SourceWord> words,
                                                                         const InterruptCheck& interrupt);

// Marks the first "the" of "the the" and the first pair of "in the in the". Asks `interrupt`
// for every word.
Result<void> mark_function_word_repetitions(std::string_view text, std::span<const SourceWord> words,
                                            RemovalMarks& marks, const InterruptCheck& interrupt);

// Marks the corrected number and the marker of each correction that keeps clear of a preserved
// address span, of literal words and of a spoken address. Asks `interrupt` for every correction.
Result<void> mark_numeric_corrections(std::string_view text, std::span<const SourceWord> words,
                                      std::span<const PreservedSpan> spans, RemovalMarks& marks,
                                      const InterruptCheck& interrupt);

// Whether words first … end - 1 sit in a spoken address: an announcing word ("email", "url", …)
// among the six words before `first` and a continuation word ("dot", "at", "slash") among the
// twelve from `end` on, with no sentence break between them and `first`.
bool in_spoken_address_context(std::string_view text, std::span<const SourceWord> words,
                               std::span<const std::string> lowered_cores, std::size_t first, std::size_t end);

// The number words, by the full Unicode lower-case mapping.
bool is_small_number_word(std::string_view word);  // zero … nineteen
bool is_tens_word(std::string_view word);          // twenty … ninety
// One word that is a number (k = 1), or a tens word and a unit (k = 2), of lower-cased words.
bool is_number_phrase(std::span<const std::string> lowered, std::size_t k);
// A word that would make a number run on across the correction.
bool is_number_context_word(std::string_view lowered);

}  // namespace murmlet::cleanup
