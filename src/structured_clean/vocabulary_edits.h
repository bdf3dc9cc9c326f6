#pragma once
// Scoped vocabulary as edits against the immutable source: a heard form of a term becomes its
// written form only where the words around it show that the speaker talks about an AI model, and
// nothing marks the words as literal, hedged, spelled out, an address or one of two alternatives.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "structured_clean/derivation.h"
#include "structured_clean/source_scan.h"

namespace murmlet {

inline constexpr std::string_view kAiModelScope = "AI model discussion";

// A vocabulary entry with a scope. A term with either exclusion mark set is never used; the
// dictation and the meeting cleanup build every term with both clear.
struct ScopedVocabularyTerm {
  std::string written;
  std::vector<std::string> heard;
  std::string scope;
  std::optional<std::string> id;
  std::array<bool, 2> exclusion_marks{};
  friend bool operator==(const ScopedVocabularyTerm&, const ScopedVocabularyTerm&) = default;
};

// The words that show the edit sits in an AI-model context: their exact source text, from the
// core start of the first to the core end of the last, and its byte offsets.
struct ScopeEvidence {
  std::string text;
  std::optional<std::string> note;  // always absent here
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ScopeEvidence&, const ScopeEvidence&) = default;
};

struct VocabularyEdit {
  std::string source_revision;
  std::string source;       // the exact source text of the span
  std::string replacement;  // the term's written form
  // A copy of the whole term.
  std::string written;
  std::vector<std::string> heard;
  std::string scope;
  std::optional<std::string> id;
  std::array<bool, 2> exclusion_marks{};
  ScopeEvidence evidence;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const VocabularyEdit&, const VocabularyEdit&) = default;
};

// 1 to 128 bytes of words separated by single spaces, each starting and ending with a letter or
// digit and holding only letters, digits, "-" and "_".
bool is_vocabulary_phrase(std::string_view text);

// Whether a hedge over tokens [hedge_start, hedge_end) touches the match over tokens
// [match_start, match_end): at most two tokens lie between them, all unprotected and linking
// words (be, is, are, was, were, am, it's, it, the, a), at least one a form of "be" when there
// are any, and each token follows the one before it with only spaces or tabs between.
bool hedge_touches_match(std::string_view text, std::span<const ScanToken> tokens, std::size_t match_start,
                         std::size_t match_end, std::size_t hedge_start, std::size_t hedge_end);

// The vocabulary edits of `terms` over `text`, in source order, overlapping ones dropped.
Derived<std::vector<VocabularyEdit>> derive_vocabulary_edits(std::string_view text, std::string_view source_revision,
                                                             std::span<const ScopedVocabularyTerm> terms,
                                                             const CancelSource& cancel);

}  // namespace murmlet
