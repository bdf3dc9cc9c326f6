/*
 * Applies the fixed cleanup rules to a transcript without a model. The text is split into source
 * words, the marking steps fill one list of removal marks, and marks inside preserved address
 * spans are cleared again before runs of marked words become deletions. The kept words are then
 * walked in order, and a sentence state handed from one to the next helps decide their case.
 * Changes are recorded as edits with offsets into the unchanged source, so later steps still see
 * the original words, and the edits are applied together at the end.
 */
#include "cleanup/cleanup_rules.h"

#include <algorithm>
#include <array>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "cleanup/targeted_rules.h"
#include "cleanup/word_lists.h"

namespace murmlet::cleanup {

namespace {

// Entries must be lower-case, because the lookup lower-cases only the word it is given.
constexpr std::array<std::string_view, 53> kFunctionWords = {
    "a",     "an",    "or",    "of",    "to",    "in",    "on",    "at",    "by",     "my",   "we",
    "it",    "he",    "if",    "as",    "is",    "be",    "the",   "and",   "but",    "nor",  "for",
    "our",   "its",   "you",   "she",   "how",   "why",   "who",   "are",   "was",    "with", "from",
    "into",  "your",  "this",  "that",  "they",  "what",  "when",  "then",  "than",   "were", "been",
    "their", "these", "those", "where", "which", "whose", "since", "being", "because"};

constexpr std::array<std::string_view, 5> kPronounI = {"i", "i'm", "i'd", "i'll", "i've"};

constexpr std::array<std::string_view, 49> kGuardWords = {
    "no",      "if",      "not",     "nor",     "may",     "can",      "one",      "two",      "six",     "ten",
    "none",    "must",    "only",    "zero",    "four",    "five",     "nine",     "never",    "can't",   "don't",
    "won't",   "isn't",   "might",   "could",   "would",   "until",    "after",    "maybe",    "three",   "seven",
    "eight",   "cannot",  "didn't",  "wasn't",  "should",  "unless",   "before",   "except",   "neither", "doesn't",
    "mustn't", "without", "perhaps", "hundred", "million", "wouldn't", "probably", "possibly", "thousand"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNonwordTypos = {{
    {"teh", "the"},
    {"thier", "their"},
    {"recieve", "receive"},
    {"occured", "occurred"},
    {"becuase", "because"},
    {"recieved", "received"},
    {"seperate", "separate"},
    {"definately", "definitely"},
}};

constexpr std::array<std::string_view, 8> kVocabularyContextWords = {"asr",    "use",     "model",      "using",
                                                                     "models", "replace", "recognizer", "recognition"};
// This table changes nothing by itself: it only permits a vocabulary rule of the user whose heard
// and written forms are such a pair. Both sides are compared in lower case, and the text gets the
// rule's own spelling, capitals included.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKnownModelFixes = {{
    {"moonshien", "moonshine"},
    {"nemotorn", "nemotron"},
    {"grock", "grok"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFillerPairs = {{
    {"you", "know"},
    {"sort", "of"},
    {"kind", "of"},
    {"i", "mean"},
}};

// Counted on each side, so a window holds at most nine words with the word itself.
constexpr std::size_t kVocabularyWindowWords = 4;

// A std::array declared larger than its list compiles and fills the rest with empty views, so each
// declared count has to match its list.
static_assert(every_entry_written(kFunctionWords));
static_assert(every_entry_written(kPronounI));
static_assert(every_entry_written(kGuardWords));
static_assert(every_entry_written(kVocabularyContextWords));

// The original byte counts as format here too; apply_local_cleanup_rules returns for that mode
// before it asks.
bool is_format_mode(std::uint8_t rules_mode) { return rules_mode != kRulesModeClean; }

std::string_view whole(std::string_view text, const SourceWord& word) {
  return text.substr(word.start, word.end - word.start);
}

bool is_um_or_uh(std::string_view core) {
  return equals_ignoring_ascii_case(core, "um") || equals_ignoring_ascii_case(core, "uh");
}

// A letter as the rules count one: ASCII, or Unicode alphabetic from U+00AA upward.
bool is_rule_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0xAA && is_unicode_alphabetic(c));
}

// A digit, hyphen, space or apostrophe anywhere makes this false, and so does an empty text. A
// vocabulary rule with such a written form is therefore never applied.
bool is_letters_only(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8_char(text, at);
    if (!is_rule_letter(c.value)) return false;
    at += c.length;
  }
  return true;
}

// The text must not be empty, or the subtraction wraps. The walk back finds the first byte of a
// character that takes several bytes.
char32_t last_character(std::string_view text) {
  std::size_t at = text.size() - 1;
  while (at > 0 && !is_char_boundary(text, at)) --at;
  return decode_utf8_char(text, at).value;
}

bool contains_line_break(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

bool ends_with_closing_quote(std::string_view tail) {
  for (std::string_view quote : {"\"", "\xE2\x80\x9D", "'", "\xE2\x80\x99"}) {
    if (tail.ends_with(quote)) return true;
  }
  return false;
}

// The length of the closing bracket at the end of `tail`, or 0.
std::size_t closing_bracket_at_end(std::string_view tail) {
  return !tail.empty() && (tail.back() == ')' || tail.back() == ']' || tail.back() == '}') ? 1 : 0;
}

// The length of the closing quote or bracket at the end of `tail`, or 0.
std::size_t closing_mark_at_end(std::string_view tail) {
  if (std::size_t bracket = closing_bracket_at_end(tail)) return bracket;
  if (tail.ends_with('"') || tail.ends_with('\'')) return 1;
  // The curly closing quotes take three bytes each in UTF-8, and the caller cuts off exactly the
  // length returned.
  if (tail.ends_with("\xE2\x80\x9D") || tail.ends_with("\xE2\x80\x99")) return 3;
  return 0;
}

// The capital-and-period word, as the "J." of "J. The Smith".
bool is_initial(std::string_view word) {
  return word.size() == 2 && word[0] >= 'A' && word[0] <= 'Z' && word[1] == '.';
}

// The words must already be lower-cased. A number such as "3" nearby is context enough.
bool is_vocabulary_context(std::span<const std::string> window) {
  return std::ranges::any_of(window, [](const std::string& word) {
    return listed(kVocabularyContextWords, word) || (!word.empty() && word[0] >= '0' && word[0] <= '9');
  });
}

bool is_allowed_model_fix_pair(std::string_view heard, std::string_view written) {
  const std::string pair_heard = unicode_lowercase(heard);
  const std::string pair_written = unicode_lowercase(written);
  return std::ranges::any_of(kKnownModelFixes,
                             [&](const auto& fix) { return fix.first == pair_heard && fix.second == pair_written; });
}

// What the vocabulary step needs of a rule for every word, worked out once per run: the step
// compares every kept word with every rule.
struct PreparedRule {
  // Points into the caller's rules, which must outlive the prepared list.
  const VocabularyRule* rule = nullptr;
  bool same_form = false;        // heard and written differ only in ASCII case
  bool written_guard = false;    // the written form is a guard word
  bool written_letters = false;  // the written form is only letters
  bool allowed_pair = false;     // a recognizer mistake that a model context confirms
};

std::vector<PreparedRule> prepare_rules(std::span<const VocabularyRule> rules) {
  std::vector<PreparedRule> prepared;
  prepared.reserve(rules.size());
  for (const VocabularyRule& rule : rules) {
    prepared.push_back({&rule, equals_ignoring_ascii_case(rule.heard, rule.written), is_guard_word(rule.written),
                        is_letters_only(rule.written), is_allowed_model_fix_pair(rule.heard, rule.written)});
  }
  return prepared;
}

// The vocabulary's single agreed written form for a word, or none. Asks `interrupt` for every
// rule, so that a long transcript with a large vocabulary stops promptly.
Result<std::optional<std::string_view>> confirmed_vocabulary_form(std::string_view core,
                                                                  std::span<const PreparedRule> rules,
                                                                  std::span<const std::string> window,
                                                                  const InterruptCheck& interrupt) {
  std::optional<std::string_view> agreed;
  bool disagree = false;
  // A guard word may change only in case, whether it is the word heard or the form to be written,
  // since another word in its place could turn the meaning round.
  const bool core_is_guard = is_guard_word(core);
  // Worked out at most once per word, and only when a rule that changes the spelling gets this
  // far.
  std::optional<bool> in_context;
  for (const PreparedRule& prepared : rules) {
    MURMLET_TRY_VOID(ask_interrupt(interrupt));
    const VocabularyRule& rule = *prepared.rule;
    if (!rule.enabled) continue;
    if ((core_is_guard || prepared.written_guard) && !prepared.same_form) continue;
    if (!prepared.written_letters || !equals_ignoring_ascii_case(rule.heard, core)) continue;
    // A rule that differs only in case, such as "grok" to "Grok", applies anywhere. One that
    // changes letters, such as "grock" to "Grok", needs both the allowed pair and a context word
    // in the window.
    if (!prepared.same_form) {
      if (!prepared.allowed_pair) continue;
      if (!in_context) in_context = is_vocabulary_context(window);
      if (!*in_context) continue;
    }
    if (!agreed) {
      agreed = rule.written;
    } else if (*agreed != rule.written) {
      // The comparison is exact, so two matching rules that write "Grok" and "GROK" disagree, and
      // the word then gets no vocabulary form at all.
      disagree = true;
    }
  }
  if (disagree) return std::optional<std::string_view>();
  return agreed;
}

// What stays the same for every kept word of one run. It holds only views and references, so it
// must not outlive the locals of apply_local_cleanup_rules.
struct WordEditContext {
  std::string_view text;
  std::span<const SourceWord> words;
  const std::vector<bool>& in_span;
  std::span<const PreparedRule> rules;
  const InterruptCheck& interrupt;
  std::string_view revision;
  bool clean = false;
};

// Step 9 for kept word i: the pause, typo, vocabulary and case edits it gets and the state after it.
Result<SentenceState> edit_kept_word(const WordEditContext& c, std::size_t i, bool last_kept, SentenceState before,
                                     std::span<const std::string> lowered, std::vector<CleanupEdit>& edits) {
  const SourceWord& word = c.words[i];
  const bool in_span = c.in_span[i];
  SentenceState after = sentence_state_after(c.text, word);
  // Replaces only the marks after the core. The pause does not end the sentence, so the next kept
  // word gets no capital for it; after the last kept word a single period takes its place.
  if (!in_span && is_editable_word(c.text, word) && is_pause_mark(word_trailing(c.text, word))) {
    edits.push_back(
        new_cleanup_edit(c.text, word.core_end, word.end, last_kept ? "." : "", kSpokenPauseRule, c.revision));
    after = SentenceState::goes_on;
  }
  // The word itself stays as it is, but its punctuation still sets the state for the next word.
  if (in_span || word.is_protected) return after;

  const std::string_view core = word_core(c.text, word);
  std::optional<std::string> candidate;
  std::optional<std::string_view> origin;
  if (c.clean) {
    if (auto typo = correct_nonword_typo(core)) {
      candidate = std::string(*typo);
      origin = kNonwordTypoRule;
    }
    // A confirmed vocabulary form wins over a typo correction, and it is looked up by the word as
    // heard, not as corrected.
    if (!c.rules.empty()) {
      // The window is clipped at both ends and counts source words, removed ones included. For
      // word 2 of 10 it runs from 0 to 6. `lowered` has an entry for each source word whenever
      // there are rules.
      const std::size_t from = i >= kVocabularyWindowWords ? i - kVocabularyWindowWords : 0;
      const std::size_t to = std::min(i + kVocabularyWindowWords, c.words.size() - 1);
      const auto window = lowered.subspan(from, to - from + 1);
      auto form = MURMLET_TRY(confirmed_vocabulary_form(core, c.rules, window, c.interrupt));
      if (form) {
        candidate = std::string(*form);
        origin = kVocabularyOccurrenceRule;
      }
    }
  }

  std::string t = candidate ? *candidate : std::string(core);
  bool changed = candidate.has_value();
  if (before == SentenceState::ended || is_pronoun_i(t)) {
    t = capitalize_first(t);
    if (!origin) origin = kSentenceCapitalizationRule;
    changed = true;
  } else if (before == SentenceState::ended_in_quote || origin == kVocabularyOccurrenceRule) {
    // The case stays as it was given.
  } else if (is_function_word(t) && !(i >= 1 && is_initial(whole(c.text, c.words[i - 1])))) {
    // "The" in mid-sentence becomes "the", but not straight after an initial, where it may belong
    // to a name.
    t = unicode_lowercase(t);
    if (!origin) origin = kFunctionWordCaseRule;
    changed = true;
  }
  // A word that already reads as wanted gets no edit. Each branch that sets `changed` also leaves
  // an origin, so reading it here is valid.
  if (changed && t != core) {
    edits.push_back(new_cleanup_edit(c.text, word.core_start, word.core_end, t, *origin, c.revision));
  }
  return after;
}

}  // namespace

bool is_function_word(std::string_view word) { return listed(kFunctionWords, ascii_lowercase(word)); }

bool is_pronoun_i(std::string_view word) { return listed(kPronounI, ascii_lowercase(word)); }

bool is_guard_word(std::string_view word) { return listed(kGuardWords, unicode_lowercase(word)); }

std::optional<std::string_view> correct_nonword_typo(std::string_view core) {
  for (const auto& [typo, correct] : kNonwordTypos) {
    if (core == typo) return correct;
  }
  return std::nullopt;
}

// `window` must hold lower-cased words, as is_vocabulary_context compares them unchanged.
bool is_known_model_fix(std::string_view heard, std::string_view written, std::span<const std::string> window) {
  return is_vocabulary_context(window) && is_allowed_model_fix_pair(heard, written);
}

// One sweep over the words and the spans in source order, so that a long transcript with many
// addresses stays linear.
std::vector<bool> words_in_preserved_spans(std::span<const SourceWord> words, std::span<const PreservedSpan> spans) {
  // The spans may come in any order and may overlap, but the words must be in source order for the
  // sweep to work.
  std::vector<PreservedSpan> by_start(spans.begin(), spans.end());
  std::ranges::stable_sort(by_start, {}, &PreservedSpan::start);
  std::vector<bool> inside(words.size(), false);
  std::size_t next = 0;
  std::size_t furthest_end = 0;
  bool any = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    while (next < by_start.size() && by_start[next].start <= words[k].core_start) {
      // Each span counted so far starts at or before this word, so the one that reaches furthest
      // decides. With spans 0 to 10 and 5 to 20, a core from 12 to 15 is inside.
      furthest_end = std::max(furthest_end, by_start[next].end);
      any = true;
      ++next;
    }
    // Without `any`, an empty core at offset 0 would count as inside before a span was seen.
    inside[k] = any && words[k].core_end <= furthest_end;
  }
  return inside;
}

// Strips closing marks from the end and then looks at the run of periods, question and exclamation
// marks before them. For a word written done.") the bracket goes first, the quote behind it
// selects ended_in_quote, and the single period left after "done" confirms the end.
SentenceState sentence_state_after(std::string_view text, const SourceWord& word) {
  std::string_view rest = whole(text, word);
  std::string_view unbracketed = rest;
  while (std::size_t n = closing_bracket_at_end(unbracketed)) unbracketed.remove_suffix(n);
  // Only brackets were stripped for this test, so that a quote followed by a bracket is still
  // seen.
  const SentenceState q = ends_with_closing_quote(unbracketed) ? SentenceState::ended_in_quote : SentenceState::ended;
  while (std::size_t n = closing_mark_at_end(rest)) rest.remove_suffix(n);
  const std::size_t kept = rest.find_last_not_of(".?!");
  const std::size_t run_start = kept == std::string_view::npos ? 0 : kept + 1;
  const std::string_view run = rest.substr(run_start);
  rest = rest.substr(0, run_start);
  // Marks with no word before them, a pause and the period of an abbreviation do not end a
  // sentence.
  if (rest.empty() || run.empty() || is_pause_mark(run) || is_abbreviation(word_core(text, word))) {
    return SentenceState::goes_on;
  }
  return q;
}

Result<RemovalMarks> mark_spoken_fillers(std::string_view text, std::span<const SourceWord> words,
                                         std::uint8_t rules_mode, const InterruptCheck& interrupt) {
  const std::size_t n = words.size();
  RemovalMarks marks(n);

  for (std::size_t k = 0; k < n; ++k) {
    MURMLET_TRY_VOID(ask_interrupt(interrupt));
    // A pause that is the whole text stays. Otherwise both neighbours must be editable, and a
    // missing neighbour at either end of the text counts as editable.
    if (!is_pause_mark(whole(text, words[k])) || n < 2) continue;
    const bool before_ok = k == 0 || is_editable_word(text, words[k - 1]);
    const bool after_ok = k + 1 == n || is_editable_word(text, words[k + 1]);
    if (before_ok && after_ok) marks[k] = kSpokenPauseRule;
  }
  if (is_format_mode(rules_mode)) return marks;

  for (std::size_t l = 0; l < n; ++l) {
    MURMLET_TRY_VOID(ask_interrupt(interrupt));
    // The pattern needs a third word after the two articles, and this test also keeps the index l
    // + 2 in range.
    if (n <= 2 || l + 2 >= n) continue;
    const SourceWord& first = words[l];
    const SourceWord& second = words[l + 1];
    if (first.is_protected || second.is_protected) continue;
    if (!equals_ignoring_ascii_case(word_core(text, first), "the") ||
        !equals_ignoring_ascii_case(word_core(text, second), "the")) {
      continue;
    }
    if (word_trailing(text, first) != "." || word_trailing(text, second) != ".") continue;
    // A break anywhere from the first article up to the third word means separate lines, which are
    // left alone.
    if (contains_line_break(text.substr(first.start, words[l + 2].start - first.start))) continue;
    marks[l] = kRestartedArticleRule;
  }

  for (std::size_t k = 0; k < n; ++k) {
    MURMLET_TRY_VOID(ask_interrupt(interrupt));
    const SourceWord& word = words[k];
    if (word.is_protected || !is_um_or_uh(word_core(text, word))) continue;
    // After a number "um" may be a unit: "5 um thick" keeps it. It goes when a mark follows, as in
    // "5 um, thick", or when another filler follows, as in "5 um uh".
    const bool next_not_filler = k + 1 == n || !is_um_or_uh(word_core(text, words[k + 1]));
    const bool unit_after_number =
        next_not_filler && k > 0 && word_trailing(text, word).empty() &&
        std::ranges::any_of(word_core(text, words[k - 1]), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!unit_after_number) marks[k] = kSpokenFillerRule;
  }

  for (std::size_t j = 0; j < n; ++j) {
    MURMLET_TRY_VOID(ask_interrupt(interrupt));
    if (n < 4 || j + 3 >= n) continue;
    bool any_protected = false;
    for (std::size_t k = j; k <= j + 3; ++k) any_protected = any_protected || words[k].is_protected;
    if (any_protected) continue;
    if (text.substr(words[j].start, words[j + 3].end - words[j].start).find('\n') != std::string_view::npos) continue;
    std::array<std::string, 4> cores;
    // Cores leave out the surrounding marks, so "You know, you know" matches as well.
    for (std::size_t k = 0; k < 4; ++k) cores[k] = ascii_lowercase(word_core(text, words[j + k]));
    if (cores[0] != cores[2] || cores[1] != cores[3]) continue;
    const bool filler = std::ranges::any_of(
        kFillerPairs, [&](const auto& pair) { return pair.first == cores[0] && pair.second == cores[1]; });
    if (!filler) continue;
    // Only the first pair goes. In "you know you know you know" the match at word 2 marks the
    // second pair too, and one pair remains.
    marks[j] = kRepeatedFillerRule;
    marks[j + 1] = kRepeatedFillerRule;
  }
  return marks;
}

Result<CleanupDocument> apply_local_cleanup_rules(std::string_view text, std::uint8_t rules_mode,
                                                  std::span<const VocabularyRule> vocabulary_rules,
                                                  const InterruptCheck& interrupt, TargetedRules targeted) {
  if (rules_mode == kRulesModeOriginal) return new_cleanup_document(text, kOriginalOutcome);
  const bool clean = !is_format_mode(rules_mode);

  const std::vector<SourceWord> words = MURMLET_TRY(split_source_words(text, interrupt));
  const std::string revision = MURMLET_TRY(compute_source_revision(text, interrupt));
  const std::vector<PreservedSpan> spans = MURMLET_TRY(find_preserved_address_spans(text, interrupt));
  MURMLET_TRY_VOID(ask_interrupt(interrupt));

  RemovalMarks marks = MURMLET_TRY(mark_spoken_fillers(text, words, rules_mode, interrupt));
  // Both targeted steps add to the marks the filler step has already set.
  if (targeted == TargetedRules::on && clean) {
    MURMLET_TRY_VOID(mark_function_word_repetitions(text, words, marks, interrupt));
    MURMLET_TRY_VOID(mark_numeric_corrections(text, words, spans, marks, interrupt));
  }
  const std::vector<bool> in_span = words_in_preserved_spans(words, spans);
  // Done after all the marking steps, so no mark of theirs can remove a word of a preserved
  // address.
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (in_span[k]) marks[k].reset();
  }

  std::vector<CleanupEdit> edits;
  const std::size_t n = words.size();
  for (std::size_t i = 0; i < n;) {
    MURMLET_TRY_VOID(ask_interrupt(interrupt));
    if (!marks[i]) {
      ++i;
      continue;
    }
    // Neighbouring marked words become one deletion, which carries the rule id of the first.
    std::size_t j = i;
    while (j < n && marks[j]) ++j;
    std::size_t from = words[i].start;
    std::size_t to = 0;
    // The space after the run goes with it: in "well um okay" bytes 5 to 8 are deleted. At the end
    // of the text the space before it goes instead, so "okay um" loses bytes 4 to 7.
    if (j < n) {
      to = words[j].start;
    } else {
      to = words[n - 1].end;
      if (i > 0) from = words[i - 1].end;
    }
    edits.push_back(new_cleanup_edit(text, from, to, "", *marks[i], revision));
    i = j;
  }

  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < n; ++k) {
    if (!marks[k]) kept.push_back(k);
  }

  std::vector<std::string> lowered;
  if (clean && !vocabulary_rules.empty()) {
    lowered.reserve(n);
    for (const SourceWord& word : words) lowered.push_back(lowercase_core(text, word));
  }
  const std::vector<PreparedRule> prepared = clean ? prepare_rules(vocabulary_rules) : std::vector<PreparedRule>();
  const WordEditContext context{text, words, in_span, prepared, interrupt, revision, clean};
  // The first kept word counts as a sentence start. The state passes only between kept words, so
  // the punctuation of a removed word has no effect.
  SentenceState state = SentenceState::ended;
  for (std::size_t position = 0; position < kept.size(); ++position) {
    MURMLET_TRY_VOID(ask_interrupt(interrupt));
    state = MURMLET_TRY(edit_kept_word(context, kept[position], position + 1 == kept.size(), state, lowered, edits));
  }

  if (!kept.empty()) {
    const SourceWord& last = words[kept.back()];
    const std::string_view last_text = whole(text, last);
    // Only a letter at the very end of the source word calls for a period; a digit, quote, bracket
    // or existing mark does not. A pause that edit_kept_word turned into a period is still in the
    // source here, so no second one is added.
    if (!last.is_protected && is_rule_letter(last_character(last_text))) {
      edits.push_back(new_cleanup_edit(text, last.end, last.end, ".", kTerminalPeriodRule, revision));
    }
  }

  // All offsets refer to the source, so the edits can stay in the order they were made, which is
  // not the order of their positions.
  std::string applied = MURMLET_TRY(apply_cleanup_edits(text, edits, interrupt));
  MURMLET_TRY_VOID(ask_interrupt(interrupt));
  CleanupDocument document = new_cleanup_document(applied, kSafeFormattingOutcome);
  document.edits = std::move(edits);
  return document;
}

}  // namespace murmlet::cleanup
