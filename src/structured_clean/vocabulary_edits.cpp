#include "structured_clean/vocabulary_edits.h"

#include <algorithm>
#include <array>

#include "base/text_utf8.h"
#include "structured_clean/spoken_address.h"

namespace murmlet {

namespace {

using Tokens = std::span<const ScanToken>;
// Up to five words, matched word by word.
struct Phrase {
  std::array<std::string_view, 5> words;
  std::size_t size;
};

constexpr std::size_t kMaxPhraseBytes = 128;

// Words that, anywhere in the clause, say the match is spelled out or named as it sounds.
constexpr std::string_view kSpellingWords[] = {"spelled", "spelt", "spelling", "named", "called", "pronounced"};
constexpr std::string_view kLiteralWords[] = {"literally", "verbatim", "exactly", "quote", "word", "words", "phrase"};
constexpr std::string_view kHedgeWords[] = {"maybe", "perhaps", "probably",  "might",  "may",
                                            "guess", "unsure",  "uncertain", "whether"};
// A word right after the match that makes it a person's name.
constexpr std::string_view kPersonVerbs[] = {"emailed", "called", "said", "arrived", "asked", "replied", "joined"};
constexpr std::string_view kLinkingWords[] = {"be", "is", "are", "was", "were", "am", "it's", "it", "the", "a"};
constexpr std::string_view kFormsOfBe[] = {"be", "is", "are", "was", "were", "am", "it's"};

// Tried in this order: the first that matches is the evidence.
constexpr Phrase kEvidenceAfter[] = {
    {{"model", "for", "automatic", "speech", "recognition"}, 5},
    {{"model", "for", "natural", "language", "processing"}, 5},
    {{"model", "for", "speech", "recognition"}, 4},
    {{"model", "for", "speech", "synthesis"}, 4},
    {{"model", "for", "text", "generation"}, 4},
    {{"large", "language", "model"}, 3},
    {{"language", "model"}, 2},
    {{"AI", "model"}, 2},
    {{"checkpoint"}, 1},
    {{"model"}, 1},
    {{"models"}, 1},
    {{"LLM"}, 1},
};
constexpr Phrase kEvidenceBefore[] = {
    {{"large", "language", "model"}, 3}, {{"language", "model"}, 2}, {{"AI", "model"}, 2}, {{"model"}, 1}, {{"LLM"}, 1},
};
constexpr Phrase kHedgePhrases[] = {{{"not", "sure"}, 2}, {{"if", "it's"}, 2}, {{"if", "it", "is"}, 3}};

// Naming phrases that, fitting in the clause, say the match is a name given as heard.
constexpr Phrase kShortNamingPhrases[] = {{{"name", "is"}, 2}, {{"written", "as"}, 2}};
constexpr Phrase kLongNamingPhrase = {{"the", "name", "might", "be"}, 4};

// A hedge word or phrase reaches the match over at most two tokens; the longest phrase has three
// words, so nothing further than this before the match or two tokens after it can touch it.
constexpr std::size_t kHedgeReachBefore = 6;
constexpr std::size_t kHedgeReachAfter = 3;

// Word tables are compared by length first: most words of a text differ from an entry in it.
bool phrase_matches_at(std::string_view text, Tokens tokens, std::size_t i, const Phrase& phrase) {
  return match_token_phrase(text, tokens, i, std::span<const std::string_view>(phrase.words.data(), phrase.size));
}

bool core_is(Tokens tokens, std::size_t i, std::string_view word) {
  return same_word_ignoring_ascii_case(tokens[i].trimmed, word);
}

std::vector<std::string_view> split_at_spaces(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t space = text.find(' ');
    parts.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return parts;
    text.remove_prefix(space + 1);
  }
}

bool is_phrase_word(std::string_view word) {
  if (word.empty()) return false;
  bool first = true;
  bool ends_alphanumeric = false;
  for (std::size_t i = 0; i < word.size();) {
    Utf8Char c = decode_utf8_char(word, i);
    i += c.length;
    const bool alphanumeric = is_letter_or_digit(c.value);
    if (first && !alphanumeric) return false;
    if (!alphanumeric && c.value != U'-' && c.value != U'_') return false;
    first = false;
    ends_alphanumeric = alphanumeric;
  }
  return ends_alphanumeric;
}

bool is_ai_model_scope(std::string_view scope) {
  return equals_ignoring_ascii_case(trim_unicode_white_space(scope), kAiModelScope);
}

bool usable_term(const ScopedVocabularyTerm& term) {
  return !term.exclusion_marks[0] && !term.exclusion_marks[1] && !is_unicode_blank(term.scope) &&
         is_vocabulary_phrase(term.written) && !term.heard.empty();
}

std::size_t count_in(const std::vector<std::size_t>& before, std::size_t from, std::size_t to) {
  return to > from ? before[to] - before[from] : 0;
}

template <class Test>
std::vector<std::size_t> prefix_counts(std::size_t n, Test&& test) {
  std::vector<std::size_t> before(n + 1);
  for (std::size_t t = 0; t < n; ++t) before[t + 1] = before[t] + (test(t) ? 1 : 0);
  return before;
}

// What the position checks ask of the whole scan, worked out once per derivation so that each
// match costs the same however long its sentence is.
struct VocabularyContext {
  TokenContextIndex context;
  std::vector<std::size_t> address_before;  // tokens marked as address context
  std::vector<std::size_t> spelling_before;
  std::vector<std::size_t> literal_before;
  std::vector<std::size_t> short_naming_before;  // where a two-word naming phrase starts
  std::vector<std::size_t> long_naming_before;
};

VocabularyContext index_vocabulary_context(std::string_view text, Tokens tokens,
                                           const std::vector<bool>& address_context) {
  const std::size_t n = tokens.size();
  VocabularyContext index{index_token_context(text, tokens)};
  index.address_before = prefix_counts(n, [&](std::size_t t) { return address_context[t]; });
  auto unprotected_in = [&](std::size_t t, std::span<const std::string_view> list) {
    return !tokens[t].in_code_or_quote && in_word_list(tokens[t].trimmed, list);
  };
  index.spelling_before = prefix_counts(n, [&](std::size_t t) { return unprotected_in(t, kSpellingWords); });
  index.literal_before = prefix_counts(n, [&](std::size_t t) {
    return unprotected_in(t, kLiteralWords) && !literal_marker_targets_other_token(text, tokens, t);
  });
  index.short_naming_before = prefix_counts(n, [&](std::size_t t) {
    return std::ranges::any_of(kShortNamingPhrases,
                               [&](const Phrase& phrase) { return phrase_matches_at(text, tokens, t, phrase); });
  });
  index.long_naming_before =
      prefix_counts(n, [&](std::size_t t) { return phrase_matches_at(text, tokens, t, kLongNamingPhrase); });
  return index;
}

// Whether a naming phrase of `length` words starts in the window and ends inside it.
bool naming_phrase_fits(const std::vector<std::size_t>& starts_before, std::size_t length, TokenBounds window) {
  if (window.second < window.first + length) return false;
  return count_in(starts_before, window.first, window.second - length + 1) > 0;
}

// Step iii: a cue in the clause of the match that the words are spelled, literal, hedged or a
// name given as heard.
bool clause_has_cue(std::string_view text, Tokens tokens, const VocabularyContext& index, std::size_t l,
                    std::size_t m) {
  const TokenBounds window = clause_window(index.context, l, m);
  if (count_in(index.spelling_before, window.first, window.second) > 0) return true;
  if (count_in(index.literal_before, window.first, window.second) > 0) return true;
  if (naming_phrase_fits(index.short_naming_before, 2, window)) return true;
  if (naming_phrase_fits(index.long_naming_before, kLongNamingPhrase.size, window)) return true;

  // Hedges count only where they touch the match, which bounds where they can stand.
  auto hedged_at = [&](std::size_t t) {
    if (tokens[t].in_code_or_quote) return false;
    if (in_word_list(tokens[t].trimmed, kHedgeWords) && hedge_touches_match(text, tokens, l, m, t, t + 1)) return true;
    for (const Phrase& phrase : kHedgePhrases) {
      if (t + phrase.size <= window.second && phrase_matches_at(text, tokens, t, phrase) &&
          hedge_touches_match(text, tokens, l, m, t, t + phrase.size)) {
        return true;
      }
    }
    return false;
  };
  const std::size_t before_from = std::max(window.first, l >= kHedgeReachBefore ? l - kHedgeReachBefore : 0);
  for (std::size_t t = before_from; t < std::min(l, window.second); ++t) {
    if (hedged_at(t)) return true;
  }
  for (std::size_t t = std::max(window.first, m); t < std::min(window.second, m + kHedgeReachAfter); ++t) {
    if (hedged_at(t)) return true;
  }
  return false;
}

// Step ii: the match is one of two alternatives ("either kwen", "kwen or quinn", "quinn or kwen").
bool is_alternative(std::string_view text, Tokens tokens, std::size_t l, std::size_t m) {
  auto names_a_word = [&](std::size_t t) {
    return !tokens[t].in_code_or_quote && is_vocabulary_phrase(tokens[t].trimmed);
  };
  if (l >= 1 && tokens_adjacent(text, tokens, l - 1, l) && core_is(tokens, l - 1, "either")) return true;
  if (m + 1 < tokens.size() && tokens_adjacent(text, tokens, m - 1, m) && tokens_adjacent(text, tokens, m, m + 1) &&
      core_is(tokens, m, "or") && names_a_word(m + 1)) {
    return true;
  }
  return l >= 2 && tokens_adjacent(text, tokens, l - 2, l - 1) && tokens_adjacent(text, tokens, l - 1, l) &&
         core_is(tokens, l - 1, "or") && names_a_word(l - 2);
}

// Step v: a spoken separator word right beside the match makes it part of an address or code.
bool beside_separator_word(std::string_view text, Tokens tokens, std::size_t l, std::size_t m) {
  if (l >= 1 && tokens_adjacent(text, tokens, l - 1, l) && is_address_separator_word(tokens[l - 1].trimmed))
    return true;
  return m < tokens.size() && tokens_adjacent(text, tokens, m - 1, m) && is_address_separator_word(tokens[m].trimmed);
}

// Step vii: the tokens (first, last) that show an AI-model context, or none.
std::optional<TokenBounds> find_model_evidence(std::string_view text, Tokens tokens, std::size_t l, std::size_t m) {
  const std::size_t n = tokens.size();
  const bool follows = m < n && tokens_adjacent(text, tokens, m - 1, m);
  if (follows && in_word_list(tokens[m].trimmed, kPersonVerbs)) return std::nullopt;
  if (follows) {
    for (const Phrase& phrase : kEvidenceAfter) {
      if (phrase_matches_at(text, tokens, m, phrase)) return TokenBounds{l, m + phrase.size - 1};
    }
  }
  if (l >= 1 && tokens_adjacent(text, tokens, l - 1, l) && (m == n || ends_sentence_or_line(text, tokens, m - 1))) {
    for (const Phrase& phrase : kEvidenceBefore) {
      if (l >= phrase.size && phrase_matches_at(text, tokens, l - phrase.size, phrase)) {
        return TokenBounds{l - phrase.size, m - 1};
      }
    }
  }
  return std::nullopt;
}

bool is_linking_gap(std::string_view text, Tokens tokens, std::size_t g0, std::size_t g1) {
  if (g0 > g1 || g1 - g0 > 2) return false;
  bool holds_be = false;
  for (std::size_t t = g0; t < g1; ++t) {
    if (tokens[t].in_code_or_quote || !in_word_list(tokens[t].trimmed, kLinkingWords)) return false;
    holds_be = holds_be || in_word_list(tokens[t].trimmed, kFormsOfBe);
  }
  if (g1 > g0 && !holds_be) return false;
  for (std::size_t t = g0; t <= g1; ++t) {
    if (t == 0 || !tokens_adjacent(text, tokens, t - 1, t)) return false;
  }
  return true;
}

// Step d: overlapping edits with different outcomes cancel each other; an edit that changes
// nothing, or repeats the span of the edit kept before it, goes.
Derived<std::vector<VocabularyEdit>> resolve_conflicts(std::vector<VocabularyEdit> edits, const CancelSource& cancel) {
  std::ranges::stable_sort(edits, [](const VocabularyEdit& a, const VocabularyEdit& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<bool> conflicting(edits.size());
  for (std::size_t k = 0; k < edits.size(); ++k) {
    if (cancel_requested(cancel)) return derivation_cancelled();
    for (std::size_t j = k + 1; j < edits.size() && edits[j].start < edits[k].end; ++j) {
      const bool same = edits[j].start == edits[k].start && edits[j].end == edits[k].end &&
                        edits[j].replacement == edits[k].replacement;
      if (!same) conflicting[k] = conflicting[j] = true;
    }
  }
  std::vector<VocabularyEdit> kept;
  for (std::size_t k = 0; k < edits.size(); ++k) {
    if (cancel_requested(cancel)) return derivation_cancelled();
    VocabularyEdit& edit = edits[k];
    if (conflicting[k] || edit.source == edit.replacement) continue;
    if (!kept.empty() && kept.back().start == edit.start && kept.back().end == edit.end) continue;
    kept.push_back(std::move(edit));
  }
  return kept;
}

}  // namespace

bool is_vocabulary_phrase(std::string_view text) {
  if (text.empty() || text.size() > kMaxPhraseBytes) return false;
  return std::ranges::all_of(split_at_spaces(text), is_phrase_word);
}

bool hedge_touches_match(std::string_view text, Tokens tokens, std::size_t match_start, std::size_t match_end,
                         std::size_t hedge_start, std::size_t hedge_end) {
  return is_linking_gap(text, tokens, hedge_end, match_start) || is_linking_gap(text, tokens, match_end, hedge_start);
}

Derived<std::vector<VocabularyEdit>> derive_vocabulary_edits(std::string_view text, std::string_view source_revision,
                                                             std::span<const ScopedVocabularyTerm> terms,
                                                             const CancelSource& cancel) {
  if (cancel_requested(cancel)) return derivation_cancelled();
  auto scanned = scan_tokens_for(text, cancel);
  if (!scanned) return derivation_cancelled();
  const std::vector<ScanToken>& tokens = *scanned;
  const std::size_t n = tokens.size();

  // Words from an announcing phrase to the end of its address's clause belong to the address.
  std::optional<TokenContextIndex> address_index;
  std::vector<std::size_t> address_marks(n + 1);  // +1 at a marked range's start, -1 past its end
  for (std::size_t l = 0; l < n; ++l) {
    if (cancel_requested(cancel)) return derivation_cancelled();
    std::optional<AddressContextMatch> match = match_address_context_phrase(text, tokens, l);
    if (!match) continue;
    if (!address_index) address_index = index_token_context(text, tokens);
    const std::size_t a = match->first_address_token;
    const std::size_t end = std::min(clause_window(*address_index, a, a + 1).second, n);
    if (end <= l) continue;
    ++address_marks[l];
    --address_marks[end];
  }
  std::vector<bool> address_context(n);
  for (std::size_t t = 0, open = 0; t < n; ++t) {
    open += address_marks[t];
    address_context[t] = open > 0;
  }

  // Built at the first match: most texts hold none.
  std::optional<VocabularyContext> index;
  std::vector<VocabularyEdit> edits;
  for (const ScopedVocabularyTerm& term : terms) {
    if (cancel_requested(cancel)) return derivation_cancelled();
    if (!usable_term(term)) continue;
    for (const std::string& heard : term.heard) {
      if (cancel_requested(cancel)) return derivation_cancelled();
      if (!is_vocabulary_phrase(heard)) continue;
      const std::vector<std::string_view> words = split_at_spaces(heard);
      for (std::size_t l = 0; l < n; ++l) {
        if (cancel_requested(cancel)) return derivation_cancelled();
        if (!match_token_phrase(text, tokens, l, words)) continue;
        const std::size_t m = l + words.size();
        if (!index) index = index_vocabulary_context(text, tokens, address_context);
        if (count_in(index->address_before, l, m) > 0) continue;
        if (is_alternative(text, tokens, l, m)) continue;
        if (clause_has_cue(text, tokens, *index, l, m)) continue;
        if (in_literal_sentence(index->context, l)) continue;
        if (beside_separator_word(text, tokens, l, m)) continue;
        if (!is_ai_model_scope(term.scope)) continue;
        std::optional<TokenBounds> evidence = find_model_evidence(text, tokens, l, m);
        if (!evidence) continue;

        VocabularyEdit edit;
        edit.source_revision = std::string(source_revision);
        edit.start = tokens[l].trimmed_start;
        edit.end = tokens[m - 1].trimmed_end;
        edit.source = std::string(text.substr(edit.start, edit.end - edit.start));
        edit.replacement = term.written;
        edit.written = term.written;
        edit.heard = term.heard;
        edit.scope = term.scope;
        edit.id = term.id;
        edit.exclusion_marks = term.exclusion_marks;
        edit.evidence.start = tokens[evidence->first].trimmed_start;
        edit.evidence.end = tokens[evidence->second].trimmed_end;
        edit.evidence.text = std::string(text.substr(edit.evidence.start, edit.evidence.end - edit.evidence.start));
        edits.push_back(std::move(edit));
      }
    }
  }
  return resolve_conflicts(std::move(edits), cancel);
}

}  // namespace murmlet
