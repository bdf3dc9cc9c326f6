/*
 * Splits a text into words with byte offsets, marks those that rules must leave alone, and builds
 * and applies edits tied to the exact text they came from. split_source_words walks the text once,
 * carrying the quotation and code-span state, and gives each finished word to mark_word, which
 * finds the core and sets the protected mark. The word tests further down slice the text with
 * those offsets, so a SourceWord has meaning only together with the text it was split from.
 * apply_cleanup_edits compares each edit's stored source with the text before it rebuilds the
 * result. Long scans return the interrupt check's error as soon as it stops them.
 */
#include "cleanup/source_words.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <utility>

#include "base/text_utf8.h"
#include "structured_clean/source_scan.h"

namespace murmlet::cleanup {

namespace {

constexpr std::size_t kCharactersPerInterruptCheck = 256;
// Sets how often the hash loop asks for an interrupt. The hash runs byte by byte across blocks, so
// another block size would give the same revision.
constexpr std::size_t kBytesPerRevisionBlock = 256;
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Calling an empty std::function throws, so emptiness is tested first and counts as leave to go
// on.
Result<void> ask(const InterruptCheck& interrupt) {
  if (!interrupt) return ok();
  return interrupt();
}

// Most text is ASCII; this keeps the per-character walk from calling out for it.
Utf8Char char_at(std::string_view text, std::size_t i) {
  // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, and
  // they would pass for ASCII below.
  auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return {byte, 1};
  return decode_utf8_char(text, i);
}

bool is_letter(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  // U+00AA is the first alphabetic character above ASCII, so anything below it that failed the
  // range test is settled without a call to ICU.
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// Square brackets and quotation marks are not in this set. They stay in the core, so "[sic]" fails
// the letters-only test and becomes protected.
bool is_ascii_core_trim(char c) {
  switch (c) {
    case '!':
    case '(':
    case ')':
    case ',':
    case '.':
    case ':':
    case ';':
    case '?': return true;
    default: return false;
  }
}

// The length of the core-trim character that starts (ends) at `at`, or 0.
std::size_t core_trim_at(std::string_view text, std::size_t at, std::size_t end) {
  if (is_ascii_core_trim(text[at])) return 1;
  // The slice stops at `end`, so an ellipsis is not matched with bytes that belong to what follows
  // the word.
  return text.substr(at, end - at).starts_with(kEllipsis) ? kEllipsis.size() : 0;
}
std::size_t core_trim_before(std::string_view text, std::size_t start, std::size_t at) {
  // Reads the byte before `at`, so callers must keep `at` above `start`.
  if (is_ascii_core_trim(text[at - 1])) return 1;
  return text.substr(start, at - start).ends_with(kEllipsis) ? kEllipsis.size() : 0;
}

// A closing single quote must be followed by the end, white space or sentence punctuation.
bool may_follow_closing_quote(std::optional<char32_t> next) {
  if (!next || is_unicode_white_space(*next)) return true;
  switch (*next) {
    case U'!':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?': return true;
    default: return false;
  }
}

// An apostrophe inside a word, as in "don't", has a letter before it and so cannot open a
// quotation.
bool may_precede_opening_quote(std::optional<char32_t> previous) {
  return !previous || is_unicode_white_space(*previous) || *previous == U'(' || *previous == U':';
}

template <class Test>
bool every_character(std::string_view text, Test&& test) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = char_at(text, i);
    if (!test(c.value)) return false;
    i += c.length;
  }
  // Empty text passes, which is why both callers deal with an empty core before they ask.
  return true;
}

bool is_protected_word(std::string_view core, bool literal) {
  if (literal || core.empty()) return true;
  if (!every_character(core, [](char32_t c) { return is_letter(c) || is_apostrophe(c); })) return true;
  if (core.front() == '\'' || core.back() == '\'') return true;
  return has_inner_capital(core);
}

// Fills in the core and the protected mark of a word whose start, end and literal mark are known.
void mark_word(std::string_view text, SourceWord& word) {
  // The front is trimmed first, then the back no further than the new core start. "(Hello)," at 0
  // to 8 gets the core 1 to 6 and the trailing part "),". A word of punctuation alone, such as
  // "...", is used up by the first loop: its core is empty, it has no trailing part, and it is
  // protected.
  std::size_t core_start = word.start;
  while (core_start < word.end) {
    std::size_t length = core_trim_at(text, core_start, word.end);
    if (length == 0) break;
    core_start += length;
  }
  std::size_t core_end = word.end;
  while (core_end > core_start) {
    std::size_t length = core_trim_before(text, core_start, core_end);
    if (length == 0) break;
    core_end -= length;
  }
  word.core_start = core_start;
  word.core_end = core_end;
  word.is_protected = is_protected_word(text.substr(core_start, core_end - core_start), word.literal);
}

// The decimal notation that strtod reads: optional sign, digits with an optional fraction and
// exponent, or the words for infinity and not-a-number in any case. std::from_chars reads the
// same but for a leading "+".
bool is_decimal_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // std::from_chars takes a minus sign itself, so without this test "+-5" would be read as a
    // number.
    if (text.starts_with('-')) return false;
  }
  if (text.empty()) return false;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for a double is still a number ("1e999").
  bool read = error == std::errc{} || error == std::errc::result_out_of_range;
  // The whole text must be used up: "12abc" reads as 12 but stops early and is refused.
  return read && end == text.data() + text.size();
}

bool contains_any_of(std::string_view text, std::string_view bytes) {
  return text.find_first_of(bytes) != std::string_view::npos;
}

// The full Unicode case mapping in the root locale, so that no language's special rules apply.
std::string map_case(std::string_view text, bool upper) {
  // ICU takes a 32-bit length. The callers pass a single character or one word's core, not a whole
  // source.
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (upper) {
    unicode.toUpper(icu::Locale::getRoot());
  } else {
    unicode.toLower(icu::Locale::getRoot());
  }
  // toUTF8String appends to its target, so the string has to start empty.
  std::string mapped;
  unicode.toUTF8String(mapped);
  return mapped;
}

}  // namespace

Result<std::vector<SourceWord>> split_source_words(std::string_view text, const InterruptCheck& interrupt) {
  MURMLET_TRY_VOID(ask(interrupt));
  std::vector<SourceWord> words;
  // Prose has a word every six bytes or so; reserving for that saves most regrowth.
  words.reserve(text.size() / 6 + 1);
  // These three flags outlive the words, since a quotation or code span can cover several of them.
  bool double_quote_open = false;
  bool single_quote_open = false;
  bool backtick_open = false;
  bool next_literal = false;
  std::optional<SourceWord> word;
  std::optional<char32_t> previous;
  auto finish_word = [&](std::size_t end) -> Result<void> {
    // The end must be set before mark_word runs, because trimming from the back starts there. The
    // reset at the end lets the next visible character open a new word.
    word->end = end;
    MURMLET_TRY_VOID(ask(interrupt));
    mark_word(text, *word);
    MURMLET_TRY_VOID(ask(interrupt));
    words.push_back(*word);
    word.reset();
    return ok();
  };
  std::size_t scanned = 0;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = char_at(text, i);
    std::size_t next = i + c.length;
    if (is_unicode_white_space(c.value)) {
      if (word) MURMLET_TRY_VOID(finish_word(i));
      // Taken at the gap, so a word wholly inside a quotation is literal though it holds no quote
      // mark. In `say "a b c" now`, the b gets its mark here; the c closes the quotation, and the
      // gap after it clears the mark for "now".
      next_literal = double_quote_open || single_quote_open || backtick_open;
    } else {
      if (!word) word = SourceWord{.start = i, .literal = next_literal};
      switch (c.value) {
        case U'"':
        case U'\u201C':
        case U'\u201D':
          // Straight and curly double quotes flip the same flag, so a quotation opened with one
          // kind can be closed by the other.
          double_quote_open = !double_quote_open;
          word->literal = true;
          break;
        case U'`':
          backtick_open = !backtick_open;
          word->literal = true;
          break;
        case U'\'':
        case U'\u2018':
        case U'\u2019': {
          std::optional<char32_t> following;
          if (next < text.size()) following = char_at(text, next).value;
          // Closing looks at the next character, opening at the previous one. In `'it's fine'` the
          // first mark opens, the second is followed by "s" and stays an apostrophe, and the third
          // closes at the end of the text. A left curly quote cannot close, and a right curly
          // quote cannot open.
          if (single_quote_open && c.value != U'\u2018' && may_follow_closing_quote(following)) {
            word->literal = true;
            single_quote_open = false;
          } else if (!single_quote_open && c.value != U'\u2019' && may_precede_opening_quote(previous)) {
            word->literal = true;
            single_quote_open = true;
          }
          // Anywhere else it is an apostrophe inside a word.
          break;
        }
        default: break;
      }
    }
    // White space is recorded too, because a quote mark after a blank may open a quotation.
    previous = c.value;
    i = next;
    if (++scanned % kCharactersPerInterruptCheck == 0) MURMLET_TRY_VOID(ask(interrupt));
  }
  // A text that does not end in white space still has its last word open here.
  if (word) MURMLET_TRY_VOID(finish_word(text.size()));
  return words;
}

Result<std::string> compute_source_revision(std::string_view text, const InterruptCheck& interrupt) {
  std::uint64_t hash = kFnvOffsetBasis;
  // Empty text skips the loop, and its revision is the starting value itself: "rcbf29ce484222325".
  for (std::size_t block = 0; block < text.size(); block += kBytesPerRevisionBlock) {
    MURMLET_TRY_VOID(ask(interrupt));
    for (char byte : text.substr(block, kBytesPerRevisionBlock)) {
      // The byte is mixed in before the multiplication, which is the FNV-1a order. The cast keeps
      // a byte above 0x7F from being sign-extended over the high bits, and unsigned overflow wraps
      // as the hash requires.
      hash = (hash ^ static_cast<unsigned char>(byte)) * kFnvPrime;
    }
  }
  MURMLET_TRY_VOID(ask(interrupt));
  return fmt::format("r{:016x}", hash);
}

// Stores the text of the range as `source`, which lets apply_cleanup_edits notice when an edit
// meets a different text.
CleanupEdit new_cleanup_edit(std::string_view text, std::size_t start_byte, std::size_t end_byte,
                             std::string_view replacement, std::string_view origin, std::string_view revision) {
  return CleanupEdit{
      .start_byte = start_byte,
      .end_byte = end_byte,
      .source = std::string(text.substr(start_byte, end_byte - start_byte)),
      .replacement = std::string(replacement),
      .origin = std::string(origin),
      .source_revision = std::string(revision),
  };
}

Result<std::string> apply_cleanup_edits(std::string_view text, std::span<const CleanupEdit> edits,
                                        const InterruptCheck& interrupt) {
  MURMLET_TRY_VOID(ask(interrupt));
  std::vector<const CleanupEdit*> order(edits.size());
  std::ranges::transform(edits, order.begin(), [](const CleanupEdit& edit) { return &edit; });
  // The end offset breaks ties, so an insertion at 5 to 5 comes before a replacement of 5 to 8;
  // the other way round, the cursor would already stand at 8 and the insertion would fail. A
  // stable sort keeps several insertions at one place in list order.
  std::ranges::stable_sort(order, [](const CleanupEdit* a, const CleanupEdit* b) {
    return std::pair(a->start_byte, a->end_byte) < std::pair(b->start_byte, b->end_byte);
  });
  std::size_t result_size = text.size();
  // Deleted text is not subtracted, so this is an upper bound and the result does not have to
  // regrow.
  for (const CleanupEdit& edit : edits) result_size += edit.replacement.size();
  std::string result;
  result.reserve(result_size);
  std::uint64_t cursor = 0;
  for (const CleanupEdit* edit : order) {
    MURMLET_TRY_VOID(ask(interrupt));
    // The offsets are tested before the slice is taken, since substr throws when its start lies
    // past the end. Edits that merely touch, such as 3 to 5 and 5 to 7, pass because the start may
    // equal the cursor.
    bool matches = edit->start_byte >= cursor && edit->start_byte <= edit->end_byte &&
                   is_char_boundary(text, edit->start_byte) && is_char_boundary(text, edit->end_byte) &&
                   text.substr(edit->start_byte, edit->end_byte - edit->start_byte) == edit->source;
    if (!matches) return fail(std::string(kCleanupEditMismatchMessage));
    result.append(text.substr(cursor, edit->start_byte - cursor));
    result.append(edit->replacement);
    cursor = edit->end_byte;
  }
  result.append(text.substr(cursor));
  MURMLET_TRY_VOID(ask(interrupt));
  return result;
}

// Does not consult is_protected: "42" is protected and still editable, as it reads as a number.
// "3rd" fails both tests.
bool is_editable_word(std::string_view text, const SourceWord& word) {
  if (word.literal) return false;
  std::string_view core = word_core(text, word);
  if (core.empty()) return false;
  if (every_character(core, [](char32_t c) { return is_letter(c) || is_apostrophe(c); })) return true;
  return is_decimal_number(core);
}

bool is_pause_mark(std::string_view mark) {
  if (mark.empty() || mark == ".") return false;
  while (!mark.empty()) {
    if (mark.starts_with('.')) {
      mark.remove_prefix(1);
    } else if (mark.starts_with(kEllipsis)) {
      mark.remove_prefix(kEllipsis.size());
    } else {
      return false;
    }
  }
  return true;
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t first = char_at(text, 0).length;
  // Only the first character is mapped, and it may take several bytes: "élan" sends two bytes to
  // ICU and gives "Élan".
  std::string capitalized = map_case(text.substr(0, first), true);
  capitalized.append(text.substr(first));
  return capitalized;
}

bool is_abbreviation(std::string_view core) {
  static constexpr std::array<std::string_view, 10> kAbbreviations = {"prof", "mrs", "etc", "mr", "ms",
                                                                      "dr",   "sr",  "jr",  "st", "vs"};
  std::string lowered = ascii_lowercase(core);
  if (std::ranges::find(kAbbreviations, lowered) != kAbbreviations.end()) return true;
  // A core that is one character long, counted in characters and not bytes, goes on to the last
  // test. The empty check must come first, as char_at reads a byte.
  if (core.empty() || char_at(core, 0).length != core.size()) return false;
  return lowered != "a" && lowered != "i";
}

std::string lowercase_core(std::string_view text, const SourceWord& word) {
  std::string_view core = word_core(text, word);
  // For ASCII text the root-locale mapping gives the same result, so the conversion through ICU
  // can be skipped.
  if (is_ascii_text(core)) return ascii_lowercase(core);
  return map_case(core, false);
}

bool has_sentence_break(std::string_view text, std::span<const SourceWord> words, std::size_t first, std::size_t last) {
  for (std::size_t k = first; k < last && k < words.size(); ++k) {
    if (contains_any_of(word_trailing(text, words[k]), ".?!")) return true;
    // The last word has no gap, and gap_after_word would read past the list without this guard.
    // Between words from split_source_words the gap is white space, so there a line break is what
    // can match.
    if (k + 1 < words.size() && contains_any_of(gap_after_word(text, words, k), ".?!\n\r")) return true;
  }
  return false;
}

bool comma_before(std::string_view text, std::span<const SourceWord> words, std::size_t n) {
  // Zero must be refused before the subtraction, which would wrap. The word count itself is
  // allowed and asks about the last word.
  if (n == 0 || n > words.size()) return false;
  return comma_after(text, words, n - 1);
}

bool comma_after(std::string_view text, std::span<const SourceWord> words, std::size_t n) {
  if (n >= words.size()) return false;
  if (contains_any_of(word_trailing(text, words[n]), ",")) return true;
  return n + 1 < words.size() && contains_any_of(gap_after_word(text, words, n), ",");
}

}  // namespace murmlet::cleanup
