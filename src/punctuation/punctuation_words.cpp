#include "punctuation/punctuation_words.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <string>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <utility>

#include "base/fatal.h"
#include "base/once_cell.h"
#include "base/text_unicode.h"
#include "base/text_utf8.h"

namespace murmlet {

namespace {

struct CompiledPattern {
  pcre2_code* code = nullptr;  // never freed: it lives as long as the process
};

CompiledPattern compile_static_pattern(std::string_view pattern, std::string_view failure_message) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error, &error_offset, nullptr);
  if (code == nullptr) end_process_after_fault(failure_message);
  // The JIT is only faster; where it is not available the interpreter gives the same matches.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return {code};
}

const CompiledPattern& static_pattern(WordPattern pattern) {
  static OnceCell<CompiledPattern> word;
  static OnceCell<CompiledPattern> dash;
  switch (pattern) {
    case WordPattern::word:
      return word.get_or_init([] {
        return compile_static_pattern("[\\p{L}\\p{N}]+(?:['\xE2\x80\x99][\\p{L}\\p{N}]+)*", "static word regex");
      });
    case WordPattern::dash:
      return dash.get_or_init(
          [] { return compile_static_pattern("[\xE2\x80\x94\xE2\x80\x93]|--", "static dash regex"); });
  }
  std::unreachable();
}

PatternMatches matches_of(std::string_view text, WordPattern pattern) {
  if (is_ascii_text(text)) return PatternMatches{.text = text, .pattern = pattern, .ascii = true};
  const CompiledPattern& compiled = static_pattern(pattern);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled.code, nullptr);
  PatternMatches matches{text, pattern};
  if (data == nullptr) {
    matches.finished = true;
    return matches;
  }
  matches.match_data =
      std::shared_ptr<void>(data, [](void* d) { pcre2_match_data_free(static_cast<pcre2_match_data*>(d)); });
  return matches;
}

// The leftmost match at or after `offset` in an ASCII text, as PCRE2 finds it: for a word the
// longest run of letters and digits, then each apostrophe that another run follows, with it.
std::optional<ByteRange> next_ascii_match(std::string_view text, WordPattern pattern, std::size_t offset) {
  if (pattern == WordPattern::dash) {
    const std::size_t at = text.find("--", offset);
    if (at == std::string_view::npos) return std::nullopt;
    return ByteRange{at, at + 2};
  }
  std::size_t start = offset;
  while (start < text.size() && !is_ascii_letter_or_digit(text[start])) ++start;
  if (start == text.size()) return std::nullopt;
  std::size_t end = start + 1;
  while (true) {
    while (end < text.size() && is_ascii_letter_or_digit(text[end])) ++end;
    if (end + 1 < text.size() && text[end] == '\'' && is_ascii_letter_or_digit(text[end + 1])) {
      end += 2;
      continue;
    }
    return ByteRange{start, end};
  }
}

}  // namespace

bool same_word_ignoring_case(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Full lower-casing of ASCII is ASCII lower-casing, and most words are ASCII.
  if (is_ascii_text(a) && is_ascii_text(b)) return equals_ignoring_ascii_case(a, b);
  return unicode_lowercase(a) == unicode_lowercase(b);
}

PatternMatches word_matches(std::string_view text) { return matches_of(text, WordPattern::word); }
PatternMatches dash_matches(std::string_view text) { return matches_of(text, WordPattern::dash); }

std::optional<ByteRange> next_match(PatternMatches& matches) {
  if (matches.finished || matches.offset > matches.text.size()) return std::nullopt;
  if (matches.ascii) {
    std::optional<ByteRange> range = next_ascii_match(matches.text, matches.pattern, matches.offset);
    if (!range) {
      matches.finished = true;
      return std::nullopt;
    }
    matches.offset = range->end;
    return range;
  }
  auto* data = static_cast<pcre2_match_data*>(matches.match_data.get());
  // The whole subject is checked for valid UTF-8 once, at the first match; later calls skip it,
  // which keeps a walk over the text linear.
  std::uint32_t options = matches.offset == 0 ? 0 : PCRE2_NO_UTF_CHECK;
  int found = pcre2_match(static_pattern(matches.pattern).code, reinterpret_cast<PCRE2_SPTR>(matches.text.data()),
                          matches.text.size(), matches.offset, options, data, nullptr);
  if (found < 0) {
    matches.finished = true;
    return std::nullopt;
  }
  PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
  ByteRange range{vector[0], vector[1]};
  // Neither pattern matches the empty text, so the next search starts after this match.
  matches.offset = range.end;
  if (range.end == range.start) matches.finished = true;
  return range;
}

bool same_words_ignoring_marks(std::string_view a, std::string_view b) {
  PatternMatches left = word_matches(a);
  PatternMatches right = word_matches(b);
  while (true) {
    std::optional<ByteRange> x = next_match(left);
    std::optional<ByteRange> y = next_match(right);
    if (!x || !y) return !x && !y;
    if (!same_word_ignoring_case(a.substr(x->start, x->end - x->start), b.substr(y->start, y->end - y->start))) {
      return false;
    }
  }
}

bool has_dash_break(std::string_view gap) {
  if (gap.empty()) return false;
  if (contains_text(gap, "\xE2\x80\x94") || contains_text(gap, "\xE2\x80\x93")) return true;
  if (contains_text(gap, "--")) return true;
  return contains_text(gap, "-") && contains_unicode_white_space(gap);
}

bool is_sentence_mark(char32_t c) {
  switch (c) {
    case U'!':
    case U',':
    case U'-':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U'\u2013':
    case U'\u2014':
    case U'\u2026': return true;
    default: return false;
  }
}

bool is_trim_mark(char32_t c) {
  if (is_unicode_white_space(c)) return true;
  switch (c) {
    case U'!':
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U',':
    case U'-':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case U'\u2013':
    case U'\u2014':
    case U'\u2018':
    case U'\u2019':
    case U'\u201C':
    case U'\u201D':
    case U'\u2026': return true;
    default: return false;
  }
}

namespace {

// is_trim_mark of each ASCII character, looked up rather than decoded and tested: every piece of
// a text is trimmed, and most are ASCII.
const std::array<bool, 128>& ascii_trim_marks() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> marks{};
    for (char32_t c = 0; c < 128; ++c) marks[c] = is_trim_mark(c);
    return marks;
  }();
  return table;
}

Utf8Char char_at(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return {byte, 1};
  return decode_utf8_char(text, i);
}

bool is_trim_mark_at(const std::array<bool, 128>& ascii, Utf8Char c) {
  return c.value < 0x80 ? ascii[c.value] : is_trim_mark(c.value);
}

}  // namespace

std::string_view trim_marks(std::string_view text) {
  const std::array<bool, 128>& ascii = ascii_trim_marks();
  std::size_t start = 0;
  while (start < text.size()) {
    Utf8Char c = char_at(text, start);
    if (!is_trim_mark_at(ascii, c)) break;
    start += c.length;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    Utf8Char c = char_at(text, i);
    i += c.length;
    if (!is_trim_mark_at(ascii, c)) end = i;
  }
  return text.substr(start, end - start);
}

RecognizerCue recognizer_cue(std::string_view gap, bool is_last_word) {
  if (!is_last_word) {
    // Spaces alone hold none of the marks below; most gaps are one space.
    if (gap.find_first_not_of(' ') == std::string_view::npos) return RecognizerCue::none;
    if (gap == "." || gap == "-" || gap == "/" || gap == ":") return RecognizerCue::none;
  }
  if (contains_text(gap, "?")) return RecognizerCue::question;
  if (contains_text(gap, ".") || contains_text(gap, "!")) return RecognizerCue::full_stop;
  for (std::string_view mark : {",", ";", ":", "\xE2\x80\x94", "\xE2\x80\x93", "--", " - "}) {
    if (contains_text(gap, mark)) return RecognizerCue::comma;
  }
  return is_last_word ? RecognizerCue::full_stop : RecognizerCue::none;
}

}  // namespace murmlet
