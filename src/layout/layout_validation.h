#pragma once
// The deterministic checks every smart-layout answer passes before it replaces a dictation's
// text. The model may only change punctuation, letter case and white space and leave out a few
// spoken layout cues and fillers; anything more (other words, lost sentence ends, most commas
// gone, Markdown, dashes, ellipses, changed symbols) refuses the answer with a reason word, and
// the dictation keeps its text. Also here: the word reader smart layout counts a source with.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_runtime/local_text_server.h"

namespace murmlet::layout {

// One of the fixed reason words ("input_limit", "words_changed", "timeout", ...).
using LayoutReason = std::string;

inline constexpr std::size_t kLayoutSourceLimitBytes = 12'000;
inline constexpr std::size_t kLayoutAnswerLimitBytes = 24'000;
inline constexpr std::size_t kLayoutWordLimit = 4'096;

// A word as layout compares it: lower-cased, with its byte range in its text.
struct LayoutWord {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const LayoutWord&, const LayoutWord&) = default;
};

// The maximal runs of letters and digits (an apostrophe joins a run when a letter or digit
// follows it), leaving out the digits of a numbered-list marker ("12. " at a line start); more
// than 4,096 words give "input_limit".
std::expected<std::vector<LayoutWord>, LayoutReason> layout_words(std::string_view text);

// The characters of `text`, in order, that are neither letters, digits, white space nor
// punctuation marks: the symbols a layout may not add, drop or reorder.
std::string layout_symbols(std::string_view text);

// The job check as a reason: "cleanup_stopped", "cancelled", "timeout", or "model_error" for any
// other message; nothing while the job may go on.
std::optional<LayoutReason> layout_interrupt_code(const LocalJobControl& job);
// The same mapping of one failure message.
LayoutReason layout_reason_of_message(std::string_view message);

// Whether a gap between two words ends a sentence: it holds "!" or "?", or a "." together with
// white space or at the end of the text.
bool gap_ends_sentence(std::string_view gap, bool after_last_word);

// Whether the last line of `text`, trimmed, is a heading (ends with ":") or a list item ("- "
// or digits before its first ". ").
bool ends_in_list_or_heading_line(std::string_view text);

// Nothing when `answer` is an admissible layout of `source`, else the first failing check's
// reason.
std::optional<LayoutReason> validate_layout_output(std::string_view source, std::string_view answer,
                                                   const LocalJobControl& job);

}  // namespace murmlet::layout
