#include "punctuation/punctuation_labels.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text_utf8.h"

namespace murmlet {

namespace {

// After these a sentence cannot end, so a lone period after one is a recognizer's slip.
constexpr std::array<std::string_view, 19> kLabelFunctionWords = {
    "a",   "an",  "my",   "or",   "if",   "of",    "the",   "our",     "its",     "and",
    "but", "nor", "your", "than", "onto", "their", "every", "because", "whether",
};

std::string_view mark_of(PunctuationLabel label) {
  switch (label) {
    case PunctuationLabel::None: return "";
    case PunctuationLabel::Period: return ".";
    case PunctuationLabel::Comma: return ",";
    case PunctuationLabel::Question: return "?";
    case PunctuationLabel::Semicolon: return ";";
  }
  return "";
}

bool is_quote_or_bracket(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'\u2018':
    case U'\u2019':
    case U'\u201C':
    case U'\u201D':
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'{':
    case U'}': return true;
    default: return false;
  }
}

bool is_closing_bracket(char32_t c) { return c == U')' || c == U']' || c == U'}' || c == U'\u201D'; }

// Whether the middle holds only what a punctuation edit may move: white space, marks, quotes and
// brackets.
bool is_rewritable_middle(std::string_view middle) {
  for (std::size_t i = 0; i < middle.size();) {
    Utf8Char c = decode_utf8_char(middle, i);
    if (!is_unicode_white_space(c.value) && !is_sentence_mark(c.value) && !is_quote_or_bracket(c.value)) return false;
    i += c.length;
  }
  return true;
}

// The middle with its marks replaced by `mark`: what stuck to the word before the first mark
// (and closing brackets) stays before it, what stuck after it follows it, and the rest (opening
// quotes and brackets) moves after the single space.
std::string rebuild_middle(std::string_view middle, std::string_view mark, bool is_last_word) {
  std::string before, after, rest;
  bool mark_seen = false;
  std::size_t i = 0;
  while (i < middle.size()) {
    Utf8Char c = decode_utf8_char(middle, i);
    if (is_unicode_white_space(c.value)) break;
    std::string_view bytes = middle.substr(i, c.length);
    i += c.length;
    if (is_sentence_mark(c.value)) {
      mark_seen = true;
    } else {
      (mark_seen ? after : before) += bytes;
    }
  }
  while (i < middle.size()) {
    Utf8Char c = decode_utf8_char(middle, i);
    std::string_view bytes = middle.substr(i, c.length);
    i += c.length;
    if (is_unicode_white_space(c.value)) continue;
    if (is_sentence_mark(c.value)) {
      mark_seen = true;
    } else if (is_closing_bracket(c.value)) {
      (mark_seen ? after : before) += bytes;
    } else {
      rest += bytes;
    }
  }
  std::string rebuilt = before;
  rebuilt += mark;
  rebuilt += after;
  if (!is_last_word) rebuilt += ' ';
  rebuilt += rest;
  return rebuilt;
}

// Every gap but one space that no protected range reaches: the new gap after word i into
// `rebuilt`, or false to keep the source gap. `first` is the first protected range that ends at
// or after the gap's start.
bool new_general_gap(const SourceTokens& tokens, std::size_t i, std::optional<PunctuationLabel> label,
                     std::string& rebuilt, std::vector<ByteRange>::const_iterator first) {
  const std::string_view text = tokens.text;
  const std::size_t n = tokens.words.size();
  const bool last = i + 1 == n;
  const std::string_view gap = gap_after_word(tokens, i);
  const std::size_t s = tokens.words[i].end;
  const std::size_t next = last ? text.size() : tokens.words[i + 1].start;
  const std::vector<ByteRange>& ranges = tokens.protected_ranges;
  auto stop_at = std::ranges::upper_bound(ranges, next, {}, &ByteRange::start);

  if (!last && !contains_unicode_white_space(gap) && !has_dash_break(gap)) return false;
  if (!last && is_abbreviation_period(tokens, i)) return false;

  // The editable middle: the gap without the protected ranges that reach into it from either side.
  std::size_t r = s;
  std::size_t e = next;
  for (auto it = first; it < stop_at; ++it) {
    if (it->start < next && next <= it->end && std::max(it->start, s) < e) e = std::max(it->start, s);
    if (it->start <= s && s < it->end && r < std::min(next, it->end)) r = std::min(next, it->end);
  }
  if (e < r) return false;
  const std::string_view prefix = text.substr(s, r - s);
  const std::string_view middle = text.substr(r, e - r);
  const std::string_view suffix = text.substr(e, next - e);

  if (!last && (middle.empty() || (!contains_unicode_white_space(middle) && !has_dash_break(middle)))) return false;
  for (auto it = first; it < stop_at; ++it) {
    if (r <= it->start && it->end <= e) return false;
  }

  std::optional<PunctuationLabel> decision;
  if (last) {
    if (label == PunctuationLabel::Period || label == PunctuationLabel::Question) decision = label;
  } else if (!label) {
    if (!tokens.words[i].is_protected &&
        std::ranges::find(kLabelFunctionWords, lowercase_word(tokens.words[i].text)) != kLabelFunctionWords.end() &&
        std::ranges::count(middle, '.') == 1 && middle.find_first_of("?!,;:") == std::string_view::npos &&
        recognizer_cue(middle, false) == RecognizerCue::full_stop) {
      decision = PunctuationLabel::None;
    }
  } else {
    decision = label;
  }

  // A sentence end inside a protected range before the middle already closes the word.
  if (prefix.find_first_of(".?!") != std::string_view::npos) decision = PunctuationLabel::None;
  // Most middles are one space, or nothing after the last word: no dash or ellipsis to read, and
  // the mark goes before the one space that stays.
  if (middle.find_first_not_of(' ') == std::string_view::npos) {
    if (!decision) return false;
    const std::string_view mark = mark_of(*decision);
    rebuilt.assign(prefix);
    rebuilt += mark;
    if (!last) rebuilt += ' ';
    rebuilt += suffix;
    return true;
  }
  if (!is_rewritable_middle(middle)) return false;

  const PunctuationLabel spoken_break = last ? PunctuationLabel::Period : PunctuationLabel::Comma;
  if (contains_text(middle, "-") || contains_text(middle, "\xE2\x80\x93") || contains_text(middle, "\xE2\x80\x94")) {
    decision = spoken_break;
  } else if (contains_text(middle, "..") || contains_text(middle, "\xE2\x80\xA6")) {
    if (!decision || decision == PunctuationLabel::None) decision = spoken_break;
  } else if (!decision) {
    return false;
  }

  rebuilt.assign(prefix);
  rebuilt += rebuild_middle(middle, mark_of(*decision), last);
  rebuilt += suffix;
  return true;
}

// Puts the new gap after word i into `rebuilt`; false to keep the source gap. The gaps are asked
// for in order, so `first_range` (the first protected range that ends at or after the gap's
// start) only moves on.
bool new_gap(const SourceTokens& tokens, std::size_t i, std::optional<PunctuationLabel> label, std::string& rebuilt,
             std::size_t& first_range) {
  const std::vector<ByteRange>& ranges = tokens.protected_ranges;
  const std::size_t s = tokens.words[i].end;
  while (first_range < ranges.size() && ranges[first_range].end < s) ++first_range;
  const auto first = ranges.begin() + static_cast<std::ptrdiff_t>(first_range);
  // Most gaps are one space that no protected range reaches: the label's mark goes before it,
  // and without a mark it stays.
  if (i + 1 < tokens.words.size()) {
    const std::size_t next = tokens.words[i + 1].start;
    if (next == s + 1 && tokens.text[s] == ' ' && (first == ranges.end() || first->start > next)) {
      if (!label || *label == PunctuationLabel::None) return false;
      rebuilt.assign(mark_of(*label));
      rebuilt += ' ';
      return true;
    }
  }
  return new_general_gap(tokens, i, label, rebuilt, first);
}

}  // namespace

std::expected<std::string, PunctuationErrorKind> apply_punctuation_labels(
    const SourceTokens& tokens, std::optional<std::span<const PunctuationLabel>> labels, const std::atomic<bool>& stop,
    Capitalise capitalise) {
  if (labels && labels->size() != tokens.words.size()) return std::unexpected(PunctuationErrorKind::Output);
  if (tokens.words.empty()) return std::string(tokens.text);
  // Each new gap is written straight into the text, through one buffer, rather than kept as a
  // string of its own until the whole text is cased.
  std::string rebuilt;
  std::size_t first_range = 0;
  const GapAfterWord gap_after = [&](std::size_t i) {
    std::optional<PunctuationLabel> label;
    if (labels) label = (*labels)[i];
    return new_gap(tokens, i, label, rebuilt, first_range) ? std::string_view(rebuilt) : gap_after_word(tokens, i);
  };
  return apply_sentence_casing(tokens, gap_after, labels, stop, capitalise);
}

}  // namespace murmlet
