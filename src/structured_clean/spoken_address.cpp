/*
 * Reads addresses spoken as words, such as "jane at example dot com", and judges from the words
 * around them whether they should stay as spoken. A caller matches an announcing phrase, runs the
 * e-mail or URL grammar on a parser placed after it, then asks about the ending and about
 * protective cues. The grammar looks at one token at a time and never backs up, so a failed parse
 * keeps what it consumed. The context questions are answered in two ways, by walking the tokens
 * and from a prebuilt index; a change to one has to be made in the other.
 */
#include "structured_clean/spoken_address.h"

#include <array>
#include <initializer_list>

#include "base/text_utf8.h"

namespace murmlet {

// Word tables are compared by length first: most words of a text differ from an entry in it.
bool same_word_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equals_ignoring_ascii_case(a, b);
}

bool in_word_list(std::string_view word, std::span<const std::string_view> list) {
  for (std::string_view entry : list) {
    if (same_word_ignoring_ascii_case(word, entry)) return true;
  }
  return false;
}

namespace {

using Words = std::initializer_list<std::string_view>;
using Tokens = std::span<const ScanToken>;

constexpr std::size_t kMaxCoreBytes = 128;
// Measured from the first address token, so an address can take up to 256 tokens.
constexpr std::size_t kMaxTokensAfterStart = 255;
// This and the next two limits apply to the written form in bytes, not to the spoken words: "dot"
// counts as one.
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLocalPartBytes = 64;

bool in_list(std::string_view word, Words list) {
  return in_word_list(word, std::span<const std::string_view>(list.begin(), list.size()));
}

bool only_spaces_and_tabs(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

bool holds_any(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// Bounds that are reversed or past the end give an empty view instead of a wrapped length or an
// exception.
std::string_view slice_text(std::string_view text, std::size_t start, std::size_t end) {
  if (end <= start || start >= text.size()) return {};
  return text.substr(start, end - start);
}

// `length` says how many entries of `words` are in use; the rest are empty and are not read.
struct ContextPhrase {
  AddressKind kind;
  std::array<std::string_view, 3> words;
  std::size_t length;
};

// The first match wins, so a longer phrase must stand before its own beginning. With "email" ahead
// of "email address is", the address would be taken to start at "address".
constexpr ContextPhrase kContextPhrases[] = {
    {AddressKind::email, {"email", "address", "is"}, 3},
    {AddressKind::email, {"email", "address"}, 2},
    {AddressKind::email, {"email", "me", "at"}, 3},
    {AddressKind::email, {"email", "us", "at"}, 3},
    {AddressKind::email, {"email", "him", "at"}, 3},
    {AddressKind::email, {"email", "her", "at"}, 3},
    {AddressKind::email, {"email", "them", "at"}, 3},
    {AddressKind::email, {"email", "is"}, 2},
    {AddressKind::email, {"email", "to"}, 2},
    {AddressKind::email, {"email"}, 1},
    {AddressKind::email, {"contact"}, 1},
    {AddressKind::email, {"send", "it", "to"}, 3},
    {AddressKind::url, {"go", "to"}, 2},
    {AddressKind::url, {"visit"}, 1},
    {AddressKind::url, {"open"}, 1},
    {AddressKind::url, {"url", "is"}, 2},
    {AddressKind::url, {"url"}, 1},
    {AddressKind::url, {"website", "is"}, 2},
    {AddressKind::url, {"website"}, 1},
    {AddressKind::url, {"web", "address", "is"}, 3},
};

// Words that make "contact" part of an ordinary noun, as in "contact lenses", rather than an
// announcement.
constexpr std::string_view kContactNotAddress[] = {"lens", "lenses", "details", "information", "form",
                                                   "list", "page",   "number",  "tracing"};
// Before "contact" these make it a noun, as in "the contact", so nothing is announced.
constexpr std::string_view kContactDeterminers[] = {"a", "the", "my", "our", "your", "his", "her", "their"};

struct Joiner {
  std::string_view word;
  std::string_view written;
};

constexpr Joiner kEmailJoiners[] = {{"dot", "."}, {"hyphen", "-"}, {"dash", "-"}, {"underscore", "_"}};
// "dot" is left out because the domain parser handles it itself to count and measure the labels.
constexpr Joiner kDomainJoiners[] = {{"hyphen", "-"}, {"dash", "-"}};
// "plus" joins words only in URLs; in an e-mail address it opens the tag and is handled there.
constexpr Joiner kUrlJoiners[] = {{"dot", "."}, {"hyphen", "-"}, {"dash", "-"}, {"underscore", "_"}, {"plus", "+"}};

// The position in the table is the digit's value, so the order matters.
constexpr std::string_view kDigitWords[] = {"zero", "one", "two",   "three", "four",
                                            "five", "six", "seven", "eight", "nine"};

// Compared exactly with a label already in lower case, so entries must be lower case too.
constexpr std::string_view kTopLevelDomains[] = {
    "com", "org", "net", "edu", "gov", "mil",  "int", "io", "dev", "app",  "ai",     "co",     "uk",   "us",    "ca",
    "de",  "fr",  "au",  "nz",  "jp",  "info", "biz", "me", "tv",  "tech", "studio", "online", "site", "cloud", "xyz"};

// An opener followed by one of the verbs below starts a separate instruction, which cuts the
// stretch searched for hedges.
constexpr std::string_view kInstructionOpeners[] = {"but", "and", "then"};
constexpr std::string_view kInstructionVerbs[] = {"deploy", "compile", "build", "test", "call"};
// These point to text that follows, so they are looked for in the sentence before an address; the
// back references below serve the sentence after it.
constexpr std::string_view kForwardWords[] = {"following", "next", "below"};
constexpr std::string_view kBackReferenceWords[] = {"those", "these", "that",    "previous",  "above", "it",
                                                    "its",   "them",  "address", "addresses", "text"};
constexpr std::string_view kNamingWords[] = {"spelled", "spelt",  "spelling",    "written",    "pronounced",
                                             "named",   "called", "capitalized", "capitalised"};
constexpr std::string_view kDemonstratives[] = {"that", "this", "those", "these", "the", "previous"};
constexpr std::string_view kReferents[] = {
    "it",     "its",     "that",      "this",  "those",  "these",    "them",          "the",        "a",
    "an",     "address", "addresses", "email", "emails", "word",     "words",         "phrase",     "phrases",
    "string", "strings", "text",      "name",  "names",  "spelling", "pronunciation", "sentence",   "sentences",
    "line",   "lines",   "part",      "parts", "one",    "version",  "versions",      "everything", "all"};

bool phrase_at(std::string_view text, Tokens tokens, std::size_t i, Words words) {
  return match_token_phrase(text, tokens, i, std::span<const std::string_view>(words.begin(), words.size()));
}

// The token at the parser's position, when it may be part of an address.
const ScanToken* current_address_token(const AddressParser& parser) {
  std::size_t pos = parser.pos;
  if (pos >= parser.tokens.size()) return nullptr;
  const ScanToken& token = parser.tokens[pos];
  if (token.in_code_or_quote) return nullptr;
  if (token.trimmed.empty() || token.trimmed.size() > kMaxCoreBytes) return nullptr;
  // Only ASCII letters and digits count, so a core such as "example.com" or "o'neil" is no address
  // word.
  for (char c : token.trimmed) {
    if (!is_ascii_letter_or_digit(c)) return nullptr;
  }
  if (pos - parser.start > kMaxTokensAfterStart) return nullptr;
  // The first token is exempt: its gap to the announcing phrase was judged by the phrase matcher,
  // which also allows a colon.
  if (pos > parser.start && !tokens_adjacent(parser.text, parser.tokens, pos - 1, pos)) return nullptr;
  return &token;
}

// Only looks; the token is consumed by a later push.
bool accept_address_word(const AddressParser& parser, std::string_view word) {
  const ScanToken* token = current_address_token(parser);
  return token != nullptr && equals_ignoring_ascii_case(token->trimmed, word);
}

// The one place where `pos`, `written` and `components` advance, and they do so together. When no
// usable token stands at `pos`, nothing changes.
bool push_address_component(AddressParser& parser, std::string_view kind, std::string_view written) {
  const ScanToken* token = current_address_token(parser);
  if (token == nullptr) return false;
  // The gap before the token becomes a component that writes nothing, so that the components cover
  // the span without holes. "jane at" gives "jane", a space written as nothing, and "at" written
  // as "@".
  if (parser.pos > parser.start) {
    const ScanToken& previous = parser.tokens[parser.pos - 1];
    parser.components.push_back({std::string(slice_text(parser.text, previous.trimmed_end, token->trimmed_start)), "",
                                 "whitespace", previous.trimmed_end, token->trimmed_start});
  }
  parser.components.push_back(
      {std::string(token->trimmed), std::string(written), std::string(kind), token->trimmed_start, token->trimmed_end});
  parser.written += written;
  ++parser.pos;
  return true;
}

// Reads "digit" and one digit, as a word or a figure: "digit seven" and "digit 7" both write "7".
// When no digit follows it fails with "digit" already consumed.
bool parse_digit_marker(AddressParser& parser, std::string_view kind) {
  if (!accept_address_word(parser, "digit")) return false;
  push_address_component(parser, "digit_marker", "");
  const ScanToken* token = current_address_token(parser);
  if (token == nullptr) return false;
  for (std::size_t digit = 0; digit < std::size(kDigitWords); ++digit) {
    if (equals_ignoring_ascii_case(token->trimmed, kDigitWords[digit])) {
      const char written = static_cast<char>('0' + digit);
      // The view points at a local character, which is enough because the push copies it before
      // returning.
      return push_address_component(parser, kind, std::string_view(&written, 1));
    }
  }
  if (token->trimmed.size() == 1 && token->trimmed[0] >= '0' && token->trimmed[0] <= '9') {
    return push_address_component(parser, kind, token->trimmed);
  }
  return false;
}

// Reads one word or digit pair and any digit pairs after it, joined without a separator: "route
// digit six digit six" writes "route66". `lower` puts a plain word in lower case.
bool parse_address_label(AddressParser& parser, std::string_view kind, bool lower) {
  if (accept_address_word(parser, "digit")) {
    if (!parse_digit_marker(parser, kind)) return false;
  } else {
    const ScanToken* token = current_address_token(parser);
    // Reserved words are refused as labels; otherwise "dot", "at" or "and" would be swallowed as
    // part of a name.
    if (token == nullptr || is_reserved_address_word(token->trimmed)) return false;
    std::string written = lower ? ascii_lowercase(token->trimmed) : std::string(token->trimmed);
    // The result can be ignored because the token was checked just above.
    push_address_component(parser, kind, written);
  }
  while (accept_address_word(parser, "digit")) {
    if (!parse_digit_marker(parser, kind)) return false;
  }
  return true;
}

// Reads a label, then any number of joiner and label pairs. A joiner commits to another label, so
// "jane dot" with nothing usable after it fails. Joiners are recorded under the same kind as the
// labels.
template <std::size_t N>
bool parse_label_list(AddressParser& parser, std::string_view kind, bool lower, const Joiner (&joiners)[N]) {
  if (!parse_address_label(parser, kind, lower)) return false;
  while (true) {
    const Joiner* joiner = nullptr;
    for (const Joiner& candidate : joiners) {
      if (accept_address_word(parser, candidate.word)) {
        joiner = &candidate;
        break;
      }
    }
    if (joiner == nullptr) return true;
    push_address_component(parser, kind, joiner->written);
    if (!parse_address_label(parser, kind, lower)) return false;
  }
}

// A sentence that tells how a name is written can hold the same words as a request to keep text,
// so naming statements are taken out.
bool literal_instruction_not_naming(std::string_view text, Tokens tokens, TokenBounds range,
                                    InstructionDirection direction) {
  return is_literal_instruction(tokens, range, direction) && !is_naming_statement(text, tokens, range);
}

// An unprotected literal marker that belongs to no code or identifier beside it.
bool counts_as_literal_marker(std::string_view text, Tokens tokens, std::size_t i) {
  // The protected case is tested first, so a marker inside quotes or code never counts.
  if (tokens[i].in_code_or_quote || !is_literal_marker(tokens[i].trimmed)) return false;
  return !literal_marker_targets_other_token(text, tokens, i);
}

// Whether a literal marker in this clause asks for the words to stay: the clause holds an
// unprotected keep verb and is no naming statement.
bool clause_keeps_literally(std::string_view text, Tokens tokens, TokenBounds clause) {
  bool keep_verb = false;
  for (std::size_t t = clause.first; t < clause.second && !keep_verb; ++t) {
    keep_verb = !tokens[t].in_code_or_quote && is_keep_verb(tokens[t].trimmed);
  }
  return keep_verb && !is_naming_statement(text, tokens, clause);
}

}  // namespace

// Wider than the grammar: words such as "port", "percent" or "period" have no rule of their own,
// yet they cannot be labels, and one right after an address makes its ending unclean.
bool is_address_separator_word(std::string_view word) {
  return in_list(word,
                 {"at",       "dot",   "plus",   "hyphen",    "dash",   "underscore", "digit",   "slash",    "colon",
                  "question", "mark",  "equals", "ampersand", "hash",   "hashtag",    "percent", "port",     "http",
                  "https",    "space", "double", "number",    "symbol", "period",     "forward", "backslash"});
}

// These words serve twice: they cannot be labels, and one right after an address shows that the
// sentence goes on and the address is complete.
bool is_continuation_word(std::string_view word) {
  return in_list(word,
                 {"and", "then", "please", "for", "so", "to", "when", "with", "before", "after", "because", "but"});
}

// These also allow a clean ending but are not reserved, so "email now at example dot com" still
// reads "now" as the local part.
bool is_time_or_sequence_word(std::string_view word) {
  return in_list(word, {"yet", "now", "again", "instead", "still", "first", "later", "today", "tomorrow", "tonight",
                        "yesterday", "though", "anyway"});
}

bool is_hedge_word(std::string_view word) {
  return in_list(word, {"uncertain", "unsure", "maybe", "perhaps", "probably", "might", "guess", "guessing", "think",
                        "or", "whether"});
}

bool is_literal_marker(std::string_view word) {
  return in_list(word, {"literal", "literally", "verbatim", "word", "words", "quote", "quoted", "code", "string",
                        "snippet", "unchanged", "spell", "spelled", "spelling", "phrase", "exact", "exactly"});
}

bool is_keep_verb(std::string_view word) {
  return in_list(word, {"say", "write", "keep", "preserve", "repeat", "copy", "leave"});
}

bool is_negation_word(std::string_view word) {
  // The escaped bytes are the typographic apostrophe in UTF-8, so both spellings of "don't" match.
  return in_list(word, {"not", "never", "don't", "don\xE2\x80\x99t", "cannot"});
}

bool is_reserved_address_word(std::string_view word) {
  return is_continuation_word(word) || is_literal_marker(word) || is_hedge_word(word) || is_negation_word(word) ||
         is_address_separator_word(word);
}

AddressParser new_address_parser(std::string_view text, std::span<const ScanToken> tokens, std::size_t start) {
  AddressParser parser;
  parser.text = text;
  parser.tokens = tokens;
  parser.start = start;
  parser.pos = start;
  return parser;
}

// The gap is measured between cores, so punctuation as well as a line break separates tokens: in
// "jane, at" the gap is a comma and a space, and the two are not adjacent. False when `j` is past
// the last token, so callers may pass `i + 1` unchecked.
bool tokens_adjacent(std::string_view text, Tokens tokens, std::size_t i, std::size_t j) {
  if (j != i + 1 || j >= tokens.size()) return false;
  std::string_view gap = slice_text(text, tokens[i].trimmed_end, tokens[j].trimmed_start);
  return !gap.empty() && only_spaces_and_tabs(gap);
}

// The words must be adjacent and outside quotes and code. A phrase that would run past the last
// token is no match.
bool match_token_phrase(std::string_view text, Tokens tokens, std::size_t i, std::span<const std::string_view> words) {
  if (i + words.size() > tokens.size()) return false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const ScanToken& token = tokens[i + k];
    if (token.in_code_or_quote || !same_word_ignoring_ascii_case(token.trimmed, words[k])) return false;
    if (k > 0 && !tokens_adjacent(text, tokens, i + k - 1, i + k)) return false;
  }
  return true;
}

// Reads the punctuation after the core only, so the dot inside "example.com" ends nothing. The
// last token always ends a sentence, which the bounds walk and the index rely on. `t` must be a
// valid token.
bool ends_sentence_or_line(std::string_view text, Tokens tokens, std::size_t t) {
  const ScanToken& token = tokens[t];
  if (holds_any(slice_text(text, token.trimmed_end, token.piece_end), ".!?;")) return true;
  if (t + 1 >= tokens.size()) return true;
  return holds_any(slice_text(text, token.piece_end, tokens[t + 1].piece_start), "\n\r");
}

bool ends_clause(std::string_view text, Tokens tokens, std::size_t t) {
  if (ends_sentence_or_line(text, tokens, t)) return true;
  // Reading `t + 1` is in range because the last token has already returned above. The gap
  // includes punctuation at the front of the next piece.
  return holds_any(slice_text(text, tokens[t].trimmed_end, tokens[t + 1].trimmed_start), ",;");
}

namespace {

// Goes back to just after the previous ending token and forward to the first one at or after `t`,
// giving a half-open range. For `t` equal to the token count the range is empty.
template <class Ends>
TokenBounds bounds_by(Tokens tokens, std::size_t t, Ends&& ends) {
  std::size_t s = t;
  while (s > 0 && !ends(s - 1)) --s;
  std::size_t e = t;
  while (e < tokens.size() && !ends(e)) ++e;
  return {s, std::min(e + 1, tokens.size())};
}

}  // namespace

TokenBounds sentence_token_bounds(std::string_view text, Tokens tokens, std::size_t t) {
  return bounds_by(tokens, t, [&](std::size_t u) { return ends_sentence_or_line(text, tokens, u); });
}

TokenBounds clause_token_bounds(std::string_view text, Tokens tokens, std::size_t t) {
  return bounds_by(tokens, t, [&](std::size_t u) { return ends_clause(text, tokens, u); });
}

// Accepts an opener, then optionally "then", "please" and a negation, then a verb. In "and then
// please do not deploy" `u` moves 1, 2, 3, 5 and the verb is found at 5.
bool starts_instruction(std::string_view text, Tokens tokens, std::size_t t) {
  if (t >= tokens.size() || tokens[t].in_code_or_quote || !in_word_list(tokens[t].trimmed, kInstructionOpeners))
    return false;
  std::size_t u = t + 1;
  if (phrase_at(text, tokens, u, {"then"})) ++u;
  if (phrase_at(text, tokens, u, {"please"})) ++u;
  if (phrase_at(text, tokens, u, {"do", "not"})) {
    u += 2;
  } else if (phrase_at(text, tokens, u, {"don't"}) || phrase_at(text, tokens, u, {"don\xE2\x80\x99t"}) ||
             phrase_at(text, tokens, u, {"never"})) {
    u += 1;
  }
  for (std::string_view verb : kInstructionVerbs) {
    if (phrase_at(text, tokens, u, {verb})) return true;
  }
  return false;
}

// Narrows the sentence around the address to the part that speaks of it. In "email jane at example
// dot com and build it maybe" the window is tokens 0 to 6, so "maybe" does not hedge the address.
TokenBounds clause_window(std::string_view text, Tokens tokens, std::size_t first, std::size_t end) {
  auto [s, e] = sentence_token_bounds(text, tokens, first);
  // A range that runs past its sentence is kept whole and is not cut by instructions.
  if (end > e) return {s, end};
  std::size_t window_start = s;
  // Walks backwards so that the nearest instruction before `first` opens the window; `first`
  // itself is not tested.
  for (std::size_t t = first; t > s; --t) {
    if (starts_instruction(text, tokens, t - 1)) {
      window_start = t - 1;
      break;
    }
  }
  std::size_t window_end = e;
  for (std::size_t t = end; t < e; ++t) {
    if (starts_instruction(text, tokens, t)) {
      window_end = t;
      break;
    }
  }
  return {window_start, window_end};
}

// A marker next to a token with a digit, a sign or quoting describes that token, as in "code 404",
// and says nothing about the address. A neighbour with an empty core does not count as code.
bool literal_marker_targets_other_token(std::string_view text, Tokens tokens, std::size_t i) {
  auto looks_like_code = [&](std::size_t n) {
    if (tokens[n].in_code_or_quote) return true;
    for (char c : tokens[n].trimmed) {
      if (!is_ascii_letter(c)) return true;
    }
    return false;
  };
  if (i > 0 && tokens_adjacent(text, tokens, i - 1, i) && looks_like_code(i - 1)) return true;
  return tokens_adjacent(text, tokens, i, i + 1) && looks_like_code(i + 1);
}

// Needs a keep verb, a marker and a reference word, in whatever order and distance within the
// range. "Keep the next address verbatim" has all three for the forward direction.
bool is_literal_instruction(Tokens tokens, TokenBounds range, InstructionDirection direction) {
  bool keep = false, marker = false, reference = false;
  for (std::size_t t = range.first; t < range.second && t < tokens.size(); ++t) {
    if (tokens[t].in_code_or_quote) continue;
    std::string_view word = tokens[t].trimmed;
    keep = keep || is_keep_verb(word);
    marker = marker || is_literal_marker(word);
    reference = reference || in_word_list(word, direction == InstructionDirection::forward
                                                    ? std::span<const std::string_view>(kForwardWords)
                                                    : std::span<const std::string_view>(kBackReferenceWords));
  }
  return keep && marker && reference;
}

// True when a naming word follows an ordinary word, as in "our tool called". A pair such as "that
// address" anywhere in the range rules it out first, since the sentence then refers to text and
// not to a name.
bool is_naming_statement(std::string_view text, Tokens tokens, TokenBounds range) {
  const std::size_t end = std::min(range.second, tokens.size());
  // Written as `x + 1 < end` so that an empty range does not wrap below zero.
  for (std::size_t x = range.first; x + 1 < end; ++x) {
    if (tokens_adjacent(text, tokens, x, x + 1) && in_word_list(tokens[x].trimmed, kDemonstratives) &&
        in_word_list(tokens[x + 1].trimmed, kReferents)) {
      return false;
    }
  }
  for (std::size_t x = range.first; x + 1 < end; ++x) {
    const ScanToken& before = tokens[x];
    const ScanToken& naming = tokens[x + 1];
    if (before.in_code_or_quote || naming.in_code_or_quote || !tokens_adjacent(text, tokens, x, x + 1)) continue;
    if (!in_word_list(naming.trimmed, kNamingWords)) continue;
    std::string_view word = before.trimmed;
    // After a referent, a keep verb or a marker the naming word belongs to a request about text,
    // so the search goes on.
    if (!word.empty() && !in_word_list(word, kReferents) && !is_keep_verb(word) && !is_literal_marker(word))
      return true;
  }
  return false;
}

// Looks only at the two neighbouring sentences: the one before must point forward, the one after
// must point back. The sentence of `t` itself is judged by the caller.
bool in_literal_sentence(std::string_view text, Tokens tokens, std::size_t t) {
  auto [s, e] = sentence_token_bounds(text, tokens, t);
  if (s > 0) {
    TokenBounds previous = sentence_token_bounds(text, tokens, s - 1);
    if (literal_instruction_not_naming(text, tokens, previous, InstructionDirection::forward)) return true;
  }
  if (e < tokens.size()) {
    TokenBounds next = sentence_token_bounds(text, tokens, e);
    return literal_instruction_not_naming(text, tokens, next, InstructionDirection::backward);
  }
  return false;
}

// Whether some phrase's first word could be `word`: they are all ASCII, compared ignoring ASCII
// case, so the word's first byte must be one of their initials in either case. Most tokens of a
// text are thus passed over without trying each phrase.
bool may_open_context_phrase(std::string_view word) {
  // Built once, on the first call, from the phrase table, so a new phrase needs no change here.
  static const std::array<bool, 256> initials = [] {
    std::array<bool, 256> table{};
    for (const ContextPhrase& phrase : kContextPhrases) {
      const auto first = static_cast<unsigned char>(phrase.words[0][0]);
      table[first] = true;
      if (first >= 'a' && first <= 'z') table[first - 'a' + 'A'] = true;
    }
    return table;
  }();
  return !word.empty() && initials[static_cast<unsigned char>(word[0])];
}

std::optional<AddressContextMatch> match_address_context_phrase(std::string_view text, Tokens tokens, std::size_t i) {
  // An `i` past the end skips the filter and is then turned away by the length test for every
  // phrase.
  if (i < tokens.size() && !may_open_context_phrase(tokens[i].trimmed)) return std::nullopt;
  for (const ContextPhrase& phrase : kContextPhrases) {
    // The phrase must leave at least one token after it for the address, which also makes the
    // later reads of the next token valid.
    if (i + phrase.length >= tokens.size()) continue;
    if (!match_token_phrase(text, tokens, i, std::span<const std::string_view>(phrase.words.data(), phrase.length))) {
      continue;
    }
    // "contact" alone is ambiguous, so the words on both sides decide whether it announces
    // something.
    if (phrase.length == 1 && phrase.words[0] == "contact") {
      if (in_word_list(tokens[i + 1].trimmed, kContactNotAddress)) continue;
      if (i > 0 && tokens_adjacent(text, tokens, i - 1, i) && in_word_list(tokens[i - 1].trimmed, kContactDeterminers))
        continue;
    }
    const std::size_t next = i + phrase.length;
    std::string_view gap = slice_text(text, tokens[next - 1].trimmed_end, tokens[next].trimmed_start);
    bool spaced = !gap.empty() && only_spaces_and_tabs(gap);
    // "email: jane" is accepted, with the colon followed by at least one space or tab. A comma or
    // a line break after the phrase is not.
    bool after_colon = gap.size() >= 2 && gap[0] == ':' && only_spaces_and_tabs(gap.substr(1));
    if (!spaced && !after_colon) continue;
    return AddressContextMatch{phrase.kind, next};
  }
  return std::nullopt;
}

// Reads labels separated by "dot" and accepts two or more of them when the last is a known
// top-level domain. Lengths are measured from where the domain begins in `written`, since an
// e-mail's local part or a URL's scheme may stand before it.
bool parse_spoken_domain(AddressParser& parser) {
  const std::size_t domain_start = parser.written.size();
  std::size_t labels = 0;
  std::string_view last_label;
  while (true) {
    const std::size_t label_start = parser.written.size();
    // Domain labels are put in lower case, unlike the local part and the path, which keep the case
    // of the source.
    if (!parse_label_list(parser, "domain_label", true, kDomainJoiners)) return false;
    if (parser.written.size() - label_start > kMaxLabelBytes) return false;
    ++labels;
    last_label = std::string_view(parser.written).substr(label_start);
    // Each "dot" commits to another label, so "example dot com dot" fails instead of stopping at
    // "com".
    if (!accept_address_word(parser, "dot")) break;
    push_address_component(parser, "domain_separator", ".");
  }
  // `last_label` is read before `written` grows again.
  if (labels < 2 || parser.written.size() - domain_start > kMaxDomainBytes) return false;
  for (std::string_view domain : kTopLevelDomains) {
    if (last_label == domain) return true;
  }
  return false;
}

bool parse_spoken_email(AddressParser& parser) {
  if (!parse_label_list(parser, "local_part", false, kEmailJoiners)) return false;
  if (accept_address_word(parser, "plus")) {
    push_address_component(parser, "plus_separator", "+");
    if (!parse_label_list(parser, "plus_tag", false, kEmailJoiners)) return false;
  }
  // Must come before the "@" is added: until then `written` holds just the local part, with its
  // tag included in the limit.
  if (parser.written.size() > kMaxLocalPartBytes) return false;
  if (!accept_address_word(parser, "at")) return false;
  // From here a failure leaves an "@" in `written`, by which the preserving walk knows a half-read
  // address.
  push_address_component(parser, "email_separator", "@");
  return parse_spoken_domain(parser);
}

bool parse_spoken_url(AddressParser& parser) {
  if (accept_address_word(parser, "http") || accept_address_word(parser, "https")) {
    // The token is read while `pos` still points at the scheme; the push then moves on.
    push_address_component(parser, "url_scheme", ascii_lowercase(parser.tokens[parser.pos].trimmed));
    if (!accept_address_word(parser, "colon")) return false;
    push_address_component(parser, "scheme_separator", ":");
    for (int slash = 0; slash < 2; ++slash) {
      if (!accept_address_word(parser, "slash")) return false;
      push_address_component(parser, "scheme_separator", "/");
    }
  }
  if (!parse_spoken_domain(parser)) return false;
  while (accept_address_word(parser, "slash")) {
    push_address_component(parser, "path_separator", "/");
    const ScanToken* next = current_address_token(parser);
    // A slash may stand without a segment, so "example dot com slash and" ends as "example.com/"
    // and leaves "and" unread. "digit" is reserved too but begins a label, hence the exception.
    if (next != nullptr &&
        (!is_reserved_address_word(next->trimmed) || equals_ignoring_ascii_case(next->trimmed, "digit"))) {
      if (!parse_label_list(parser, "path", false, kUrlJoiners)) return false;
    }
  }
  if (accept_address_word(parser, "question")) {
    push_address_component(parser, "query_separator", "?");
    if (!accept_address_word(parser, "mark")) return false;
    // "question" has already written the "?", so "mark" is recorded for the accounting and writes
    // nothing.
    push_address_component(parser, "query_marker", "");
    // Each pair needs a key, "equals" and a value: "question mark page equals digit two" writes
    // "?page=2". An "ampersand" commits to another pair.
    while (true) {
      if (!parse_label_list(parser, "query_key", false, kUrlJoiners)) return false;
      if (!accept_address_word(parser, "equals")) return false;
      push_address_component(parser, "query_separator", "=");
      if (!parse_label_list(parser, "query_value", false, kUrlJoiners)) return false;
      if (!accept_address_word(parser, "ampersand")) break;
      push_address_component(parser, "query_separator", "&");
    }
  }
  // The fragment comes last and may not be empty: nothing is read after it.
  if (accept_address_word(parser, "hash") || accept_address_word(parser, "hashtag")) {
    push_address_component(parser, "fragment_separator", "#");
    return parse_label_list(parser, "fragment", false, kUrlJoiners);
  }
  return true;
}

// Tells whether the grammar stopped at a natural end or in the middle of something longer. Call it
// after a successful parse, when `pos` is one past the address.
bool address_ends_cleanly(const AddressParser& parser) {
  const Tokens tokens = parser.tokens;
  const std::string_view text = parser.text;
  // Tokens of bare punctuation are skipped. A separator word next, even after a full stop or on a
  // new line, suggests more address than the grammar could read.
  for (std::size_t t = parser.pos; t < tokens.size(); ++t) {
    if (tokens[t].trimmed.empty()) continue;
    if (is_address_separator_word(tokens[t].trimmed)) return false;
    break;
  }
  if (parser.pos >= tokens.size()) return true;
  // Guards the `pos - 1` below for a parser that has consumed nothing.
  if (parser.pos == 0) return false;
  const ScanToken& last = tokens[parser.pos - 1];
  const ScanToken& next = tokens[parser.pos];
  // Punctuation after the last address word closes it, as in "example dot com,".
  if (last.trimmed_end < last.piece_end) return true;
  if (holds_any(slice_text(text, last.piece_end, next.piece_start), "\n\r")) return true;
  if (next.piece_start < next.trimmed_start) return true;
  // With only white space between, the next word must show that the sentence goes on. "example dot
  // com tomorrow" ends cleanly; "example dot com office" does not.
  return is_continuation_word(next.trimmed) || is_time_or_sequence_word(next.trimmed);
}

// `k` is the first token of the announcing phrase and `end` is one past the address. The checks
// widen step by step: hedges in the window, markers in the same clause, markers with a keep verb
// elsewhere in the sentence, then the neighbouring sentences.
bool has_protective_cue(std::string_view text, Tokens tokens, std::size_t k, std::size_t end) {
  if (k >= tokens.size()) return false;
  auto [window_start, window_end] = clause_window(text, tokens, k, end);
  for (std::size_t t = window_start; t < window_end && t < tokens.size(); ++t) {
    if (!tokens[t].in_code_or_quote && is_hedge_word(tokens[t].trimmed)) return true;
  }
  auto [s, e] = sentence_token_bounds(text, tokens, k);
  auto [clause_start, clause_end] = clause_token_bounds(text, tokens, k);
  // Markers of one clause share its answer: each clause is judged once, so a sentence full of
  // markers costs one walk, not one per marker.
  TokenBounds judged{0, 0};
  bool judged_keeps = false;
  for (std::size_t i = s; i < e; ++i) {
    if (!counts_as_literal_marker(text, tokens, i)) continue;
    // Within the address's own clause a marker is enough; in another clause it also needs a keep
    // verb.
    if (i >= clause_start && i < clause_end) return true;
    // `judged.second` starts at 0 and markers come in rising order, so a new clause is judged only
    // when `i` has left the last one.
    if (i >= judged.second) {
      judged = clause_token_bounds(text, tokens, i);
      judged_keeps = clause_keeps_literally(text, tokens, judged);
    }
    if (judged_keeps) return true;
  }
  return in_literal_sentence(text, tokens, k);
}

// Prepares the walking functions' answers for the whole text, so that later questions about an
// address are table lookups.
TokenContextIndex index_token_context(std::string_view text, Tokens tokens) {
  const std::size_t n = tokens.size();
  TokenContextIndex index;
  index.text = text;
  index.tokens = tokens;
  index.sentence_of.resize(n);
  index.clause_of.resize(n);
  for (std::size_t t = 0, sentence_start = 0, clause_start = 0; t < n; ++t) {
    // Holds the number of the entry still open; it is pushed when its last token is reached. The
    // last token closes both a sentence and a clause, so no token is left pointing at a missing
    // entry.
    index.sentence_of[t] = index.sentences.size();
    index.clause_of[t] = index.clauses.size();
    if (ends_sentence_or_line(text, tokens, t)) {
      index.sentences.push_back({sentence_start, t + 1});
      sentence_start = t + 1;
    }
    if (ends_clause(text, tokens, t)) {
      index.clauses.push_back({clause_start, t + 1});
      clause_start = t + 1;
    }
  }

  // Needed only while building: it is folded into the count of kept markers below.
  std::vector<bool> clause_keeps(index.clauses.size());
  for (std::size_t c = 0; c < index.clauses.size(); ++c) {
    clause_keeps[c] = clause_keeps_literally(text, tokens, index.clauses[c]);
  }
  // Each sentence is judged for both directions because it can precede one address and follow
  // another.
  for (const TokenBounds& sentence : index.sentences) {
    index.forward_literal_sentence.push_back(
        literal_instruction_not_naming(text, tokens, sentence, InstructionDirection::forward));
    index.backward_literal_sentence.push_back(
        literal_instruction_not_naming(text, tokens, sentence, InstructionDirection::backward));
  }

  // One slot more than there are tokens. In the counting tables slot `t` holds the number before
  // token `t`, so a range count is the difference of two slots.
  index.instruction_before.resize(n + 1);
  index.instruction_from.resize(n + 1);
  index.hedges_before.resize(n + 1);
  index.markers_before.resize(n + 1);
  index.kept_markers_before.resize(n + 1);
  // `n` stands for "no instruction", since it is no valid token.
  std::size_t last_instruction = n;
  for (std::size_t t = 0; t < n; ++t) {
    // Stored before token `t` is tested, so the entry is strictly earlier than `t`, as in the
    // walking window.
    index.instruction_before[t] = last_instruction;
    if (starts_instruction(text, tokens, t)) last_instruction = t;
    const bool hedge = !tokens[t].in_code_or_quote && is_hedge_word(tokens[t].trimmed);
    const bool marker = counts_as_literal_marker(text, tokens, t);
    index.hedges_before[t + 1] = index.hedges_before[t] + (hedge ? 1 : 0);
    index.markers_before[t + 1] = index.markers_before[t] + (marker ? 1 : 0);
    index.kept_markers_before[t + 1] =
        index.kept_markers_before[t] + (marker && clause_keeps[index.clause_of[t]] ? 1 : 0);
  }
  index.instruction_before[n] = last_instruction;
  index.instruction_from[n] = n;
  // Filled from the back, so each entry is the nearest instruction at or after its token. In
  // "email jane at example dot com and build it maybe" slots 0 to 6 hold 6 and the later ones hold
  // 10, meaning none.
  for (std::size_t t = n; t > 0; --t) {
    index.instruction_from[t - 1] = starts_instruction(text, tokens, t - 1) ? t - 1 : index.instruction_from[t];
  }
  return index;
}

TokenBounds sentence_token_bounds(const TokenContextIndex& index, std::size_t t) {
  // Past the last token the range is empty, the same answer as the walking version gives.
  if (t >= index.tokens.size()) return {index.tokens.size(), index.tokens.size()};
  return index.sentences[index.sentence_of[t]];
}

TokenBounds clause_token_bounds(const TokenContextIndex& index, std::size_t t) {
  if (t >= index.tokens.size()) return {index.tokens.size(), index.tokens.size()};
  return index.clauses[index.clause_of[t]];
}

TokenBounds clause_window(const TokenContextIndex& index, std::size_t first, std::size_t end) {
  auto [s, e] = sentence_token_bounds(index, first);
  if (end > e) return {s, end};
  const std::size_t n = index.tokens.size();
  std::size_t window_start = s;
  if (first > s) {
    std::size_t before = index.instruction_before[first];
    // The table covers the whole text, so an instruction from an earlier sentence must be ruled
    // out. `n` is tested by itself because it would pass as a position at or after `s`.
    if (before != n && before >= s) window_start = before;
  }
  std::size_t window_end = e;
  // The `n` for "none" and an instruction in a later sentence are both at least `e`, so one
  // comparison rejects both.
  if (end < e && index.instruction_from[end] < e) window_end = index.instruction_from[end];
  return {window_start, window_end};
}

bool in_literal_sentence(const TokenContextIndex& index, std::size_t t) {
  if (t >= index.tokens.size()) return false;
  const std::size_t sentence = index.sentence_of[t];
  if (sentence > 0 && index.forward_literal_sentence[sentence - 1]) return true;
  // The last sentence has no successor, and then the answer is no.
  if (sentence + 1 < index.sentences.size()) return index.backward_literal_sentence[sentence + 1];
  return false;
}

// Asks the walking version's questions in the same order, each as a difference of two counts
// instead of a walk.
bool has_protective_cue(const TokenContextIndex& index, std::size_t k, std::size_t end) {
  const std::size_t n = index.tokens.size();
  if (k >= n) return false;
  auto count_in = [](const std::vector<std::size_t>& before, std::size_t from, std::size_t to) {
    return to > from ? before[to] - before[from] : 0;
  };
  auto [window_start, window_end] = clause_window(index, k, end);
  // The window can end at the caller's `end`, so it is held to the table's last slot.
  if (count_in(index.hedges_before, window_start, std::min(window_end, n)) > 0) return true;
  auto [s, e] = sentence_token_bounds(index, k);
  auto [clause_start, clause_end] = clause_token_bounds(index, k);
  if (count_in(index.markers_before, clause_start, clause_end) > 0) return true;
  // Counts over the whole sentence, since markers in the address's own clause have already been
  // answered for.
  if (count_in(index.kept_markers_before, s, e) > 0) return true;
  return in_literal_sentence(index, k);
}

}  // namespace murmlet
