#pragma once
// A text rebuilt from its source tokens and one punctuation decision per word: with the model's
// labels, exactly the predicted mark in each gap that may be edited; without labels, only a few
// safe repairs (a lone period after a function word goes, spoken dashes and ellipses become
// commas). Gaps in protected ranges, between joined words, or holding anything but white space,
// marks, quotes and brackets are never changed. Sentence casing then gives the final text.

#include <atomic>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "punctuation/punctuation_protocol.h"
#include "punctuation/sentence_casing.h"
#include "punctuation/source_tokens.h"

namespace murmlet {

// Output when labels are given and their number differs from the number of words; Cancelled
// when stopped.
std::expected<std::string, PunctuationErrorKind> apply_punctuation_labels(
    const SourceTokens& tokens, std::optional<std::span<const PunctuationLabel>> labels, const std::atomic<bool>& stop,
    Capitalise capitalise);

}  // namespace murmlet
