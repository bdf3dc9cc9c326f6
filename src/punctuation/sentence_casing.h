#pragma once
// The case of each word's first letter after punctuation has moved the sentence ends: a sentence
// start and the pronoun "I" get a capital, and a word capitalised only because of a sentence end
// that has gone goes back to lower case, unless it is a name. An embedded list of common English
// words tells common words from names; it is built once, on first use, and read without locks.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "punctuation/punctuation_protocol.h"
#include "punctuation/source_tokens.h"

namespace murmlet {

// Whether the text's rebuilt gaps should capitalise sentence starts when no labels are given.
enum class Capitalise { off, on };

// The text rebuilt from its words, each re-cased, and `gaps[i]` after word i. Cancelled when
// stopped.
std::expected<std::string, PunctuationErrorKind> apply_sentence_casing(
    const SourceTokens& tokens, std::span<const std::string> gaps,
    std::optional<std::span<const PunctuationLabel>> labels, const std::atomic<bool>& stop, Capitalise capitalise);
// The same with the gap after word i given by `gap_after(i)`, asked once for each word, in order:
// the gaps are made as the text is written rather than held all at once. The view it returns
// must stay valid until it is asked for the next gap.
using GapAfterWord = std::function<std::string_view(std::size_t)>;
std::expected<std::string, PunctuationErrorKind> apply_sentence_casing(
    const SourceTokens& tokens, const GapAfterWord& gap_after, std::optional<std::span<const PunctuationLabel>> labels,
    const std::atomic<bool>& stop, Capitalise capitalise);

// Whether `gap`, following word i, ends a sentence.
bool is_sentence_end(const SourceTokens& tokens, std::size_t i, std::string_view gap,
                     std::optional<PunctuationLabel> label);
// Whether the period after word i (in the source text) belongs to an abbreviation or an initial.
bool is_abbreviation_period(const SourceTokens& tokens, std::size_t i);
// Whether word i exists and is a capitalised common word that is not written as a name elsewhere.
bool next_word_starts_sentence(const SourceTokens& tokens, std::size_t i);

// Whether the lower-case word (either apostrophe) is in the embedded list of common English words.
bool is_english_word(std::string_view word);
// The embedded list itself, sorted in byte order.
std::span<const std::string_view> english_words();
// The embedded list as it was carried in, one word per line.
std::string_view english_words_text();

}  // namespace murmlet
