/*
 * Decides whether a laid-out answer still says what its source said, and names the first rule it
 * breaks as a short reason code. validate_layout_output runs the stages in order: checks on the
 * answer's characters and lines, a comparison of symbols, then a split of both texts into words.
 * read_layout_text adds the gaps and list markers around those words, and LayoutAlignment works
 * out which source words may be dropped. Two passes over that shared alignment check first the
 * words, then the sentence ends and commas; the case check comes last. Words carry byte offsets,
 * and gaps and markers are views into the caller's text, which must outlive them.
 */
#include "layout/layout_validation.h"

#include <array>
#include <cstdint>
#include <limits>

#include "base/text_unicode.h"
#include "base/text_utf8.h"

namespace murmlet::layout {
namespace {

constexpr char32_t kEmDash = 0x2014;
constexpr char32_t kEnDash = 0x2013;
// The one-character ellipsis; check_characters gives it the same reason code as two periods in a
// row.
constexpr char32_t kHorizontalEllipsis = 0x2026;
constexpr char32_t kLayoutRightSingleQuote = 0x2019;

// Defines what a word is made of, here, in layout_symbols and in the hyphen test. A change here
// shifts word boundaries for source and answer alike.
bool is_layout_alphanumeric(char32_t c) { return is_unicode_alphabetic(c) || is_unicode_numeric(c); }

bool is_word_apostrophe(char32_t c) { return c == U'\'' || c == kLayoutRightSingleQuote; }

// The ASCII test comes first as the common case. U+00AA is the first character beyond ASCII with
// the Lowercase property, so lower values need no lookup.
bool is_lowercase_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0xAA && is_unicode_lowercase(c)); }

// Compares single bytes, so the set must be ASCII. This works on UTF-8 because no byte of a
// multi-byte sequence is in the ASCII range.
bool contains_any_byte_of(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

bool contains_line_feed(std::string_view text) { return contains_text(text, "\n"); }

bool has_question_or_exclamation(std::string_view text) { return contains_any_byte_of(text, "!?"); }

// Punctuation marks that a layout may add, drop or move freely.
bool is_layout_punctuation(char32_t c) {
  // The four ranges hold all 32 ASCII marks, signs such as $, + and % among them. These count as
  // punctuation, so layout_symbols leaves them out.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (c) {
    case 0xA1:
    case 0xAB:
    case 0xBB:
    case 0xBF:
    case 0x2013:
    case 0x2014:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
    case 0x2026:
    case 0x2039:
    case 0x203A:
    case 0x3001:
    case 0x3002:
    case 0xFF01:
    case 0xFF08:
    case 0xFF09:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F: return true;
    default: return c >= 0x300A && c <= 0x3011;
  }
}

// Gives at least one line, even for empty text, and a trailing line feed adds an empty last line:
// "a\n" gives "a" and "".
std::vector<std::string_view> split_answer_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
}

// Offset 0 needs its own case: offset - 1 would wrap to the largest value and make rfind search
// the whole text. In "ab\ncd" offset 4 finds the feed at 2 and returns 3.
std::size_t line_start_before(std::string_view text, std::size_t offset) {
  const std::size_t feed = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  return feed == std::string_view::npos ? 0 : feed + 1;
}

// The trimmed text between the line start and `word_start`, when it is ASCII digits and ".".
std::optional<std::string_view> numbered_marker_before(std::string_view text, std::size_t word_start) {
  // For "12. Spare" and the word at offset 4, the text before it trims to "12.", which is
  // returned. For a later word on that line the text before it also holds "Spare", so the digit
  // test fails and it has no marker.
  const std::size_t line_start = line_start_before(text, word_start);
  std::string_view before = trim_unicode_white_space(text.substr(line_start, word_start - line_start));
  if (before.size() < 2 || before.back() != '.') return std::nullopt;
  if (!all_ascii_digits(before.substr(0, before.size() - 1))) return std::nullopt;
  return before;
}

// The number a marker such as "12." stands for; none beyond nine digits, which no spoken
// numbering reaches.
std::optional<std::uint32_t> marker_value(std::string_view marker) {
  // The marker must end in its period, as numbered_marker_before returns it. Nine digits give at
  // most 999,999,999, which fits 32 bits, so the loop cannot overflow. "12." runs 0, 1, 12.
  std::string_view digits = marker.substr(0, marker.size() - 1);
  if (digits.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value;
}

// Whether a line, leading white space removed, is a list item: "- ", or a non-empty run of
// ASCII digits before its first ". " (the whole line when there is none).
bool is_list_item_text(std::string_view line) {
  // "12. Spare keys" has its first ". " at 2, and "12" is all digits, so it is an item. A line
  // that is just "2024" counts too, while "12." with nothing after it does not.
  if (line.starts_with("- ")) return true;
  const std::size_t period = line.find(". ");
  return all_ascii_digits(period == std::string_view::npos ? line : line.substr(0, period));
}

// The position gives the value: index + 1 here, and (index + 2) * 10 in the tens below. The order
// must not change, and the first nine entries must stay one to nine, because numbering_cue_at
// takes them as units.
constexpr std::array<std::string_view, 19> kCardinalOnes = {
    "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",    "ten",
    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> kCardinalTens = {"twenty", "thirty",  "forty",  "fifty",
                                                           "sixty",  "seventy", "eighty", "ninety"};

std::optional<std::uint32_t> index_in(std::span<const std::string_view> list, std::string_view word) {
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (list[k] == word) return static_cast<std::uint32_t>(k);
  }
  return std::nullopt;
}

// A spoken numbering cue "number" + cardinal at source word i: its value and length in words.
struct NumberingCue {
  std::uint32_t value = 0;
  std::size_t length = 0;
};

// "number twenty one" finds twenty at index 0, so 20, then one at index 0, so 21 with length 3.
// "twenty-one" reads the same, since a hyphen splits words. "number twenty ten" stays 20 with
// length 2, because only one to nine may follow a ten. Values thus run from 1 to 99.
std::optional<NumberingCue> numbering_cue_at(const std::vector<LayoutWord>& words, std::size_t i) {
  if (i + 1 >= words.size() || words[i].text != "number") return std::nullopt;
  const std::string_view first = words[i + 1].text;
  if (auto one = index_in(kCardinalOnes, first)) return NumberingCue{.value = *one + 1, .length = 2};
  auto tens = index_in(kCardinalTens, first);
  if (!tens) return std::nullopt;
  const std::uint32_t value = (*tens + 2) * 10;
  if (i + 2 < words.size()) {
    if (auto unit = index_in(std::span(kCardinalOnes).first(9), words[i + 2].text)) {
      return NumberingCue{.value = value + *unit + 1, .length = 3};
    }
  }
  return NumberingCue{.value = value, .length = 2};
}

// A text read once for the alignments: its words, the numbered marker before each word, and the
// gaps after and before each word.
struct LayoutText {
  // The other views in this struct point into this text. The vectors below run in parallel, one
  // entry per word.
  std::string_view text;
  std::vector<LayoutWord> words;
  std::vector<std::optional<std::string_view>> markers;
  std::vector<std::string_view> gap_after;
  std::vector<std::string_view> gap_before;  // empty for the first word
  bool ends_in_list_or_heading = false;
};

// The words must come from layout_words on this same text, since their offsets are used to cut the
// gaps.
LayoutText read_layout_text(std::string_view text, std::vector<LayoutWord> words) {
  LayoutText read{.text = text, .words = std::move(words)};
  const std::size_t count = read.words.size();
  read.markers.reserve(count);
  for (const LayoutWord& word : read.words) read.markers.push_back(numbered_marker_before(text, word.start));
  read.gap_after.resize(count);
  read.gap_before.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t from = read.words[j].end;
    // The last word's gap runs to the end of the text, so closing punctuation is seen there.
    if (j + 1 == count) {
      read.gap_after[j] = text.substr(from);
      continue;
    }
    const std::size_t to = read.words[j + 1].start;
    std::string_view gap = text.substr(from, to - from);
    if (read.markers[j + 1]) {
      // The marker of the next line is not part of the gap.
      const std::size_t feed = gap.rfind('\n');
      // For "keys.\n2. Clean" the gap after "keys" is ".\n" and the gap before "clean" is ".".
      // Leaving the marker out matters because its own period and space would read as a sentence
      // end. The feed stays in the first view so that the line break can stand in for a lost
      // period. No feed is found when the number was itself read as a word, as in "12.foo"; then
      // the whole gap is used.
      read.gap_after[j] = feed == std::string_view::npos ? gap : gap.substr(0, feed + 1);
      read.gap_before[j + 1] = feed == std::string_view::npos ? gap : gap.substr(0, feed);
    } else {
      read.gap_after[j] = gap;
      read.gap_before[j + 1] = gap;
    }
  }
  read.ends_in_list_or_heading = ends_in_list_or_heading_line(text);
  return read;
}

// What the two alignments share: the removable runs of the source against the answer's words.
struct LayoutAlignment {
  // References, not copies: both texts must outlive the alignment.
  const LayoutText& source;
  const LayoutText& answer;
  std::vector<std::size_t> fixed_run;                  // fillers and layout cues, 0 for none
  std::vector<std::optional<NumberingCue>> numbering;  // cues that are part of a numbering
  std::vector<std::optional<std::uint32_t>> answer_marker_value;

  LayoutAlignment(const LayoutText& source_text, const LayoutText& answer_text)
      : source(source_text), answer(answer_text) {
    const auto& words = source.words;
    const std::size_t n = words.size();
    fixed_run.assign(n, 0);
    numbering.resize(n);
    std::vector<std::optional<NumberingCue>> cues(n);
    constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();
    // The first and last source position of a cue of each value, for "another cue before it has
    // N - 1, or one after it has N + 1".
    std::array<std::uint32_t, 101> first_cue{};
    // Values reach 99 and value + 1 is looked up, so index 100 must exist.
    std::array<std::uint32_t, 101> last_cue{};
    first_cue.fill(kNoIndex);
    last_cue.fill(kNoIndex);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view word = words[i].text;
      const std::string_view next = i + 1 < n ? std::string_view(words[i + 1].text) : std::string_view();
      // The comparison with lowercase literals works because layout_words lowercases each word.
      if (word == "um" || word == "uh") {
        fixed_run[i] = 1;
      } else if ((word == "new" && (next == "line" || next == "paragraph")) || (word == "next" && next == "bullet") ||
                 (word == "bullet" && next == "point")) {
        fixed_run[i] = 2;
      }
      // Cues are only collected here. Whether one belongs to a numbering can depend on a later
      // cue, so that is decided in a second loop.
      cues[i] = numbering_cue_at(words, i);
      if (cues[i]) {
        const std::uint32_t value = cues[i]->value;
        if (first_cue[value] == kNoIndex) first_cue[value] = static_cast<std::uint32_t>(i);
        last_cue[value] = static_cast<std::uint32_t>(i);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!cues[i]) continue;
      const std::uint32_t value = cues[i]->value;
      const bool first_word = i == 0;
      // The first position of N - 1 and the last of N + 1 are enough to tell whether such a cue
      // stands before or after this one, without another scan. In "bring number one keys number
      // two towels", one counts because two follows, and two because one precedes. In "she is
      // number one here" no condition holds, so those words must stay in the answer.
      const bool after_previous = value >= 2 && first_cue[value - 1] != kNoIndex && first_cue[value - 1] < i;
      const bool before_next = value + 1 <= 100 && last_cue[value + 1] != kNoIndex && last_cue[value + 1] > i;
      bool after_break = false;
      if (i > 0) {
        std::string_view between = source.text.substr(words[i - 1].end, words[i].start - words[i - 1].end);
        // A comma is not in this set: it does not open a numbering on its own.
        after_break = contains_any_byte_of(between, ":;.!?\n");
      }
      if (first_word || after_previous || before_next || after_break) numbering[i] = cues[i];
    }
    answer_marker_value.reserve(answer.words.size());
    for (const auto& marker : answer.markers) {
      answer_marker_value.push_back(marker ? marker_value(*marker) : std::nullopt);
    }
  }

  std::size_t source_count() const { return source.words.size(); }
  std::size_t answer_count() const { return answer.words.size(); }

  // The length of the removable run at source word i while answer word u is next, 0 for none.
  std::size_t removable_run_length(std::size_t i, std::size_t u) const {
    if (i >= source_count()) return 0;
    // Fillers and layout cues may be dropped anywhere, also after the last answer word; a
    // numbering cue needs an answer word whose marker takes its place.
    if (fixed_run[i] > 0) return fixed_run[i];
    const auto& cue = numbering[i];
    if (!cue || u >= answer_count()) return 0;
    // An empty optional compares unequal to a number, so an answer word without a marker does not
    // let the cue go. "number two clean" may lose its first two words before "2. Clean", but not
    // before "3. Clean".
    return answer_marker_value[u] == cue->value ? cue->length : 0;
  }

  // The same word, and the source's numbered marker (if any) repeated before the answer's.
  bool matches(std::size_t i, std::size_t u) const {
    if (source.words[i].text != answer.words[u].text) return false;
    // A marker already in the source must come back with the same characters. The reverse is open:
    // the answer may number a line that had no number, as the steps layout does.
    return !source.markers[i] || answer.markers[u] == source.markers[i];
  }
};

std::size_t count_commas(std::string_view text) {
  std::size_t commas = 0;
  for (char c : text) commas += c == ',' ? 1 : 0;
  return commas;
}

// Tracks every way to pair the texts, because a cue such as "new line" may be dropped or kept as
// real words. reach[i] means that the first i source words are used up once u answer words are
// matched. For source "um new line hi" and answer "Hi", row 0 reaches 1, then 3, and the match
// leads to 4, the end. Two rows suffice, since a match only leads to the next one.
std::optional<LayoutReason> align_words(const LayoutAlignment& alignment, const LocalJobControl& job) {
  const std::size_t n = alignment.source_count();
  const std::size_t m = alignment.answer_count();
  std::vector<char> reach(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  reach[0] = 1;
  for (std::size_t u = 0; u <= m; ++u) {
    if (auto interrupted = layout_interrupt_code(job)) return interrupted;
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t i = 0; i <= n; ++i) {
      if (!reach[i]) continue;
      // Writing into the current row is right here: a run moves forward, so the loop still visits
      // its target and can chain several cues.
      if (const std::size_t run = alignment.removable_run_length(i, u); run > 0 && i + run <= n) reach[i + run] = 1;
      if (u < m && i < n && alignment.matches(i, u)) next[i + 1] = 1;
    }
    // The last row is not swapped. It exists to skip cues after the final answer word, and its
    // result is read from reach below.
    if (u < m) std::swap(reach, next);
  }
  if (!reach[n]) return "words_changed";
  return std::nullopt;
}

// Whether skipping the source words [i, i + run) before answer word u keeps every sentence end.
bool skip_keeps_sentence_ends(const LayoutAlignment& alignment, std::size_t i, std::size_t run, std::size_t u) {
  // Before the first answer word there is no gap that could hold a sentence end, so nothing can be
  // lost.
  if (u == 0) return true;
  const std::size_t n = alignment.source_count();
  const std::size_t m = alignment.answer_count();
  const std::string_view before = alignment.answer.gap_after[u - 1];
  const bool before_ends = gap_ends_sentence(before, u == m);
  for (std::size_t j = i; j < i + run; ++j) {
    const std::string_view skipped = alignment.source.gap_after[j];
    // When "keys um. Then" becomes "keys. Then", the period after the skipped "um" is found again
    // after "keys". If the answer gap has no sentence end, a line feed in it will do.
    if (!gap_ends_sentence(skipped, j + 1 == n) || before_ends) continue;
    if (u < m) {
      if (!contains_line_feed(before)) return false;
    } else if (has_question_or_exclamation(skipped) || !alignment.answer.ends_in_list_or_heading) {
      return false;
    }
  }
  return true;
}

// Walks the same grid as align_words, but keeps for each position the fewest commas lost on the
// way there. It runs after align_words has succeeded, so finding no path here means that a
// sentence end was lost and not that words differ.
std::optional<LayoutReason> check_sentence_boundaries(const LayoutAlignment& alignment, const LocalJobControl& job) {
  constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();
  const std::size_t n = alignment.source_count();
  const std::size_t m = alignment.answer_count();
  std::vector<std::size_t> reach(n + 1, kUnreached);
  std::vector<std::size_t> next(n + 1, kUnreached);
  reach[0] = 0;
  for (std::size_t u = 0; u <= m; ++u) {
    if (auto interrupted = layout_interrupt_code(job)) return interrupted;
    std::fill(next.begin(), next.end(), kUnreached);
    for (std::size_t i = 0; i <= n; ++i) {
      const std::size_t cost = reach[i];
      if (cost == kUnreached) continue;
      if (const std::size_t run = alignment.removable_run_length(i, u);
          run > 0 && i + run <= n && skip_keeps_sentence_ends(alignment, i, run, u)) {
        reach[i + run] = std::min(reach[i + run], cost);
      }
      if (u >= m || i >= n || !alignment.matches(i, u)) continue;
      const std::string_view a = alignment.source.gap_after[i];
      const std::string_view b = alignment.answer.gap_after[u];
      const bool a_ends = gap_ends_sentence(a, i + 1 == n);
      const bool b_ends = gap_ends_sentence(b, u + 1 == m);
      // Counts losses only: the test avoids unsigned wrap-around, and commas added in one gap do
      // not make up for those lost in another.
      const std::size_t lost = count_commas(a) > count_commas(b) ? count_commas(a) - count_commas(b) : 0;
      std::size_t step = 0;
      if (u + 1 == m) {
        const bool list_end = alignment.answer.ends_in_list_or_heading;
        // At the last answer word a question or exclamation mark needs some sentence end in the
        // answer, list or not, while a plain period may be missing after a list item or heading.
        if (has_question_or_exclamation(a) ? !b_ends : (a_ends && !b_ends && !list_end)) continue;
        step = list_end ? 0 : lost;
      } else {
        const bool b_breaks = contains_line_feed(b);
        // Between words a line break can replace a sentence end, and commas lost at that break
        // cost nothing, as when "keys, towels" becomes two bullets.
        if (a_ends && !b_ends && !b_breaks) continue;
        step = b_breaks ? 0 : lost;
      }
      next[i + 1] = std::min(next[i + 1], cost + step);
    }
    if (u < m) std::swap(reach, next);
  }
  if (reach[n] == kUnreached) return "sentence_boundaries";
  // Integer division sets the limit: with five commas two may go, with one comma none. Losses at
  // line breaks, at a closing list item or heading and inside skipped cues are not in the sum.
  if (reach[n] > count_commas(alignment.source.text) / 2) return "comma_loss";
  return std::nullopt;
}

std::optional<LayoutReason> check_sentence_case(const LayoutText& answer) {
  // Starts at the second word, so the first word's case is not checked. The letter is decoded from
  // the answer itself, because the stored word is already lowercase. A period needs white space in
  // the gap, so the parts of "example.com" may stay lowercase.
  for (std::size_t j = 1; j < answer.words.size(); ++j) {
    const std::string_view gap = answer.gap_before[j];
    const bool sentence_end =
        has_question_or_exclamation(gap) || (contains_text(gap, ".") && contains_unicode_white_space(gap));
    if (sentence_end && is_lowercase_letter(decode_utf8_char(answer.text, answer.words[j].start).value)) {
      return "sentence_case";
    }
  }
  return std::nullopt;
}

std::optional<LayoutReason> check_markdown_and_lines(std::string_view answer) {
  // These marks are refused anywhere in the answer, whereas ">" counts only as the first visible
  // character of a line.
  if (contains_any_byte_of(answer, "#*`") || contains_text(answer, "__")) return "markdown";
  const std::vector<std::string_view> lines = split_answer_lines(answer);
  for (std::string_view line : lines) {
    if (trim_unicode_white_space_start(line).starts_with('>')) return "markdown";
  }
  if (contains_text(answer, "\u2014") || contains_text(answer, "\u2013")) return "dash";
  for (std::string_view line : lines) {
    const std::string_view trimmed = trim_unicode_white_space(line);
    // Trimming has removed the space of an empty "- ", so a bare "-" is what remains of it. "2."
    // alone on a line is the numbered counterpart.
    if (trimmed == "-") return "empty_list_item";
    if (trimmed.size() >= 2 && trimmed.back() == '.' && all_ascii_digits(trimmed.substr(0, trimmed.size() - 1))) {
      return "empty_list_item";
    }
  }
  return std::nullopt;
}

// One pass for runs of line feeds, ellipses and dashes that are neither bullets nor hyphens.
std::optional<LayoutReason> check_characters(std::string_view answer) {
  std::size_t feeds_in_row = 0;
  bool last_visible_was_period = false;
  bool line_has_content = false;
  char32_t previous = 0;
  for (std::size_t at = 0; at < answer.size();) {
    const Utf8Char current = decode_utf8_char(answer, at);
    const std::size_t after = at + current.length;
    const char32_t c = current.value;
    if (c == U'\n') {
      // Three feeds in a row pass and the fourth is refused. Spaces between feeds do not reset the
      // count; only a visible character does.
      if (++feeds_in_row > 3) return "newlines";
      line_has_content = false;
    } else if (!is_unicode_white_space(c)) {
      feeds_in_row = 0;
      // White space leaves the period flag set, so ". ." is caught as well as "..".
      if (c == kHorizontalEllipsis || (c == U'.' && last_visible_was_period)) return "ellipsis";
      if (c == U'-') {
        // A bullet is the first visible character of its line with a space after it; a hyphen has
        // a letter or digit on both sides, as in "well-known". Anything else, such as "a - b", is
        // refused. The line flag is set only after this test, so the dash does not count itself as
        // content.
        const bool bullet = !line_has_content && after < answer.size() && answer[after] == ' ';
        const bool hyphen = is_layout_alphanumeric(previous) && after < answer.size() &&
                            is_layout_alphanumeric(decode_utf8_char(answer, after).value);
        if (!bullet && !hyphen) return "dash";
      }
      last_visible_was_period = c == U'.';
      line_has_content = true;
    }
    // Includes white space, unlike the period flag, so a hyphen must touch the word before it.
    previous = c;
    at = after;
  }
  return std::nullopt;
}

}  // namespace

// Splits text into lowercase words with their byte offsets in the original, leaving out
// numbered-list markers so that adding or dropping numbers does not change the word sequence.
std::expected<std::vector<LayoutWord>, LayoutReason> layout_words(std::string_view text) {
  std::vector<LayoutWord> words;
  bool at_line_start = true;  // only white space since the last line feed
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Char current = decode_utf8_char(text, at);
    if (!is_layout_alphanumeric(current.value)) {
      if (current.value == U'\n') {
        at_line_start = true;
      } else if (!is_unicode_white_space(current.value)) {
        // After a visible mark the line start is over, so in "- 1. keys" the 1 is a word and not a
        // marker.
        at_line_start = false;
      }
      at += current.length;
      continue;
    }
    const std::size_t start = at;
    bool ascii_digits_only = true;
    while (at < text.size()) {
      const Utf8Char c = decode_utf8_char(text, at);
      if (is_layout_alphanumeric(c.value)) {
        ascii_digits_only = ascii_digits_only && c.value >= U'0' && c.value <= U'9';
        at += c.length;
        continue;
      }
      const std::size_t next = at + c.length;
      // An apostrophe belongs to the word only when a letter or digit follows: "don't" is one
      // word, while the one in "dogs' " stays in the gap.
      if (is_word_apostrophe(c.value) && next < text.size() &&
          is_layout_alphanumeric(decode_utf8_char(text, next).value)) {
        ascii_digits_only = false;
        at = next;
        continue;
      }
      break;
    }
    // The period must be followed by a space, so "3.5" at a line start gives the words 3 and 5.
    const bool marker = at_line_start && ascii_digits_only && text.substr(at).starts_with(". ");
    at_line_start = false;
    if (marker) continue;
    // Tested before the word is added, so a text with exactly the limit still passes; markers do
    // not count towards it.
    if (words.size() == kLayoutWordLimit) return std::unexpected(LayoutReason("input_limit"));
    words.push_back(LayoutWord{.text = unicode_lowercase(text.substr(start, at - start)), .start = start, .end = at});
  }
  return words;
}

// Keeps what is neither word character, white space nor layout punctuation, in order and without
// positions. "5 € at 3 °" gives "€°", so a symbol may move between lines but not vanish, appear or
// change its order.
std::string layout_symbols(std::string_view text) {
  std::string symbols;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8_char(text, at);
    if (!is_layout_alphanumeric(c.value) && !is_unicode_white_space(c.value) && !is_layout_punctuation(c.value)) {
      symbols.append(text.substr(at, c.length));
    }
    at += c.length;
  }
  return symbols;
}

// The match is on the exact message text: rewording one of these messages where it is produced
// would turn its code into model_error.
LayoutReason layout_reason_of_message(std::string_view message) {
  if (message == "Local cleanup stopped.") return "cleanup_stopped";
  if (message == "Local generation cancelled.") return "cancelled";
  if (message == "Local cleanup reached its deadline.") return "timeout";
  return "model_error";
}

std::optional<LayoutReason> layout_interrupt_code(const LocalJobControl& job) {
  if (auto checked = check_local_job_interrupt(job); !checked) return layout_reason_of_message(checked.error().message);
  return std::nullopt;
}

// Inside the text a period needs white space in the gap, so the one in "3.5" ends nothing. After
// the last word a period is enough by itself.
bool gap_ends_sentence(std::string_view gap, bool after_last_word) {
  if (has_question_or_exclamation(gap)) return true;
  return contains_text(gap, ".") && (after_last_word || contains_unicode_white_space(gap));
}

// Only the text after the last line feed is looked at. A closing colon marks a heading.
bool ends_in_list_or_heading_line(std::string_view text) {
  const std::size_t feed = text.rfind('\n');
  const std::string_view line = trim_unicode_white_space(feed == std::string_view::npos ? text : text.substr(feed + 1));
  return line.ends_with(':') || is_list_item_text(line);
}

std::optional<LayoutReason> validate_layout_output(std::string_view source, std::string_view answer,
                                                   const LocalJobControl& job) {
  // The size limits come first, so that no later step has to scan an oversized text.
  if (source.size() > kLayoutSourceLimitBytes || answer.size() > kLayoutAnswerLimitBytes) return "input_limit";
  if (is_unicode_blank(trim_unicode_white_space(answer))) return "empty_output";
  if (auto refused = check_markdown_and_lines(answer)) return refused;
  if (auto refused = check_characters(answer)) return refused;
  if (layout_symbols(source) != layout_symbols(answer)) return "symbols_changed";

  auto source_words = layout_words(source);
  if (!source_words) return source_words.error();
  auto answer_words = layout_words(answer);
  if (!answer_words) return answer_words.error();
  // An answer such as "!" is not blank but holds no words, so it gets the same code as an empty
  // one.
  if (answer_words->empty()) return "empty_output";

  // The word lists are moved from here on; only the two LayoutText values may be used afterwards.
  const LayoutText source_text = read_layout_text(source, std::move(*source_words));
  const LayoutText answer_text = read_layout_text(answer, std::move(*answer_words));
  const LayoutAlignment alignment(source_text, answer_text);
  // The order decides which code is reported: changed words come before lost sentence ends. Both
  // passes can also return an interruption code, so a result need not mean that the answer was
  // bad.
  if (auto refused = align_words(alignment, job)) return refused;
  if (auto refused = check_sentence_boundaries(alignment, job)) return refused;
  return check_sentence_case(answer_text);
}

}  // namespace murmlet::layout
