#pragma once
// Recognisers of e-mail addresses and web addresses spoken word by word ("john dot smith at
// example dot com"): the phrases that announce one, the grammars that read one into its written
// form piece by piece, the check that it ends cleanly, and the cues (hedges, literal or verbatim
// requests, statements about spelling or naming) that ask for the words to stay as spoken.
// Part of structured clean. Every function reads the scan of `source_scan.h` forward only and is
// pure; words are compared with a token's core, ignoring ASCII case.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "structured_clean/source_scan.h"

namespace murmlet {

enum class AddressKind { email, url };

struct AddressContextMatch {
  AddressKind kind = AddressKind::email;
  std::size_t first_address_token = 0;
  friend bool operator==(const AddressContextMatch&, const AddressContextMatch&) = default;
};

// One accounted piece of an address: the exact source text, what it is written as, the
// grammar's name for it ("local_part", "whitespace" for the gap between two tokens, ...), and its
// byte offsets.
struct AddressComponent {
  std::string source;
  std::string written;
  std::string kind;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const AddressComponent&, const AddressComponent&) = default;
};

// The state of one parse. `pos` is the next token to read; after a parse, the index after the
// last consumed token. A failed parse keeps what it consumed.
struct AddressParser {
  std::vector<AddressComponent> components;
  std::string written;
  std::string_view text;
  std::span<const ScanToken> tokens;
  std::size_t start = 0;
  std::size_t pos = 0;
};

AddressParser new_address_parser(std::string_view text, std::span<const ScanToken> tokens, std::size_t start);

// The phrase at token `i` that announces an address, with the index of the address's first token.
std::optional<AddressContextMatch> match_address_context_phrase(std::string_view text,
                                                                std::span<const ScanToken> tokens, std::size_t i);

bool parse_spoken_domain(AddressParser& parser);
bool parse_spoken_email(AddressParser& parser);
bool parse_spoken_url(AddressParser& parser);

// After a successful parse: false when the spoken address goes on past what was parsed, or a
// plain word follows it directly.
bool address_ends_cleanly(const AddressParser& parser);

// Whether the address announced at token `k` and ending before token `end` must stay as spoken.
bool has_protective_cue(std::string_view text, std::span<const ScanToken> tokens, std::size_t k, std::size_t end);

// Half-open token index ranges.
using TokenBounds = std::pair<std::size_t, std::size_t>;

enum class InstructionDirection { forward, backward };

// Whether `a` and `b` are one word, ASCII letters compared without case.
bool same_word_ignoring_ascii_case(std::string_view a, std::string_view b);
// Whether `word` is an entry of `list`, compared as same_word_ignoring_ascii_case does.
bool in_word_list(std::string_view word, std::span<const std::string_view> list);

bool tokens_adjacent(std::string_view text, std::span<const ScanToken> tokens, std::size_t i, std::size_t j);
bool match_token_phrase(std::string_view text, std::span<const ScanToken> tokens, std::size_t i,
                        std::span<const std::string_view> words);
bool ends_sentence_or_line(std::string_view text, std::span<const ScanToken> tokens, std::size_t t);
bool ends_clause(std::string_view text, std::span<const ScanToken> tokens, std::size_t t);
TokenBounds sentence_token_bounds(std::string_view text, std::span<const ScanToken> tokens, std::size_t t);
TokenBounds clause_token_bounds(std::string_view text, std::span<const ScanToken> tokens, std::size_t t);
TokenBounds clause_window(std::string_view text, std::span<const ScanToken> tokens, std::size_t first, std::size_t end);
bool starts_instruction(std::string_view text, std::span<const ScanToken> tokens, std::size_t t);
bool literal_marker_targets_other_token(std::string_view text, std::span<const ScanToken> tokens, std::size_t i);
bool is_literal_instruction(std::span<const ScanToken> tokens, TokenBounds range, InstructionDirection direction);
bool is_naming_statement(std::string_view text, std::span<const ScanToken> tokens, TokenBounds range);
bool in_literal_sentence(std::string_view text, std::span<const ScanToken> tokens, std::size_t t);

// The sentences and clauses of one scan with what the cue checks ask of them, worked out once in
// a single pass, so that a caller asking about every token of a long unpunctuated text does not
// walk the same sentence again for each one. Every answer equals that of the function of the
// same name above. Views into the text and the tokens, which must outlive it.
struct TokenContextIndex {
  std::string_view text;
  std::span<const ScanToken> tokens;
  std::vector<std::size_t> sentence_of;  // per token: its sentence's index in `sentences`
  std::vector<TokenBounds> sentences;
  std::vector<std::size_t> clause_of;
  std::vector<TokenBounds> clauses;
  // Per index t up to the token count: the last token before t that starts an instruction (the
  // token count when none) and the first at or after t (the token count when none).
  std::vector<std::size_t> instruction_before;
  std::vector<std::size_t> instruction_from;
  // Prefix counts per index t up to the token count, of tokens before t: unprotected hedge words;
  // literal markers that belong to no other token; those of them whose own clause holds a keep
  // verb and is no naming statement.
  std::vector<std::size_t> hedges_before;
  std::vector<std::size_t> markers_before;
  std::vector<std::size_t> kept_markers_before;
  // Per sentence: whether it is a forward (backward) literal instruction that is no naming
  // statement.
  std::vector<bool> forward_literal_sentence;
  std::vector<bool> backward_literal_sentence;
};

TokenContextIndex index_token_context(std::string_view text, std::span<const ScanToken> tokens);

TokenBounds sentence_token_bounds(const TokenContextIndex& index, std::size_t t);
TokenBounds clause_token_bounds(const TokenContextIndex& index, std::size_t t);
TokenBounds clause_window(const TokenContextIndex& index, std::size_t first, std::size_t end);
bool in_literal_sentence(const TokenContextIndex& index, std::size_t t);
bool has_protective_cue(const TokenContextIndex& index, std::size_t k, std::size_t end);

// The word lists of the recognisers.
bool is_address_separator_word(std::string_view word);
bool is_continuation_word(std::string_view word);
bool is_time_or_sequence_word(std::string_view word);
bool is_hedge_word(std::string_view word);
bool is_literal_marker(std::string_view word);
bool is_keep_verb(std::string_view word);
bool is_negation_word(std::string_view word);
bool is_reserved_address_word(std::string_view word);

}  // namespace murmlet
