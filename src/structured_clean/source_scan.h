#pragma once
// The scan of a text into white-space-delimited pieces that the spoken-address recognisers, the
// cleanup rules and the punctuation code all read: each piece with its core (the piece without
// its leading and trailing punctuation) and whether it lies in quoted text or a code or quotation
// line, where no recogniser may rewrite it. Part of structured clean. All functions are pure.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

namespace murmlet {

struct ScanToken {
  std::string_view trimmed;  // the core: a view into the scanned text
  std::size_t trimmed_start = 0;
  std::size_t trimmed_end = 0;
  std::size_t piece_start = 0;
  std::size_t piece_end = 0;
  bool in_code_or_quote = false;
};

// A byte range of the text inside quotation marks or backticks, the marks included.
struct QuotedSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const QuotedSpan&, const QuotedSpan&) = default;
};

struct ScanCancelled {};

// The piece without the leading (trailing) characters of ! ( ) , . : ; ? [ ] { }.
std::string_view trim_leading_punctuation(std::string_view piece);
std::string_view trim_trailing_punctuation(std::string_view piece);

// A letter or digit in Unicode's sense: A to Z, a to z, 0 to 9, or from U+00AA on an alphabetic
// or numeric character. An apostrophe after one belongs to a word ("don't", "90's").
bool is_letter_or_digit(char32_t c);

// Whether a character after the first is an upper-case letter: A to Z, or from U+00C0 on a
// Unicode upper-case letter.
bool has_inner_capital(std::string_view word);

// The quoted and back-ticked spans of `text`, in order. An apostrophe after a letter or digit
// belongs to its word; a run of n backticks closes only at a run of exactly n; a backslash
// escapes the next character inside quotes but not inside backticks; an unclosed span runs to
// the end of the text.
std::vector<QuotedSpan> find_quoted_spans(std::string_view text);

// The pieces of `text`. `stop_requested` is asked before every character of the quote walk and
// before every piece; when it answers true the scan ends as cancelled.
std::expected<std::vector<ScanToken>, ScanCancelled> scan_source_tokens(std::string_view text,
                                                                        const std::atomic<bool>& cancel);
std::expected<std::vector<ScanToken>, ScanCancelled> scan_source_tokens(std::string_view text,
                                                                        const std::function<bool()>& stop_requested);

}  // namespace murmlet
