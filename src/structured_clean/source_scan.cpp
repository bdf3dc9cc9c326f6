/*
 * Cuts a text into white-space-delimited tokens in two passes. The first finds the quoted and
 * back-ticked spans; the second walks the pieces, trims each to its core and marks it when it
 * touches such a span or stands on an indented or ">" line. Spans and pieces both come in
 * ascending order, so a single forward cursor matches them. The tokens hold views into the text,
 * which must outlive them.
 */
#include "structured_clean/source_scan.h"

#include <optional>
#include <unicode/uchar.h>

#include "base/text_utf8.h"

namespace murmlet {

namespace {

// Most text is ASCII; these keep the per-character walk from calling out for it.
inline Utf8Char scan_char_at(std::string_view text, std::size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  // A byte below 0x80 is a whole character in UTF-8. The caller keeps `i` inside the text.
  if (byte < 0x80) return {byte, 1};
  return decode_utf8_char(text, i);
}

inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return is_unicode_white_space(c);
}

// The set is pure ASCII, so it can be tested byte by byte: no byte of a longer UTF-8 character can
// match. Quotation marks, apostrophes and hyphens are not in it and stay in the core.
bool is_token_punctuation(char c) {
  switch (c) {
    case '!':
    case '(':
    case ')':
    case ',':
    case '.':
    case ':':
    case ';':
    case '?':
    case '[':
    case ']':
    case '{':
    case '}': return true;
    default: return false;
  }
}

std::size_t backtick_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] == '`') ++end;
  return end - at;
}

// Gives disjoint spans in ascending order, or nothing when stopped. `previous` is the last
// character before the current one outside any span, or the mark that ended the last span; only
// the apostrophe rule reads it.
template <class Stop>
std::optional<std::vector<QuotedSpan>> quoted_spans_until(std::string_view text, Stop&& stop) {
  std::vector<QuotedSpan> spans;
  std::optional<char32_t> previous;
  std::size_t i = 0;
  while (i < text.size()) {
    if (stop()) return std::nullopt;
    const std::size_t open = i;
    Utf8Char c = scan_char_at(text, i);
    i += c.length;
    if (c.value == U'`') {
      // Every backtick of the opening run is a character of the walk.
      std::size_t run = backtick_run(text, open);
      // Starts at 1 because the first backtick was already asked about at the top of the loop,
      // which keeps the count at one question per character.
      for (std::size_t k = 1; k < run; ++k) {
        if (stop()) return std::nullopt;
      }
      i = open + run;
      // Stands when no closing run is found, so an unclosed span reaches the end of the text.
      std::size_t end = text.size();
      while (i < text.size()) {
        if (stop()) return std::nullopt;
        if (text[i] != '`') {
          i += scan_char_at(text, i).length;
          continue;
        }
        std::size_t closing = backtick_run(text, i);
        for (std::size_t k = 1; k < closing; ++k) {
          if (stop()) return std::nullopt;
        }
        i += closing;
        // A run of another length is content. In "``a`b``" the single backtick at 3 is passed over
        // and the pair at 5 closes the span at 7.
        if (closing == run) {
          end = i;
          break;
        }
      }
      i = end;
      spans.push_back({open, end});
      previous = U'`';
      continue;
    }
    char32_t closer = 0;
    switch (c.value) {
      case U'"': closer = U'"'; break;
      case U'\'':
        // After a letter or digit the mark is an apostrophe, as in "don't". At the start of the
        // text there is no previous character, so it opens a quote.
        if (!previous || !is_letter_or_digit(*previous)) closer = U'\'';
        break;
      case U'\u2018': closer = U'\u2019'; break;
      case U'\u201C': closer = U'\u201D'; break;
      default: break;
    }
    if (closer == 0) {
      previous = c.value;
      continue;
    }
    std::size_t end = text.size();
    while (i < text.size()) {
      if (stop()) return std::nullopt;
      Utf8Char inner = scan_char_at(text, i);
      i += inner.length;
      if (inner.value == U'\\') {
        // A backslash as the very last byte has nothing to escape.
        if (i < text.size()) {
          if (stop()) return std::nullopt;
          i += scan_char_at(text, i).length;
        }
        continue;
      }
      // Only the matching closer counts; other quotation marks inside are content, so spans do not
      // nest.
      if (inner.value == closer) {
        end = i;
        break;
      }
    }
    i = end;
    spans.push_back({open, end});
    previous = closer;
  }
  return spans;
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The stop is asked for each character of the quote pass but only once per piece here.
template <class Stop>
std::expected<std::vector<ScanToken>, ScanCancelled> scan_until(std::string_view text, Stop&& stop) {
  std::optional<std::vector<QuotedSpan>> spans = quoted_spans_until(text, stop);
  if (!spans) return std::unexpected(ScanCancelled{});
  std::vector<ScanToken> tokens;
  // Prose has a piece every six bytes or so; reserving for that saves most regrowth.
  tokens.reserve(text.size() / 6 + 1);
  std::size_t line_start = 0;
  std::size_t next_span = 0;  // spans ending at or before the current piece's start are behind it
  std::size_t i = 0;
  while (true) {
    // Skip the white space before the next piece, noting where the current line starts.
    std::size_t start = i;
    while (start < text.size()) {
      Utf8Char c = scan_char_at(text, start);
      if (!is_white_space(c.value)) break;
      start += c.length;
      // Only a line feed starts a new line; a lone carriage return is plain white space.
      if (c.value == U'\n') line_start = start;
    }
    if (start >= text.size()) break;
    if (stop()) return std::unexpected(ScanCancelled{});
    std::size_t end = start;
    while (end < text.size()) {
      Utf8Char c = scan_char_at(text, end);
      if (is_white_space(c.value)) break;
      end += c.length;
    }
    std::string_view piece = text.substr(start, end - start);
    std::string_view leading_trimmed = trim_leading_punctuation(piece);
    std::string_view core = trim_trailing_punctuation(leading_trimmed);
    ScanToken token;
    token.trimmed = core;
    // Counted back from the end because only leading characters have been cut at this point. For
    // "(dot)," at bytes 10 to 16 five bytes remain, so the core starts at 11 and ends at 14. A
    // piece of punctuation alone gets an empty core placed at its end.
    token.trimmed_start = end - leading_trimmed.size();
    token.trimmed_end = token.trimmed_start + core.size();
    token.piece_start = start;
    token.piece_end = end;

    while (next_span < spans->size() && (*spans)[next_span].end <= start) ++next_span;
    // The cursor rests on the first span that ends after this piece starts, so the two overlap
    // exactly when that span starts before the piece ends. A partial overlap marks the whole
    // piece.
    bool in_quote = next_span < spans->size() && (*spans)[next_span].start < end;
    // The line's text up to this piece. Later pieces see the same beginning, so an indent or a
    // leading ">" marks the whole line.
    std::string_view line = text.substr(line_start, start - line_start);
    bool indented = begins_with(line, "    ") || begins_with(line, "\t");
    // For the first piece of a line the text before it is blank, so the piece itself must be
    // tested for ">".
    bool quotation = begins_with(trim_unicode_white_space(line), ">") || begins_with(piece, ">");
    token.in_code_or_quote = in_quote || indented || quotation;
    tokens.push_back(token);
    i = end;
  }
  return tokens;
}

}  // namespace

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c < 0xAA) return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  // Numbers that are not alphabetic, such as superscript digits and fractions, are found by their
  // category.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

std::string_view trim_leading_punctuation(std::string_view piece) {
  std::size_t start = 0;
  while (start < piece.size() && is_token_punctuation(piece[start])) ++start;
  return piece.substr(start);
}

std::string_view trim_trailing_punctuation(std::string_view piece) {
  std::size_t end = piece.size();
  while (end > 0 && is_token_punctuation(piece[end - 1])) --end;
  return piece.substr(0, end);
}

bool has_inner_capital(std::string_view word) {
  if (word.empty()) return false;
  // Starts after the first character, whatever its byte length: "iPhone" is true, "Paris" is
  // false.
  for (std::size_t i = scan_char_at(word, 0).length; i < word.size();) {
    Utf8Char c = scan_char_at(word, i);
    i += c.length;
    if (c.value >= U'A' && c.value <= U'Z') return true;
    if (c.value >= 0xC0 && u_isUUppercase(static_cast<UChar32>(c.value))) return true;
  }
  return false;
}

std::vector<QuotedSpan> find_quoted_spans(std::string_view text) {
  // The stop never answers true, so there is always a value to dereference.
  return *quoted_spans_until(text, [] { return false; });
}

std::expected<std::vector<ScanToken>, ScanCancelled> scan_source_tokens(std::string_view text,
                                                                        const std::atomic<bool>& cancel) {
  return scan_until(text, [&] { return cancel.load(std::memory_order_acquire); });
}

std::expected<std::vector<ScanToken>, ScanCancelled> scan_source_tokens(std::string_view text,
                                                                        const std::function<bool()>& stop_requested) {
  // The function must not be empty: calling it at the first character would throw
  // std::bad_function_call.
  return scan_until(text, stop_requested);
}

}  // namespace murmlet
