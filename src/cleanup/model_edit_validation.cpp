/*
 * Turns a model's answer into edits of the source, or refuses the whole answer with a message.
 * Both validators check size and revision, split the two texts into words, look for address-like
 * spans and then walk the words in order. validate_model_rewrite pairs words by index, while
 * validate_daily_clean first works out which source words may go and lets the alignment skip
 * those. The shared edit_matched_word builds the casing and punctuation edits. Edits are returned
 * in source offsets and are not applied here.
 */
#include "cleanup/model_edit_validation.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include "base/text_utf8.h"
#include "cleanup/targeted_rules.h"
#include "structured_clean/address_edits.h"

namespace murmlet::cleanup {

namespace {

// A longer span is dropped, not shortened. Local corrections reach at most 5 words (3 replaced and
// a 2-word cue), and so do restarted phrases (3 plus a gap of 2), so only a sentence correction
// can exceed this.
constexpr std::size_t kMaxRetiredSpanWords = 8;
constexpr std::size_t kMinPunctuationChanges = 3;
constexpr std::size_t kMaxRepairWords = 3;
constexpr std::size_t kMaxRestartedPhraseWords = 3;
constexpr std::size_t kMaxRestartGapWords = 2;

Result<void> ask_validation_interrupt(const InterruptCheck& interrupt) {
  if (!interrupt) return ok();
  return interrupt();
}

std::string_view whole_word(std::string_view text, const SourceWord& word) {
  return text.substr(word.start, word.end - word.start);
}
std::string_view leading_punctuation(std::string_view text, const SourceWord& word) {
  return text.substr(word.start, word.core_start - word.start);
}

// The white space before word k, or nothing for the first word.
std::string_view gap_before_word(std::string_view text, std::span<const SourceWord> words, std::size_t k) {
  return k == 0 ? std::string_view{} : gap_after_word(text, words, k - 1);
}

bool holds_sentence_end(std::string_view text) { return text.find_first_of(".?!") != std::string_view::npos; }

bool is_plain_word(const SourceWord& word) { return !word.is_protected && !word.literal; }

// A model answer may be longer than its source (added punctuation, a capital that takes more
// bytes), but not without bound.
bool exceeds_proposal_limit(std::string_view source, std::string_view candidate) {
  // The doubling would wrap for a source above (kMax - 512) / 2, so such a source gets no bound. A
  // 100-byte source allows a candidate of 712 bytes.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t limit = source.size() > (kMax - 512) / 2 ? kMax : 2 * source.size() + 512;
  return candidate.size() > limit;
}

Result<void> check_proposal_limits(std::string_view source, std::string_view revision, std::string_view candidate,
                                   const InterruptCheck& interrupt) {
  // The size is compared first, so an oversized answer is refused before anything is computed over
  // the source. The revision check then makes sure that the offsets in the edits belong to the
  // very text the caller meant.
  if (exceeds_proposal_limit(source, candidate)) return fail("Cleanup proposal exceeds its size limit.");
  const std::string actual = MURMLET_TRY(compute_source_revision(source, interrupt));
  if (actual != revision) return fail("Cleanup returned a stale source revision.");
  return ok();
}

// A quarter of the words, rounded down, with a floor that lets short texts be punctuated: 10 words
// allow 3 changes, 40 allow 10.
std::size_t punctuation_change_limit(std::size_t word_count) {
  return std::max(kMinPunctuationChanges, word_count / 4);
}

// The address-like span that holds the word's core, if any.
std::optional<PreservedSpan> span_holding(std::span<const PreservedSpan> spans, const SourceWord& word) {
  for (const PreservedSpan& span : spans) {
    // Only the core has to lie inside: a bracket before the address or a comma after it does not
    // take the word out of the span.
    if (span.start <= word.core_start && span.end >= word.core_end) return span;
  }
  return std::nullopt;
}

Result<std::vector<PreservedSpan>> scan_address_spans(std::string_view source, const InterruptCheck& interrupt) {
  Result<std::vector<PreservedSpan>> spans = find_preserved_address_spans(source, interrupt);
  // Asked before the result is returned, so an interrupt during the scan wins over whatever the
  // scan came back with.
  MURMLET_TRY_VOID(ask_validation_interrupt(interrupt));
  return spans;
}

// The origins and the running count of punctuation changes of one validation.
struct WordEditRules {
  std::string_view source;
  std::string_view candidate;
  std::string_view revision;
  std::span<const VocabularyRule> vocabulary_rules;
  const InterruptCheck& interrupt;
  std::string_view case_origin;
  std::string_view punctuation_origin;
  std::size_t punctuation_limit = 0;
  std::size_t punctuation_changes = 0;
};

Result<bool> has_protected_casing(const WordEditRules& rules, const SourceWord& word) {
  if (word.is_protected) return true;
  const std::string_view core = word_core(rules.source, word);
  for (const VocabularyRule& rule : rules.vocabulary_rules) {
    MURMLET_TRY_VOID(ask_validation_interrupt(rules.interrupt));
    // A vocabulary word keeps its casing in any spelling: with an enabled rule written "NATO",
    // neither "nato" to "Nato" nor "nato" to "NATO" gets through.
    if (rule.enabled && rule.written.size() == core.size() && equals_ignoring_ascii_case(core, rule.written)) {
      return true;
    }
  }
  return false;
}

// The casing and trailing-punctuation changes from an editable source word to the candidate word
// that matched it (equal lower-cased cores, identical leading punctuation).
Result<void> edit_matched_word(WordEditRules& rules, const SourceWord& s, const SourceWord& c,
                               std::vector<CleanupEdit>& edits) {
  const std::string_view source_core = word_core(rules.source, s);
  const std::string_view candidate_core = word_core(rules.candidate, c);
  if (source_core != candidate_core) {
    if (MURMLET_TRY(has_protected_casing(rules, s))) return fail("Cleanup changed protected casing.");
    const std::string lowered = lowercase_core(rules.source, s);
    // Two forms pass: all lower case, or that with a first capital. For "hello" the answer may be
    // "Hello", but not "HELLO" or "heLlo".
    if (candidate_core != lowered && candidate_core != capitalize_first(lowered)) {
      return fail("Cleanup changed protected casing.");
    }
    edits.push_back(
        new_cleanup_edit(rules.source, s.core_start, s.core_end, candidate_core, rules.case_origin, rules.revision));
  }
  const std::string_view source_trailing = word_trailing(rules.source, s);
  const std::string_view candidate_trailing = word_trailing(rules.candidate, c);
  if (source_trailing != candidate_trailing) {
    // Both sides must be bare, so punctuation the check does not accept can be neither taken away
    // nor brought in, and the mark after an abbreviation stays as it is.
    if (!is_bare_punctuation(source_trailing) || !is_bare_punctuation(candidate_trailing) ||
        is_abbreviation(source_core)) {
      return fail("Cleanup changed protected punctuation.");
    }
    // Counted per word, however many marks change, and casing is not counted. The change that
    // reaches the limit still passes; the next one refuses the whole answer.
    if (++rules.punctuation_changes > rules.punctuation_limit) {
      return fail("Cleanup selected excessive punctuation changes.");
    }
    edits.push_back(new_cleanup_edit(rules.source, s.core_end, s.end, candidate_trailing, rules.punctuation_origin,
                                     rules.revision));
  }
  return ok();
}

// A quote or bracket added in front of a word makes it a different word here; trailing marks are
// left to edit_matched_word.
bool cores_match(std::string_view source, const SourceWord& s, std::string_view candidate, const SourceWord& c) {
  return lowercase_core(source, s) == lowercase_core(candidate, c) &&
         leading_punctuation(source, s) == leading_punctuation(candidate, c);
}

// ---- Daily-clean alignment ----------------------------------------------------------------

struct DailyCleanInputs {
  std::string_view source;
  std::string_view candidate;
  std::string_view revision;
  std::span<const VocabularyRule> vocabulary_rules;
  const InterruptCheck& interrupt;
  std::span<const SourceWord> source_words;
  std::span<const SourceWord> candidate_words;
  std::span<const PreservedSpan> address_spans;
  // Spans to be retired whole or not at all.
  std::span<const WordSpan> corrections;
  // One mark per source word, like repeated: true where the candidate may leave the word out.
  const std::vector<bool>& droppable;
  // Words in the first copy of a restarted phrase or in the gap after it; overlapping phrases can
  // mark part of the second copy too.
  const std::vector<bool>& repeated;
};

// plain keeps a source word that matches; repetition retires a match that is both repeated and
// droppable. For the source "we went, um, we went home" and the answer "we went home", plain pairs
// the answer with the first "we went" and fails at the second "we", while repetition retires the
// first three words and matches the rest.
enum class AlignmentMode { plain, repetition };

Result<std::vector<CleanupEdit>> align_daily_clean_candidate(const DailyCleanInputs& in, AlignmentMode mode) {
  const std::size_t n = in.source_words.size();
  const std::size_t m = in.candidate_words.size();
  WordEditRules rules{.source = in.source,
                      .candidate = in.candidate,
                      .revision = in.revision,
                      .vocabulary_rules = in.vocabulary_rules,
                      .interrupt = in.interrupt,
                      .case_origin = kDailyCaseOrigin,
                      .punctuation_origin = kDailyPunctuationOrigin,
                      .punctuation_limit = punctuation_change_limit(n)};
  std::vector<CleanupEdit> edits;
  std::vector<bool> retired(n, false);
  std::vector<bool> in_address(n, false);
  // The next candidate word to be matched. It moves on with each kept source word and stands still
  // for a retired one, so at the end it has to equal m.
  std::size_t p = 0;

  for (std::size_t i = 0; i < n; ++i) {
    MURMLET_TRY_VOID(ask_validation_interrupt(in.interrupt));
    const SourceWord& s = in.source_words[i];
    in_address[i] = span_holding(in.address_spans, s).has_value();
    if (in_address[i]) {
      if (p >= m) return fail("Cleanup drops a preserved address-like span.");
      if (whole_word(in.source, s) != whole_word(in.candidate, in.candidate_words[p])) {
        return fail("Cleanup changed a preserved address-like span.");
      }
      if (i > 0 && in_address[i - 1] &&
          gap_before_word(in.source, in.source_words, i) != gap_before_word(in.candidate, in.candidate_words, p)) {
        return fail("Cleanup changed a preserved address-like span.");
      }
      ++p;
      continue;
    }
    if (is_editable_word(in.source, s)) {
      const bool matches = p < m && cores_match(in.source, s, in.candidate, in.candidate_words[p]);
      // Both marks are needed. With the local finder, "we went, um, we went home" has words 0 to 3
      // repeated, through the overlapping spans [0, 3) and [1, 4), but only 0 to 2 droppable, so
      // the second "we" is kept.
      if (matches && mode == AlignmentMode::repetition && in.droppable[i] && in.repeated[i]) {
        retired[i] = true;
      } else if (matches) {
        MURMLET_TRY_VOID(edit_matched_word(rules, s, in.candidate_words[p], edits));
        ++p;
      } else if (in.droppable[i]) {
        retired[i] = true;
      } else {
        return fail("Cleanup changed a source word.");
      }
      continue;
    }
    // Words that are not editable must come back byte for byte, punctuation included; being
    // droppable does not help them.
    if (p >= m || whole_word(in.source, s) != whole_word(in.candidate, in.candidate_words[p])) {
      return fail("Cleanup changed a protected literal.");
    }
    if (s.literal && i > 0 && in.source_words[i - 1].literal &&
        gap_before_word(in.source, in.source_words, i) != gap_before_word(in.candidate, in.candidate_words, p)) {
      return fail("Cleanup changed spacing inside a protected literal.");
    }
    ++p;
  }
  if (p < m) return fail("Cleanup invented words.");

  MURMLET_TRY_VOID(ask_validation_interrupt(in.interrupt));
  // With the span [1, 4) for "at five, no," in "meet at five, no, at six", an answer may drop
  // those three words or keep them; dropping only "no," is refused, since it would leave both
  // times standing.
  for (const WordSpan& correction : in.corrections) {
    const auto first = retired.begin() + static_cast<std::ptrdiff_t>(correction.first);
    const auto end = retired.begin() + static_cast<std::ptrdiff_t>(correction.end);
    const auto count = std::count(first, end, true);
    if (count > 0 && count < end - first) return fail("Cleanup partially retired a self-correction.");
  }

  MURMLET_TRY_VOID(ask_validation_interrupt(in.interrupt));
  // Neighbouring retired words share one edit. In "um, we left" it is [0, 4); in "we left, uh" it
  // is [8, 11), so no space is left at the end. These edits follow the casing and punctuation
  // edits, so the list as a whole need not be in text order.
  for (std::size_t a = 0; a < n;) {
    if (!retired[a]) {
      ++a;
      continue;
    }
    std::size_t b = a;
    while (b < n && retired[b]) ++b;
    // A run before a kept word takes the space after it; a run at the end takes the space before.
    const std::size_t from = b < n   ? in.source_words[a].start
                             : a > 0 ? in.source_words[a - 1].end
                                     : in.source_words[a].start;
    const std::size_t to = b < n ? in.source_words[b].start : in.source_words[n - 1].end;
    edits.push_back(new_cleanup_edit(in.source, from, to, "", kDailyRetiredOrigin, in.revision));
    a = b;
  }
  MURMLET_TRY_VOID(ask_validation_interrupt(in.interrupt));
  return edits;
}

void mark_words(std::vector<bool>& marks, std::span<const WordSpan> spans) {
  for (const WordSpan& span : spans) {
    for (std::size_t k = span.first; k < span.end && k < marks.size(); ++k) marks[k] = true;
  }
}

// Entry k belongs to word k of the same split, which is what the searches below rely on when they
// index both.
std::vector<std::string> lowered_word_cores(std::string_view text, std::span<const SourceWord> words) {
  std::vector<std::string> lowered;
  lowered.reserve(words.size());
  for (const SourceWord& word : words) lowered.push_back(lowercase_core(text, word));
  return lowered;
}

// The repair after the cue at word k: up to three words, none protected or literal; from the
// second on, none after a sentence break and no clause word after a comma.
std::size_t repair_length(std::string_view text, std::span<const SourceWord> words,
                          std::span<const std::string> lowered, std::size_t k) {
  std::size_t length = 0;
  for (std::size_t j = k + 1; j < words.size() && j <= k + kMaxRepairWords; ++j) {
    if (!is_plain_word(words[j])) break;
    if (j >= k + 2) {
      if (has_sentence_break(text, words, j - 1, j)) break;
      // In "at five, sorry, at six, but call" the repair stops before "but", with a length of 2;
      // without the comma, "but" would count as a repair word.
      if (is_clause_word(lowered[j]) && comma_before(text, words, j)) break;
    }
    ++length;
  }
  return length;
}

// Where the cue of a local correction starts at word k, or nothing when word k is no cue.
std::optional<std::size_t> correction_cue_start(std::string_view text, std::span<const SourceWord> words,
                                                std::span<const std::string> lowered, std::size_t k) {
  const std::string& cue = lowered[k];
  if (cue == "no") {
    // Commas on both sides set the cue apart from an ordinary "no", as in "there is no time".
    if (comma_before(text, words, k) && comma_after(text, words, k)) return k;
    return std::nullopt;
  }
  std::size_t c = k;
  if (cue == "rather") {
    // With "or rather" the cue starts at "or", so that the "or" is retired with it and the words
    // replaced are counted back from there.
    if (k > 0 && lowered[k - 1] == "or" && is_plain_word(words[k - 1])) c = k - 1;
  } else if (cue != "actually" && cue != "sorry") {
    return std::nullopt;
  }
  if (!comma_before(text, words, c)) return std::nullopt;
  return c;
}

// "…, Monday. Actually, Tuesday …": the sentence before the "Actually," at word l, with it.
std::optional<WordSpan> sentence_correction_at(std::string_view text, std::span<const SourceWord> words,
                                               std::span<const std::string> lowered, std::size_t l) {
  if (l == 0 || l + 1 >= words.size() || lowered[l] != "actually") return std::nullopt;
  if (!is_plain_word(words[l]) || !is_plain_word(words[l + 1])) return std::nullopt;
  const bool sentence_before =
      holds_sentence_end(word_trailing(text, words[l - 1])) || holds_sentence_end(gap_after_word(text, words, l - 1));
  if (!sentence_before) return std::nullopt;
  if (word_trailing(text, words[l]).find(',') == std::string_view::npos) return std::nullopt;
  if (has_sentence_break(text, words, l, l + 1)) return std::nullopt;
  // The sentence's own last word may carry the mark that ends it, so the walk starts there and
  // tests only the words before it. "Call me Monday. Actually, Tuesday works." gives [0, 4).
  std::size_t first = l - 1;
  while (first > 0) {
    const SourceWord& before = words[first - 1];
    const std::string_view gap = gap_after_word(text, words, first - 1);
    if (holds_sentence_end(word_trailing(text, before)) || gap.find_first_of(".?!\n\r") != std::string_view::npos) {
      break;
    }
    --first;
  }
  return WordSpan{first, l + 1};
}

Result<std::vector<WordSpan>> collect_spoken_self_corrections(std::string_view text, std::span<const SourceWord> words,
                                                              std::span<const std::string> lowered,
                                                              const InterruptCheck& interrupt) {
  std::vector<WordSpan> spans;
  for (std::size_t k = 0; k < words.size(); ++k) {
    MURMLET_TRY_VOID(ask_validation_interrupt(interrupt));
    if (!is_plain_word(words[k])) continue;
    const std::optional<std::size_t> cue_start = correction_cue_start(text, words, lowered, k);
    if (!cue_start) continue;
    const std::size_t c = *cue_start;
    const std::size_t r = repair_length(text, words, lowered, k);
    // The repair replaces as many words as it has itself, so that many must stand before the cue.
    // In "meet at five, no, at six" the cue is word 3 and the repair has 2 words, which gives [1,
    // 4): "at five, no," goes and "at six" stays.
    if (r == 0 || r > c) continue;
    const std::size_t first = c - r;
    bool plain = true;
    for (std::size_t j = first; j < c; ++j) plain = plain && is_plain_word(words[j]);
    if (!plain || has_sentence_break(text, words, first, c)) continue;
    // The same words on both sides of the cue correct nothing, so no span is made.
    bool same = true;
    for (std::size_t j = 0; j < r; ++j) same = same && lowered[first + j] == lowered[k + 1 + j];
    if (!same) spans.push_back({first, k + 1});
  }
  for (std::size_t l = 1; l < words.size(); ++l) {
    MURMLET_TRY_VOID(ask_validation_interrupt(interrupt));
    if (std::optional<WordSpan> span = sentence_correction_at(text, words, lowered, l)) spans.push_back(*span);
  }
  return spans;
}

bool is_restart_filler(std::string_view lowered) { return lowered == "um" || lowered == "uh"; }

// Phrase g … g+n-1, gap g+n … g+n+u-1, repeat g+n+u … g+2n+u-1.
bool is_restarted_phrase(std::string_view text, std::span<const SourceWord> words, std::span<const std::string> lowered,
                         std::size_t g, std::size_t n, std::size_t u) {
  if (g + 2 * n + u > words.size()) return false;
  const std::size_t repeat = g + n + u;
  for (std::size_t j = 0; j < n; ++j) {
    if (!is_plain_word(words[g + j]) || !is_plain_word(words[repeat + j])) return false;
    if (lowered[g + j] != lowered[repeat + j]) return false;
  }
  // A repeat alone proves nothing: "day after day" has no comma and no filler, so it stays. A
  // comma right after the phrase or anywhere in the gap, or an "um" or "uh" in the gap, marks a
  // restart.
  bool marked = false;
  for (std::size_t j = g + n - 1; j < repeat && !marked; ++j) marked = comma_after(text, words, j);
  for (std::size_t j = g + n; j < repeat && !marked; ++j) marked = is_restart_filler(lowered[j]);
  return marked && !has_sentence_break(text, words, g + n - 1, repeat);
}

Result<std::vector<WordSpan>> collect_restarted_phrases(std::string_view text, std::span<const SourceWord> words,
                                                        std::span<const std::string> lowered,
                                                        const InterruptCheck& interrupt) {
  std::vector<WordSpan> spans;
  for (std::size_t g = 0; g < words.size(); ++g) {
    MURMLET_TRY_VOID(ask_validation_interrupt(interrupt));
    for (std::size_t n = 1; n <= kMaxRestartedPhraseWords; ++n) {
      for (std::size_t u = 1; u <= kMaxRestartGapWords; ++u) {
        if (is_restarted_phrase(text, words, lowered, g, n, u)) {
          spans.push_back({g, g + n + u});
          break;
        }
      }
    }
  }
  // Different lengths can give the same span: in "we went, um, we went", one word with a gap of 2
  // and two words with a gap of 1 both give [0, 3).
  std::ranges::sort(spans);
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  return spans;
}

}  // namespace

std::vector<WordSpan> normalise_word_spans(std::vector<WordSpan> spans) {
  std::ranges::sort(spans);
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  std::vector<WordSpan> kept;
  for (const WordSpan& span : spans) {
    // Skipped before the overlap test, so a span that is too long does not push out a shorter one.
    if (span.end - span.first > kMaxRetiredSpanWords) continue;
    // The span that starts first wins and the later one is dropped whole, not merged: [0, 3) and
    // [1, 4) leave [0, 3), while [0, 3) and [3, 5) both stay.
    if (!kept.empty() && span.first < kept.back().end) continue;
    kept.push_back(span);
  }
  return kept;
}

bool is_clause_word(std::string_view lowered) {
  static constexpr std::array<std::string_view, 19> kClauseWords = {
      "or",    "so",    "if",    "and",    "but",    "nor",    "for",     "yet",     "when",    "after",
      "until", "while", "since", "before", "unless", "though", "because", "whereas", "although"};
  return is_one_of(kClauseWords, lowered);
}

Result<std::vector<WordSpan>> find_spoken_self_corrections(std::string_view text, std::span<const SourceWord> words,
                                                           const InterruptCheck& interrupt) {
  const std::vector<std::string> lowered = lowered_word_cores(text, words);
  return normalise_word_spans(MURMLET_TRY(collect_spoken_self_corrections(text, words, lowered, interrupt)));
}

// The result is sorted and without duplicates, but its spans may overlap and no length limit has
// been applied.
Result<std::vector<WordSpan>> find_restarted_phrases(std::string_view text, std::span<const SourceWord> words,
                                                     const InterruptCheck& interrupt) {
  const std::vector<std::string> lowered = lowered_word_cores(text, words);
  return collect_restarted_phrases(text, words, lowered, interrupt);
}

// Both kinds are joined before normalising, so a correction and a restart that share words compete
// and the earlier start wins. A correction that loses here can still be in the result of
// find_spoken_self_corrections.
Result<std::vector<WordSpan>> find_retirable_spans(std::string_view text, std::span<const SourceWord> words,
                                                   const InterruptCheck& interrupt) {
  const std::vector<std::string> lowered = lowered_word_cores(text, words);
  std::vector<WordSpan> spans = MURMLET_TRY(collect_spoken_self_corrections(text, words, lowered, interrupt));
  const std::vector<WordSpan> restarted = MURMLET_TRY(collect_restarted_phrases(text, words, lowered, interrupt));
  spans.insert(spans.end(), restarted.begin(), restarted.end());
  return normalise_word_spans(std::move(spans));
}

Result<std::vector<CleanupEdit>> validate_model_rewrite(std::string_view source, std::string_view revision,
                                                        std::string_view candidate,
                                                        std::span<const VocabularyRule> vocabulary_rules,
                                                        const InterruptCheck& interrupt) {
  MURMLET_TRY_VOID(ask_validation_interrupt(interrupt));
  MURMLET_TRY_VOID(check_proposal_limits(source, revision, candidate, interrupt));
  const std::vector<SourceWord> source_words = MURMLET_TRY(split_source_words(source, interrupt));
  const std::vector<SourceWord> candidate_words = MURMLET_TRY(split_source_words(candidate, interrupt));
  // Words are paired by index from here on, so a dropped or added word ends the validation.
  if (source_words.size() != candidate_words.size()) return fail("Cleanup changed the source word count.");
  const std::vector<PreservedSpan> spans = MURMLET_TRY(scan_address_spans(source, interrupt));

  WordEditRules rules{.source = source,
                      .candidate = candidate,
                      .revision = revision,
                      .vocabulary_rules = vocabulary_rules,
                      .interrupt = interrupt,
                      .case_origin = kModelCaseOrigin,
                      .punctuation_origin = kModelPunctuationOrigin,
                      .punctuation_limit = punctuation_change_limit(source_words.size())};
  std::vector<CleanupEdit> edits;
  for (std::size_t i = 0; i < source_words.size(); ++i) {
    MURMLET_TRY_VOID(ask_validation_interrupt(interrupt));
    const SourceWord& s = source_words[i];
    const SourceWord& c = candidate_words[i];
    const bool same_word = whole_word(source, s) == whole_word(candidate, c);
    // Outside addresses and literal runs a changed gap is neither refused nor turned into an edit,
    // so the source's white space stands.
    const bool same_gap_before =
        gap_before_word(source, source_words, i) == gap_before_word(candidate, candidate_words, i);
    if (std::optional<PreservedSpan> span = span_holding(spans, s)) {
      // Inside one address even the spaces between its words are content.
      const bool joined_to_previous = i > 0 && source_words[i - 1].core_start >= span->start;
      if (!same_word || (joined_to_previous && !same_gap_before)) {
        return fail("Cleanup changed a preserved address-like span.");
      }
    } else if (s.literal) {
      if (!same_word) return fail("Cleanup changed a protected literal.");
      if (i > 0 && source_words[i - 1].literal && !same_gap_before) {
        return fail("Cleanup changed spacing inside a protected literal.");
      }
    } else if (is_editable_word(source, s)) {
      if (!cores_match(source, s, candidate, c)) return fail("Cleanup changed a source word.");
      MURMLET_TRY_VOID(edit_matched_word(rules, s, c, edits));
    } else if (!same_word) {
      return fail("Cleanup changed a protected literal.");
    }
  }
  MURMLET_TRY_VOID(ask_validation_interrupt(interrupt));
  return edits;
}

Result<std::vector<CleanupEdit>> validate_daily_clean(std::string_view source, std::string_view revision,
                                                      std::string_view candidate,
                                                      std::span<const VocabularyRule> vocabulary_rules,
                                                      const LocalJobControl& job, CorrectionFinder finder) {
  const InterruptCheck interrupt = [&job] { return check_local_job_interrupt(job); };
  MURMLET_TRY_VOID(ask_validation_interrupt(interrupt));
  MURMLET_TRY_VOID(check_proposal_limits(source, revision, candidate, interrupt));
  const std::vector<SourceWord> source_words = MURMLET_TRY(split_source_words(source, interrupt));
  const std::vector<SourceWord> candidate_words = MURMLET_TRY(split_source_words(candidate, interrupt));
  const std::vector<PreservedSpan> address_spans = MURMLET_TRY(scan_address_spans(source, interrupt));

  std::vector<WordSpan> retirable;
  std::vector<WordSpan> corrections;
  // The local finder allows spoken corrections of ordinary words; the other branch takes only the
  // numeric corrections, from their first word up to marker_end, and adds the restarts.
  if (finder == CorrectionFinder::local) {
    retirable = MURMLET_TRY(find_retirable_spans(source, source_words, interrupt));
    corrections = MURMLET_TRY(find_spoken_self_corrections(source, source_words, interrupt));
  } else {
    const std::vector<NumericCorrection> numeric =
        MURMLET_TRY(find_explicit_numeric_corrections(source, source_words, interrupt));
    for (const NumericCorrection& correction : numeric)
      corrections.push_back({correction.first, correction.marker_end});
    retirable = corrections;
    const std::vector<WordSpan> restarted = MURMLET_TRY(find_restarted_phrases(source, source_words, interrupt));
    retirable.insert(retirable.end(), restarted.begin(), restarted.end());
  }

  const std::size_t n = source_words.size();
  std::vector<bool> droppable(n, false);
  mark_words(droppable, retirable);
  // An interrupted filler scan leaves only the spans droppable; the alignment asks again anyway.
  if (Result<RemovalMarks> fillers = mark_spoken_fillers(source, source_words, kRulesModeClean, interrupt)) {
    for (std::size_t k = 0; k < n && k < fillers->size(); ++k) {
      if ((*fillers)[k]) droppable[k] = true;
    }
  }
  // Runs after all marks are set, so it overrides them. A correction that holds such a word can
  // then only be kept whole, since it can no longer be fully retired.
  for (std::size_t k = 0; k < n; ++k) {
    if (source_words[k].literal || span_holding(address_spans, source_words[k])) droppable[k] = false;
  }

  std::vector<bool> repeated(n, false);
  // A failed search leaves no marks, which only rules out the second alignment.
  if (Result<std::vector<WordSpan>> restarted = find_restarted_phrases(source, source_words, interrupt)) {
    mark_words(repeated, *restarted);
  }

  const DailyCleanInputs inputs{.source = source,
                                .candidate = candidate,
                                .revision = revision,
                                .vocabulary_rules = vocabulary_rules,
                                .interrupt = interrupt,
                                .source_words = source_words,
                                .candidate_words = candidate_words,
                                .address_spans = address_spans,
                                .corrections = corrections,
                                .droppable = droppable,
                                .repeated = repeated};
  // Plain goes first because the answer may have kept both copies of a phrase, and repetition
  // would retire the first of them.
  Result<std::vector<CleanupEdit>> plain = align_daily_clean_candidate(inputs, AlignmentMode::plain);
  if (plain || std::ranges::none_of(repeated, [](bool mark) { return mark; })) return plain;
  Result<std::vector<CleanupEdit>> repetition = align_daily_clean_candidate(inputs, AlignmentMode::repetition);
  if (repetition) return repetition;
  // When both fail, the message of the plain alignment is reported.
  return plain;
}

}  // namespace murmlet::cleanup
