/*
 * Splits a text into words with byte offsets and marks the ones that punctuation must leave alone.
 * Tokenizing scans the words first, then collects byte ranges from quotes, spoken addresses,
 * backtick code, code-like pieces, number groups and the user's terms into one list. That list is
 * sorted and merged, and a word overlapped by a merged range becomes protected. Words joined
 * without a space or dash are protected after that, and known names are gathered last. Compiled
 * terms live in one process-wide cache behind a lock and are reused while the term texts stay the
 * same.
 */
#include "punctuation/source_tokens.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <optional>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <utility>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "structured_clean/address_edits.h"
#include "structured_clean/source_scan.h"

namespace murmlet {

// Owns its PCRE2 codes and frees them on destruction. Copying is deleted because a copy would free
// the same codes a second time. Sets are handed out by shared pointer, so a caller still matching
// keeps its set alive when the cache moves on to another.
struct CompiledTermPatterns {
  std::vector<pcre2_code*> codes;

  CompiledTermPatterns() = default;
  CompiledTermPatterns(const CompiledTermPatterns&) = delete;
  CompiledTermPatterns& operator=(const CompiledTermPatterns&) = delete;
  ~CompiledTermPatterns() {
    for (pcre2_code* code : codes) pcre2_code_free(code);
  }
};

namespace {

// Wider than 0 to 9: a character with a Unicode numeric type counts, so "²" and "½" do too. U+00B2
// is the first such character beyond ASCII, which lets lower ones skip the ICU lookup.
bool is_digit_character(char32_t c) {
  if (c >= U'0' && c <= U'9') return true;
  return c >= 0xB2 && u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// U+00AA is the first alphabetic character beyond ASCII, so anything between "z" and it is refused
// without asking ICU.
bool is_letter_character(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// True for an empty text, so callers that need at least one character must check that themselves.
template <class Test>
bool every_code_point(std::string_view text, Test&& test) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII decodes to itself; only the rest goes through the decoder.
    const auto byte = static_cast<unsigned char>(text[i]);
    Utf8Char c = byte < 0x80 ? Utf8Char{byte, 1} : decode_utf8_char(text, i);
    if (!test(c.value)) return false;
    i += c.length;
  }
  return true;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

std::vector<ByteRange> words_in(std::string_view text) {
  std::vector<ByteRange> found;
  PatternMatches matches = word_matches(text);
  while (std::optional<ByteRange> range = next_match(matches)) found.push_back(*range);
  return found;
}

bool is_all_digits(std::string_view word) { return every_code_point(word, is_digit_character); }

// The range of `part` (a view into `text`) as offsets of the text.
ByteRange range_of(std::string_view text, std::string_view part) {
  // Relies on trimming and substr giving views into the same buffer; the difference between
  // pointers into two buffers would mean nothing.
  std::size_t start = static_cast<std::size_t>(part.data() - text.data());
  return {start, start + part.size()};
}

void protect_spoken_addresses(std::string_view text, std::span<const ScanToken> scan, const StopRequested& stop,
                              std::vector<ByteRange>& ranges, bool& cancelled) {
  std::optional<std::vector<PreservedSpan>> spans = find_preserved_address_spans(text, scan, stop);
  // No result means the search was stopped, which is different from an empty list, where there was
  // simply no address.
  if (!spans) {
    cancelled = true;
    return;
  }
  for (const PreservedSpan& span : *spans) ranges.push_back({span.start, span.end});
}

// Pairs backticks from left to right and covers both marks: "run `ls` now" gives {4, 8}. A last
// backtick without a partner protects nothing. Going byte by byte is enough, since an ASCII byte
// never occurs inside a longer UTF-8 character.
void protect_inline_code(std::string_view text, std::vector<ByteRange>& ranges) {
  std::optional<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '`') continue;
    if (open) {
      ranges.push_back({*open, i + 1});
      open.reset();
    } else {
      open = i;
    }
  }
}

// Tries the checks from widest to narrowest: the whole core for path, address or underscore
// characters, the whole core when its words are all digits, and otherwise each part between dashes
// by itself.
void protect_code_like_piece(std::string_view text, std::string_view piece, std::vector<ByteRange>& ranges) {
  std::string_view core = trim_marks(piece);
  if (core.empty()) return;
  // Most dictated pieces are plain ASCII letters: one word, no digits and no dash, so of the
  // checks below only the inner capital can protect it, and the three walks of the word
  // patterns are spared.
  if (std::ranges::all_of(core, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
    if (has_inner_capital(core)) ranges.push_back(range_of(text, core));
    return;
  }
  if (contains_any(core, {"/", "\\", "@", "_"}) || (core.size() >= 4 && core.starts_with("www."))) {
    ranges.push_back(range_of(text, core));
    return;
  }
  std::vector<ByteRange> core_words = words_in(core);
  // This also holds when the core has no words at all, so such a core is protected whole.
  if (std::ranges::all_of(core_words,
                          [&](ByteRange w) { return is_all_digits(core.substr(w.start, w.end - w.start)); })) {
    ranges.push_back(range_of(text, core));
    return;
  }
  // Judges one part between dashes, so that an odd part does not lock its plain neighbours. With
  // "gpt4-based" split at the dash, "gpt4" is protected because of its digit, while "based" is
  // letters only and stays open.
  auto check_part = [&](std::string_view part) {
    std::string_view inner = trim_marks(part);
    if (inner.empty() || words_in(inner).empty()) return;
    bool plain =
        every_code_point(inner, [](char32_t c) { return is_letter_character(c) || c == U'\'' || c == U'\u2019'; });
    if (!plain || has_inner_capital(inner)) ranges.push_back(range_of(text, inner));
  };
  std::size_t part_start = 0;
  PatternMatches dashes = dash_matches(core);
  while (std::optional<ByteRange> dash = next_match(dashes)) {
    check_part(core.substr(part_start, dash->start - part_start));
    part_start = dash->end;
  }
  // The tail after the last dash, or the whole core when it has no dash.
  check_part(core.substr(part_start));
}

// Tested on each character of the gap between two numbers, so mixed gaps such as ", " or " - "
// pass as well.
bool is_number_group_separator(char32_t c) {
  return is_unicode_white_space(c) || c == U',' || c == U'-' || c == U'.' || c == U'/' || c == U':' || c == U'\u2013';
}

// Every match of one compiled term in `text`, in order.
template <class Visit>
void for_each_term_match(pcre2_code* code, std::string_view text, Visit&& visit) {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) return;
  std::size_t offset = 0;
  std::uint32_t options = 0;
  while (offset <= text.size()) {
    int found =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, options, data, nullptr);
    // A negative result is either no further match or an error; both end the scan and keep the
    // matches already visited.
    if (found < 0) break;
    // The first call checks that the text is valid UTF-8. The text does not change between calls,
    // so later ones skip the check instead of repeating it for every match.
    options = PCRE2_NO_UTF_CHECK;
    PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    ByteRange match{vector[0], vector[1]};
    // An empty match would leave the offset where it is and the loop would never end.
    if (match.end == match.start) break;  // a literal term is never empty
    visit(match);
    offset = match.end;
  }
  pcre2_match_data_free(data);
}

// Term matches that begin at a word's start and end at a word's end or before its "'s".
void protect_term_matches(std::string_view text, const std::vector<SourceWord>& words, const CompiledTermPatterns& set,
                          std::vector<ByteRange>& ranges) {
  if (words.empty() || set.codes.empty()) return;
  // Both lookups are binary searches and need the words in text order, with starts and ends
  // rising, as the word scan produces them.
  auto word_starting_at = [&](std::size_t at) {
    auto it = std::ranges::lower_bound(words, at, {}, &SourceWord::start);
    return it != words.end() && it->start == at;
  };
  auto ends_at_word_end = [&](std::size_t at) {
    // The first word that ends at or after `at`.
    auto it = std::ranges::lower_bound(words, at, {}, &SourceWord::end);
    // When `at` lies in a gap, the first word ending at or after it also starts there or later, so
    // the match ends in no word.
    if (it == words.end() || it->start >= at) return false;
    if (it->end == at) return true;
    // What is left of the word after the match. The term "Anna" in "Anna's" leaves "'s" and is
    // accepted; in "Annas" it leaves "s" and is refused.
    std::string_view rest = text.substr(at, it->end - at);
    return rest == "'s" || rest == "'S" || rest == "\xE2\x80\x99s" || rest == "\xE2\x80\x99S";
  };
  for (pcre2_code* code : set.codes) {
    for_each_term_match(code, text, [&](ByteRange match) {
      if (word_starting_at(match.start) && ends_at_word_end(match.end)) ranges.push_back(match);
    });
  }
}

}  // namespace

// U+00C0 is the first upper-case letter beyond ASCII, so lower characters need no lookup.
bool is_upper_case_initial(char32_t c) {
  if (c >= U'A' && c <= U'Z') return true;
  return c >= 0xC0 && u_isUUppercase(static_cast<UChar32>(c));
}

bool starts_with_upper_case(std::string_view word) {
  return !word.empty() && is_upper_case_initial(decode_utf8_char(word, 0).value);
}

std::string lowercase_word(std::string_view word) { return unicode_lowercase(word); }

// Fills in the text and the words with their offsets only. Protection, protected ranges and known
// names are added by tokenize_for_punctuation.
SourceTokens scan_punctuation_words(std::string_view text) {
  SourceTokens tokens;
  tokens.text = text;
  // Dictated words with their gaps take five bytes or more each.
  tokens.words.reserve(text.size() / 5 + 1);
  PatternMatches words = word_matches(text);
  while (std::optional<ByteRange> w = next_match(words)) {
    tokens.words.push_back({text.substr(w->start, w->end - w->start), w->start, w->end});
  }
  return tokens;
}

bool has_punctuation_word(std::string_view text) {
  PatternMatches words = word_matches(text);
  return next_match(words).has_value();
}

// Walks both word sequences in step without building a second list. A text with fewer words fails
// inside the loop, one with more fails at the final check, and two texts without words are equal.
bool same_words_as_tokens(const SourceTokens& tokens, std::string_view text) {
  PatternMatches words = word_matches(text);
  for (const SourceWord& word : tokens.words) {
    const std::optional<ByteRange> match = next_match(words);
    if (!match || !same_word_ignoring_case(word.text, text.substr(match->start, match->end - match->start))) {
      return false;
    }
  }
  return !next_match(words).has_value();
}

// Returns copies of the gaps after words a up to but not including b, not the words themselves.
// The range is cut at the last word, and is empty when a is not below b.
std::vector<std::string> token_texts_in_range(const SourceTokens& tokens, std::size_t a, std::size_t b) {
  std::vector<std::string> gaps;
  for (std::size_t i = a; i < b && i < tokens.words.size(); ++i) gaps.emplace_back(gap_after_word(tokens, i));
  return gaps;
}

// An enabled term gives up to two patterns, heard before written. This list is also what the cache
// compares, so enabling, disabling or reordering terms leads to a new compilation.
std::vector<std::string> term_pattern_texts(std::span<const PunctuationTerm> terms) {
  std::vector<std::string> texts;
  for (const PunctuationTerm& term : terms) {
    if (!term.enabled) continue;
    if (!term.heard.empty()) texts.push_back(term.heard);
    if (!term.written.empty()) texts.push_back(term.written);
  }
  return texts;
}

std::size_t term_pattern_count(const CompiledTermPatterns& set) { return set.codes.size(); }

// Unlike the protection step, this applies no word boundary test. Matches come grouped by pattern
// rather than in text order, and those of different patterns may overlap.
std::vector<ByteRange> find_term_matches(const CompiledTermPatterns& set, std::string_view text) {
  std::vector<ByteRange> matches;
  for (pcre2_code* code : set.codes)
    for_each_term_match(code, text, [&](ByteRange match) { matches.push_back(match); });
  return matches;
}

// Created on the first call, which the language makes thread-safe, and shared by the whole
// process.
PoisonableMutex<TermPatternCache>& term_pattern_cache() {
  static PoisonableMutex<TermPatternCache> cache;
  return cache;
}

// Holds the cache lock while compiling, so a second caller with the same terms waits and then
// finds the finished set.
std::expected<TermPatternSet, PunctuationErrorKind> compile_term_patterns(std::span<const PunctuationTerm> terms,
                                                                          const StopRequested& stop) {
  std::vector<std::string> texts = term_pattern_texts(terms);
  // The cache is replaced as a whole, so whatever a broken holder left is still a usable entry.
  LockGuard<TermPatternCache> cache = lock_ignoring_poison(term_pattern_cache());
  // Asked after the lock is taken, because waiting for another caller's compilation may have used
  // up the time.
  if (stop()) return std::unexpected(PunctuationErrorKind::Cancelled);
  // The set must be tested as well as the texts: with no terms the list is empty and equals that
  // of a fresh cache, whose null set would otherwise be returned and dereferenced by the
  // tokenizer.
  if (cache->set && cache->texts == texts) return cache->set;
  auto set = std::make_shared<CompiledTermPatterns>();
  // With the room reserved, push_back need not allocate, so no compiled code can be lost before
  // the set owns it.
  set->codes.reserve(texts.size());
  for (const std::string& text : texts) {
    if (stop()) return std::unexpected(PunctuationErrorKind::Cancelled);
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    // PCRE2 refuses UCP beside LITERAL; with UTF, caseless literals already fold by Unicode.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     PCRE2_LITERAL | PCRE2_CASELESS | PCRE2_UTF, &error, &error_offset, nullptr);
    // One term that does not compile fails the whole set. The codes compiled so far are freed with
    // it, and the cache keeps its earlier entry.
    if (code == nullptr) return std::unexpected(PunctuationErrorKind::Config);
    set->codes.push_back(code);
  }
  // The cache changes only here, once every pattern has compiled, so its texts and set belong
  // together.
  cache->texts = std::move(texts);
  cache->set = set;
  return TermPatternSet(std::move(set));
}

// The flag is captured by reference and read during the call only.
std::expected<TermPatternSet, PunctuationErrorKind> compile_term_patterns(std::span<const PunctuationTerm> terms,
                                                                          const std::atomic<bool>& stop) {
  return compile_term_patterns(terms, StopRequested([&stop] { return stop.load(std::memory_order_acquire); }));
}

// Sorts the ranges and joins those that overlap; ranges that merely touch stay apart. {0, 5}, {3,
// 8} and {8, 10} become {0, 8} and {8, 10}. The result is ordered and free of overlaps, which the
// marking walk in tokenize_for_punctuation depends on.
std::expected<std::vector<ByteRange>, PunctuationErrorKind> merge_protected_ranges(std::string_view text,
                                                                                   std::vector<ByteRange> ranges) {
  std::ranges::sort(ranges,
                    [](ByteRange a, ByteRange b) { return std::pair(a.start, a.end) < std::pair(b.start, b.end); });
  std::vector<ByteRange> merged;
  for (ByteRange range : ranges) {
    // A single range that is empty, runs past the text or cuts a character in two fails the whole
    // merge.
    if (range.start >= range.end || range.end > text.size() || !is_char_boundary(text, range.start) ||
        !is_char_boundary(text, range.end)) {
      return std::unexpected(PunctuationErrorKind::Output);
    }
    if (!merged.empty() && range.start < merged.back().end) {
      // The larger end is kept because the later range may lie wholly inside the earlier one.
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

std::expected<SourceTokens, PunctuationErrorKind> tokenize_for_punctuation(std::string_view text,
                                                                           std::span<const PunctuationTerm> terms,
                                                                           const StopRequested& stop) {
  if (stop()) return std::unexpected(PunctuationErrorKind::Cancelled);
  SourceTokens tokens = scan_punctuation_words(text);

  std::vector<ByteRange> ranges;
  for (QuotedSpan span : find_quoted_spans(text)) ranges.push_back({span.start, span.end});

  auto scan = scan_source_tokens(text, stop);
  if (!scan) return std::unexpected(PunctuationErrorKind::Cancelled);
  bool cancelled = false;
  protect_spoken_addresses(text, *scan, stop, ranges, cancelled);
  if (cancelled) return std::unexpected(PunctuationErrorKind::Cancelled);

  protect_inline_code(text, ranges);
  for (const ScanToken& piece : *scan) {
    protect_code_like_piece(text, text.substr(piece.piece_start, piece.piece_end - piece.piece_start), ranges);
  }

  // Only neighbours are compared, and merging builds longer groups: "12 34 56" gives {0, 5} and
  // {3, 8}, which become {0, 8}. Writing i + 1 on the left keeps the unsigned size from wrapping
  // when there are no words.
  for (std::size_t i = 0; i + 1 < tokens.words.size(); ++i) {
    const SourceWord& a = tokens.words[i];
    const SourceWord& b = tokens.words[i + 1];
    if (is_all_digits(a.text) && is_all_digits(b.text) &&
        every_code_point(text.substr(a.end, b.start - a.end), is_number_group_separator)) {
      ranges.push_back({a.start, b.end});
    }
  }

  auto set = compile_term_patterns(terms, stop);
  if (!set) return std::unexpected(set.error());
  protect_term_matches(text, tokens.words, **set, ranges);

  auto merged = merge_protected_ranges(text, std::move(ranges));
  if (!merged) return std::unexpected(merged.error());
  tokens.protected_ranges = std::move(*merged);

  // Both lists are in text order, so one walk marks every word a range overlaps.
  std::size_t r = 0;
  // Only ranges that end at or before the word's start are passed over, so a range covering
  // several words stays current for each of them.
  for (SourceWord& word : tokens.words) {
    while (r < tokens.protected_ranges.size() && tokens.protected_ranges[r].end <= word.start) ++r;
    word.is_protected = r < tokens.protected_ranges.size() && tokens.protected_ranges[r].start < word.end;
  }

  // Words joined without a space or a dash ("don't" aside, which is one word) are one token to
  // the reader: punctuation never splits them.
  for (std::size_t i = 0; i + 1 < tokens.words.size(); ++i) {
    std::string_view gap = gap_after_word(tokens, i);
    if (!contains_unicode_white_space(gap) && !has_dash_break(gap)) {
      // Only the words' flags change here; protected_ranges gains no entry for the pair.
      tokens.words[i].is_protected = true;
      tokens.words[i + 1].is_protected = true;
    }
  }

  // Collects words capitalised where no sentence start explains it, so the first word is left out.
  // In "We met Rose. Rose left" the first "Rose" adds "rose"; the second follows a period and adds
  // nothing, yet sentence casing finds the name and will not lower-case it.
  for (std::size_t i = 1; i < tokens.words.size(); ++i) {
    if (!starts_with_upper_case(tokens.words[i].text)) continue;
    if (contains_any(gap_after_word(tokens, i - 1), {".", "?", "!", ":", "\"", "\xE2\x80\x9C"})) continue;
    tokens.known_names.insert(lowercase_word(tokens.words[i].text));
  }

  // The passes above do not ask about stopping, so a stop that came during them is answered here
  // instead of returning a result.
  if (stop()) return std::unexpected(PunctuationErrorKind::Cancelled);
  return tokens;
}

std::expected<SourceTokens, PunctuationErrorKind> tokenize_for_punctuation(std::string_view text,
                                                                           std::span<const PunctuationTerm> terms,
                                                                           const std::atomic<bool>& stop) {
  return tokenize_for_punctuation(text, terms, StopRequested([&stop] { return stop.load(std::memory_order_acquire); }));
}

}  // namespace murmlet
