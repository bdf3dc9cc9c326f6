#include "punctuation/tokenizer_json.h"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <fmt/format.h>
#include <queue>
#include <span>
#include <tuple>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "base/text_utf8.h"
#include "json/json.h"
#include "platform/files.h"

namespace murmlet {

namespace {

using json::Value;

template <class T>
using Loaded = std::expected<T, std::string>;

std::unexpected<std::string> refuse_tokenizer(std::string reason) { return std::unexpected(std::move(reason)); }

std::uint64_t merge_pair(std::uint32_t left, std::uint32_t right) { return (std::uint64_t{left} << 32) | right; }

// Fibonacci hashing spreads the pairs, whose low halves are small ids, over the whole table.
std::size_t merge_slot_index(std::uint64_t pair, std::size_t mask) {
  std::uint64_t h = pair * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(h ^ (h >> 32)) & mask;
}

// At most three quarters full: a probe rarely goes past its first cache line, and the Qwen
// table of 151,387 merges takes 4 MB rather than 8, which stays in cache better between the
// model's runs.
void size_merge_table(TokenizerMergeTable& table, std::size_t merges) {
  std::size_t size = 16;
  while (size < merges + merges / 3 + 1) size *= 2;
  table.slots.assign(size, TokenizerMergeSlot{});
  table.count = 0;
}

// The first merge of a pair has the best rank; later copies never apply, so they are dropped.
void insert_merge(TokenizerMergeTable& table, std::uint64_t pair, TokenizerMerge merge) {
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t i = merge_slot_index(pair, mask);; i = (i + 1) & mask) {
    TokenizerMergeSlot& slot = table.slots[i];
    if (slot.rank_plus_one == 0) {
      slot = {.pair = pair, .rank_plus_one = merge.rank + 1, .merged_id = merge.merged_id};
      ++table.count;
      return;
    }
    if (slot.pair == pair) return;
  }
}

const TokenizerMergeSlot* find_merge(const TokenizerMergeTable& table, std::uint64_t pair) {
  if (table.slots.empty()) return nullptr;
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t i = merge_slot_index(pair, mask);; i = (i + 1) & mask) {
    const TokenizerMergeSlot& slot = table.slots[i];
    if (slot.rank_plus_one == 0) return nullptr;
    if (slot.pair == pair) return &slot;
  }
}

// The index of a one-character token below U+0800 in Tokenizer::short_character_ids: its code
// point, for the shortest (the only valid) encoding of it; nothing for any other bytes.
std::optional<std::size_t> short_character_index(std::string_view character) {
  const auto lead = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) {
    if (lead < 0x80) return lead;
    return std::nullopt;
  }
  if (character.size() != 2 || lead < 0xC2 || lead > 0xDF) return std::nullopt;
  const auto trail = static_cast<unsigned char>(character[1]);
  if ((trail & 0xC0) != 0x80) return std::nullopt;
  return (std::size_t{lead & 0x1FU} << 6) | (trail & 0x3FU);
}

constexpr std::size_t kTokenizerJsonMaxBytes = 64ull << 20;
constexpr std::size_t kShortCharacterLimit = 0x800;
constexpr std::size_t kReusedPiecesMinBytes = 64;

// The byte-level alphabet: the printable bytes stand for themselves, every other byte for a
// character from U+0100 upwards, in byte order.
const std::array<std::string, 256>& byte_level_characters() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> characters;
    char32_t next = 256;
    for (unsigned byte = 0; byte < 256; ++byte) {
      const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
      const char32_t c = printable ? static_cast<char32_t>(byte) : next++;
      std::string& text = characters[byte];
      if (c < 0x80) {
        text.push_back(static_cast<char>(c));
      } else {
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return characters;
  }();
  return table;
}

bool is_false_or_absent(const Value& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() || (found->is_boolean() && !found->get<bool>());
}

// An empty or absent string option.
bool is_empty_or_absent(const Value& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ||
         (found->is_string() && found->get_ref<const std::string&>().empty());
}

std::string type_of(const Value& component) {
  if (!component.is_object()) return "?";
  const auto type = component.find("type");
  return type != component.end() && type->is_string() ? type->get<std::string>() : "?";
}

Loaded<bool> read_normalizer(const Value& normalizer) {
  if (normalizer.is_null()) return false;
  const std::string type = type_of(normalizer);
  if (type == "NFC") return true;
  if (type == "Sequence") {
    const auto list = normalizer.find("normalizers");
    if (list == normalizer.end() || !list->is_array())
      return refuse_tokenizer("a Sequence normaliser without its list");
    bool nfc = false;
    for (const Value& item : *list) {
      // NFC applied twice is NFC applied once.
      if (type_of(item) != "NFC") return refuse_tokenizer("the normaliser " + type_of(item) + " is not supported");
      nfc = true;
    }
    return nfc;
  }
  return refuse_tokenizer("the normaliser " + type + " is not supported");
}

// The Qwen family's split pattern. Its second alternative, [^\r\n\p{L}\p{N}]?\p{L}+, takes a
// space (neither a line break, a letter nor a digit) and every ASCII letter after it; the first
// alternative needs an apostrophe; no alternative matches an empty text, so nothing is left.
constexpr std::string_view kQwenSplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// One space or none, then at least one ASCII letter, and nothing else.
bool is_letter_word(std::string_view piece) {
  if (piece.starts_with(' ')) piece.remove_prefix(1);
  return !piece.empty() && std::ranges::all_of(piece, is_ascii_letter);
}

void release_pattern(const void* code) { pcre2_code_free(static_cast<pcre2_code*>(const_cast<void*>(code))); }

Loaded<void> read_pre_tokenizer(const Value& step, std::vector<TokenizerPreTokenizerStep>& steps, bool& byte_level) {
  if (step.is_null()) return {};
  const std::string type = type_of(step);
  if (type == "Sequence") {
    const auto list = step.find("pretokenizers");
    if (list == step.end() || !list->is_array()) return refuse_tokenizer("a Sequence pre-tokenizer without its list");
    for (const Value& item : *list) {
      if (item.is_null()) return refuse_tokenizer("a Sequence pre-tokenizer with an empty member");
      auto read = read_pre_tokenizer(item, steps, byte_level);
      if (!read) return read;
    }
    return {};
  }
  if (type == "Split") {
    const auto pattern = step.find("pattern");
    if (pattern == step.end() || !pattern->is_object() || !pattern->contains("Regex") ||
        !(*pattern)["Regex"].is_string()) {
      return refuse_tokenizer("a Split pre-tokenizer without a regular expression is not supported");
    }
    const auto behavior = step.find("behavior");
    if (behavior == step.end() || !behavior->is_string() || behavior->get<std::string>() != "Isolated") {
      return refuse_tokenizer("a Split pre-tokenizer with another behaviour than Isolated is not supported");
    }
    if (!is_false_or_absent(step, "invert"))
      return refuse_tokenizer("an inverted Split pre-tokenizer is not supported");
    const std::string& regex = (*pattern)["Regex"].get_ref<const std::string&>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(), PCRE2_UTF | PCRE2_UCP,
                                     &error, &offset, nullptr);
    if (code == nullptr)
      return refuse_tokenizer(fmt::format("the Split pattern does not compile at offset {}", offset));
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    steps.emplace_back(TokenizerSplitStep{.pattern = std::shared_ptr<const void>(code, release_pattern),
                                          .keeps_letter_words_whole = regex == kQwenSplitPattern});
    return {};
  }
  if (type == "ByteLevel") {
    if (!is_false_or_absent(step, "add_prefix_space"))
      return refuse_tokenizer("a ByteLevel prefix space is not supported");
    // Its own GPT-2 pattern is on unless the file turns it off.
    const auto use_regex = step.find("use_regex");
    if (use_regex == step.end() || !use_regex->is_boolean() || use_regex->get<bool>()) {
      return refuse_tokenizer("a ByteLevel pre-tokenizer with its own pattern is not supported");
    }
    steps.emplace_back(TokenizerByteLevelStep{});
    byte_level = true;
    return {};
  }
  return refuse_tokenizer("the pre-tokenizer " + type + " is not supported");
}

Loaded<std::uint32_t> read_id(const Value& value) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX)
    return refuse_tokenizer("a token id out of range");
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

Loaded<void> read_bpe(const Value& model, Tokenizer& tokenizer) {
  if (type_of(model) != "BPE") return refuse_tokenizer("the model type " + type_of(model) + " is not supported");
  if (!model.contains("dropout") || !model["dropout"].is_null()) {
    // A dropout of 0 drops nothing.
    if (!(model.contains("dropout") && model["dropout"].is_number() && model["dropout"].get<double>() == 0.0)) {
      return refuse_tokenizer("BPE dropout is not supported");
    }
  }
  if (!is_empty_or_absent(model, "continuing_subword_prefix") || !is_empty_or_absent(model, "end_of_word_suffix")) {
    return refuse_tokenizer("BPE subword prefixes and suffixes are not supported");
  }
  if (!is_false_or_absent(model, "byte_fallback")) return refuse_tokenizer("BPE byte fallback is not supported");
  if (!is_false_or_absent(model, "fuse_unk")) return refuse_tokenizer("fusing unknown BPE tokens is not supported");
  tokenizer.ignore_merges = !is_false_or_absent(model, "ignore_merges");

  const auto vocab = model.find("vocab");
  if (vocab == model.end() || !vocab->is_object()) return refuse_tokenizer("the BPE model has no vocabulary");
  tokenizer.vocabulary.reserve(vocab->size());
  tokenizer.tokens.reserve(vocab->size() + 64);
  for (const auto& [token, id_value] : vocab->items()) {
    auto id = read_id(id_value);
    if (!id) return std::unexpected(id.error());
    tokenizer.vocabulary.emplace(token, *id);
    tokenizer.tokens.emplace(*id, token);
  }

  const auto merges = model.find("merges");
  if (merges == model.end() || !merges->is_array()) return refuse_tokenizer("the BPE model has no merges");
  if (merges->size() >= UINT32_MAX) return refuse_tokenizer("the BPE model has too many merges");
  size_merge_table(tokenizer.merges, merges->size());
  std::uint32_t rank = 0;
  for (const Value& merge : *merges) {
    std::string left;
    std::string right;
    if (merge.is_string()) {
      const std::string& text = merge.get_ref<const std::string&>();
      const std::size_t space = text.find(' ');
      if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
        return refuse_tokenizer("a merge that is not two tokens: " + text);
      }
      left = text.substr(0, space);
      right = text.substr(space + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      left = merge[0].get<std::string>();
      right = merge[1].get<std::string>();
    } else {
      return refuse_tokenizer("a merge that is neither a string nor a pair");
    }
    const auto left_id = tokenizer.vocabulary.find(left);
    const auto right_id = tokenizer.vocabulary.find(right);
    const auto merged_id = tokenizer.vocabulary.find(left + right);
    if (left_id == tokenizer.vocabulary.end() || right_id == tokenizer.vocabulary.end() ||
        merged_id == tokenizer.vocabulary.end()) {
      return refuse_tokenizer("a merge of tokens outside the vocabulary: " + left + " " + right);
    }
    insert_merge(tokenizer.merges, merge_pair(left_id->second, right_id->second),
                 TokenizerMerge{.rank = rank, .merged_id = merged_id->second});
    ++rank;
  }
  tokenizer.short_character_ids.assign(kShortCharacterLimit, -1);
  for (const auto& [token, id] : tokenizer.vocabulary) {
    if (token.empty()) continue;
    if (const std::optional<std::size_t> index = short_character_index(token))
      tokenizer.short_character_ids[*index] = id;
  }

  const auto unknown = model.find("unk_token");
  if (unknown != model.end() && !unknown->is_null()) {
    if (!unknown->is_string()) return refuse_tokenizer("the unknown token is not a string");
    const auto found = tokenizer.vocabulary.find(unknown->get<std::string>());
    if (found == tokenizer.vocabulary.end()) return refuse_tokenizer("the unknown token is not in the vocabulary");
    tokenizer.unknown_id = found->second;
  }
  return {};
}

Loaded<void> read_added_tokens(const Value& list, Tokenizer& tokenizer) {
  if (list.is_null()) return {};
  if (!list.is_array()) return refuse_tokenizer("the added tokens are not a list");
  for (const Value& item : list) {
    if (!item.is_object() || !item.contains("id") || !item.contains("content") || !item["content"].is_string()) {
      return refuse_tokenizer("an added token without id or content");
    }
    auto id = read_id(item["id"]);
    if (!id) return std::unexpected(id.error());
    for (const char* flag : {"single_word", "lstrip", "rstrip"}) {
      if (!is_false_or_absent(item, flag))
        return refuse_tokenizer(fmt::format("the added-token option {} is not supported", flag));
    }
    TokenizerAddedToken token{
        .id = *id,
        .content = item["content"].get<std::string>(),
        .special = !is_false_or_absent(item, "special"),
        .normalized = !is_false_or_absent(item, "normalized"),
    };
    if (token.content.empty()) return refuse_tokenizer("an empty added token");
    tokenizer.tokens.insert_or_assign(token.id, token.content);
    (token.normalized ? tokenizer.normalized_added_token_starts
                      : tokenizer.added_token_starts)[static_cast<unsigned char>(token.content[0])] = true;
    tokenizer.added_tokens.push_back(std::move(token));
  }
  return {};
}

// A piece of the text on its way through: text still to be split, or an added token already
// recognised.
struct PendingPiece {
  std::string_view text;
  std::optional<std::uint32_t> added_id;
};

// Splits `text` at the added tokens whose `normalized` flag is `normalized`: leftmost first, and
// the longest where several start at the same place.
void split_at_added_tokens(const Tokenizer& tokenizer, std::string_view text, bool normalized,
                           std::vector<PendingPiece>& out) {
  const std::array<bool, 256>& starts =
      normalized ? tokenizer.normalized_added_token_starts : tokenizer.added_token_starts;
  std::size_t start = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    if (!starts[static_cast<unsigned char>(text[position])]) {
      ++position;
      continue;
    }
    const TokenizerAddedToken* best = nullptr;
    for (const TokenizerAddedToken& token : tokenizer.added_tokens) {
      if (token.normalized != normalized || token.content[0] != text[position]) continue;
      if (text.substr(position).starts_with(token.content) &&
          (best == nullptr || token.content.size() > best->content.size())) {
        best = &token;
      }
    }
    if (best == nullptr) {
      ++position;
      continue;
    }
    if (position > start) out.push_back({text.substr(start, position - start), std::nullopt});
    out.push_back({text.substr(position, best->content.size()), best->id});
    position += best->content.size();
    start = position;
  }
  if (start < text.size()) out.push_back({text.substr(start), std::nullopt});
}

std::string normalize_nfc(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
  nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// The matches of the pattern and the text between them, empty pieces left out.
void split_isolated(const pcre2_code* pattern, std::string_view piece, pcre2_match_data* match,
                    std::vector<std::string_view>& out) {
  std::size_t start = 0;
  std::size_t offset = 0;
  while (offset <= piece.size()) {
    const int found = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(piece.data()), piece.size(), offset,
                                  PCRE2_NO_UTF_CHECK, match, nullptr);
    if (found < 0) break;
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match);
    std::size_t match_start = range[0];
    std::size_t match_end = range[1];
    if (match_end == match_start) {
      // An empty match marks no piece; the search goes on from the next character.
      offset = match_end + 1;
      while (offset < piece.size() && (static_cast<unsigned char>(piece[offset]) & 0xC0) == 0x80) ++offset;
      continue;
    }
    if (match_start > start) out.emplace_back(piece.substr(start, match_start - start));
    out.emplace_back(piece.substr(match_start, match_end - match_start));
    start = match_end;
    offset = match_end;
  }
  if (start < piece.size()) out.emplace_back(piece.substr(start));
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

// The vocabulary id of one character of a piece, or the unknown token's; nothing when the
// vocabulary has neither.
std::optional<std::uint32_t> character_id(const Tokenizer& tokenizer, std::string_view character,
                                          std::string& scratch) {
  if (!tokenizer.short_character_ids.empty()) {
    if (const std::optional<std::size_t> index = short_character_index(character)) {
      const std::int64_t id = tokenizer.short_character_ids[*index];
      if (id >= 0) return static_cast<std::uint32_t>(id);
      return tokenizer.unknown_id;
    }
  }
  scratch.assign(character);
  if (auto found = tokenizer.vocabulary.find(scratch); found != tokenizer.vocabulary.end()) return found->second;
  return tokenizer.unknown_id;
}

constexpr std::uint32_t kNoMerge = UINT32_MAX;

// Pieces of up to this many symbols are merged by scanning their pairs, which beats a queue for
// the short pieces that words make; longer ones go through the queue, whose cost grows slower.
constexpr std::size_t kScannedMergeSymbols = 64;

// Always the pair of the best rank merged, the leftmost of equal ones (which are the same pair),
// by a scan of the pairs' ranks after each merge.
void merge_by_scan(const Tokenizer& tokenizer, std::span<const std::uint32_t> initial,
                   std::vector<std::uint32_t>& out) {
  std::array<std::uint32_t, kScannedMergeSymbols> ids{};
  std::array<std::uint32_t, kScannedMergeSymbols> ranks{};  // of the pair (k, k + 1)
  std::array<std::uint32_t, kScannedMergeSymbols> merged{};
  std::size_t count = initial.size();
  std::ranges::copy(initial, ids.begin());
  auto rate = [&](std::size_t k) {
    const TokenizerMergeSlot* merge = find_merge(tokenizer.merges, merge_pair(ids[k], ids[k + 1]));
    ranks[k] = merge == nullptr ? kNoMerge : merge->rank_plus_one - 1;
    merged[k] = merge == nullptr ? 0 : merge->merged_id;
  };
  for (std::size_t k = 0; k + 1 < count; ++k) rate(k);
  while (count > 1) {
    std::size_t best = 0;
    for (std::size_t k = 1; k + 1 < count; ++k) {
      if (ranks[k] < ranks[best]) best = k;
    }
    if (ranks[best] == kNoMerge) break;
    ids[best] = merged[best];
    for (std::size_t k = best + 1; k + 1 < count; ++k) ids[k] = ids[k + 1];
    for (std::size_t k = best + 1; k + 2 < count; ++k) {
      ranks[k] = ranks[k + 1];
      merged[k] = merged[k + 1];
    }
    --count;
    if (best > 0) rate(best - 1);
    if (best + 1 < count) rate(best);
  }
  out.insert(out.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
}

// The same merges for a long piece: a queue of candidate pairs by (rank, left index), each
// checked against the symbols as they are when it comes up.
void merge_by_queue(const Tokenizer& tokenizer, std::span<const std::uint32_t> initial,
                    std::vector<std::uint32_t>& out) {
  struct Symbol {
    std::uint32_t id;
    int previous;
    int next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  symbols.reserve(initial.size());
  for (std::uint32_t id : initial) {
    const int index = static_cast<int>(symbols.size());
    symbols.push_back({id, index - 1, index + 1, true});
  }
  symbols.back().next = -1;

  // (rank, left index, left id, right id): an entry is stale once either symbol changed.
  using Candidate = std::tuple<std::uint32_t, int, std::uint32_t, std::uint32_t>;
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto consider = [&](int left) {
    if (left < 0) return;
    const int right = symbols[left].next;
    if (right < 0) return;
    const TokenizerMergeSlot* merge = find_merge(tokenizer.merges, merge_pair(symbols[left].id, symbols[right].id));
    if (merge != nullptr) queue.emplace(merge->rank_plus_one - 1, left, symbols[left].id, symbols[right].id);
  };
  for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) consider(i);
  while (!queue.empty()) {
    const auto [rank, left, left_id, right_id] = queue.top();
    queue.pop();
    Symbol& first = symbols[left];
    if (!first.alive || first.id != left_id || first.next < 0) continue;
    Symbol& second = symbols[first.next];
    if (second.id != right_id) continue;
    first.id = find_merge(tokenizer.merges, merge_pair(left_id, right_id))->merged_id;
    second.alive = false;
    first.next = second.next;
    if (second.next >= 0) symbols[second.next].previous = left;
    consider(first.previous);
    consider(left);
  }
  for (int i = 0; i >= 0; i = symbols[i].next) out.push_back(symbols[i].id);
}

// The code point that stands for each byte in the byte-level alphabet.
const std::array<std::uint16_t, 256>& byte_level_code_points() {
  static const std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> points{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      points[byte] = static_cast<std::uint16_t>(*short_character_index(byte_level_characters()[byte]));
    }
    return points;
  }();
  return table;
}

// Reused buffers of one encoding.
struct MergeScratch {
  std::vector<std::uint32_t> initial;
  std::string character;
};

void merge_symbols(const Tokenizer& tokenizer, std::span<const std::uint32_t> initial,
                   std::vector<std::uint32_t>& out) {
  if (initial.empty()) return;
  if (initial.size() <= kScannedMergeSymbols) {
    merge_by_scan(tokenizer, initial, out);
  } else {
    merge_by_queue(tokenizer, initial, out);
  }
}

// Byte-pair merging of one piece: its characters as vocabulary tokens, then always the pair of
// the best rank (leftmost among equals) merged, until no pair of neighbours has a merge.
void merge_piece(const Tokenizer& tokenizer, std::string_view piece, MergeScratch& scratch,
                 std::vector<std::uint32_t>& out) {
  if (tokenizer.ignore_merges) {
    scratch.character.assign(piece);
    if (auto whole = tokenizer.vocabulary.find(scratch.character); whole != tokenizer.vocabulary.end()) {
      out.push_back(whole->second);
      return;
    }
  }
  scratch.initial.clear();
  for (std::size_t i = 0; i < piece.size();) {
    const std::size_t length = std::min(utf8_length(static_cast<unsigned char>(piece[i])), piece.size() - i);
    // Without an unknown token a character the vocabulary lacks is left out.
    if (const std::optional<std::uint32_t> id = character_id(tokenizer, piece.substr(i, length), scratch.character)) {
      scratch.initial.push_back(*id);
    }
    i += length;
  }
  merge_symbols(tokenizer, scratch.initial, out);
}

// The same merging for a piece that the byte-level step would map as its last step, from the
// piece's bytes: each byte's character is looked up by its code point, without the mapped text.
void merge_byte_level_piece(const Tokenizer& tokenizer, std::string_view piece, MergeScratch& scratch,
                            std::vector<std::uint32_t>& out) {
  const std::array<std::uint16_t, 256>& points = byte_level_code_points();
  scratch.initial.clear();
  for (char byte : piece) {
    const std::int64_t id = tokenizer.short_character_ids[points[static_cast<unsigned char>(byte)]];
    if (id >= 0) {
      scratch.initial.push_back(static_cast<std::uint32_t>(id));
    } else if (tokenizer.unknown_id) {
      scratch.initial.push_back(*tokenizer.unknown_id);
    }
  }
  merge_symbols(tokenizer, scratch.initial, out);
}

}  // namespace

std::expected<Tokenizer, std::string> parse_tokenizer_json(std::string_view text) {
  auto document = json::parse_document(text, json::DuplicateKeys::KeepLast);
  if (!document) {
    return refuse_tokenizer(fmt::format("tokenizer.json is not JSON ({}:{}: {})", document.error().line,
                                        document.error().column, document.error().reason));
  }
  const Value& root = *document;
  if (!root.is_object()) return refuse_tokenizer("tokenizer.json is not an object");
  Tokenizer tokenizer;
  const auto component = [&](const char* key) -> const Value& {
    static const Value null_value;
    const auto found = root.find(key);
    return found == root.end() ? null_value : *found;
  };
  if (!component("model").is_object()) return refuse_tokenizer("tokenizer.json has no model");
  if (auto read = read_bpe(component("model"), tokenizer); !read) return std::unexpected(read.error());
  auto nfc = read_normalizer(component("normalizer"));
  if (!nfc) return std::unexpected(nfc.error());
  tokenizer.nfc = *nfc;
  if (auto read = read_pre_tokenizer(component("pre_tokenizer"), tokenizer.pre_tokenizer, tokenizer.byte_level);
      !read) {
    return std::unexpected(read.error());
  }
  if (auto read = read_added_tokens(component("added_tokens"), tokenizer); !read) return std::unexpected(read.error());
  // Padding would change what one text encodes to; truncation is switched off by the caller.
  if (!component("padding").is_null()) return refuse_tokenizer("padding is not supported");
  tokenizer.truncation = !component("truncation").is_null();
  // The post-processor adds special tokens only, and the decoder only decodes: neither changes an
  // encoding without special tokens.
  return tokenizer;
}

std::expected<Tokenizer, std::string> load_tokenizer_json(const std::filesystem::path& path) {
  // Tokenizers of the supported models are a few megabytes: a FIFO, a device or a file far past
  // that is refused before it costs the worker its memory.
  auto bytes = platform::read_file_up_to(path, kTokenizerJsonMaxBytes);
  if (!bytes) {
    if (bytes.error().code == EFBIG) return refuse_tokenizer("tokenizer.json is larger than 64 MiB");
    return refuse_tokenizer("tokenizer.json cannot be read");
  }
  return parse_tokenizer_json(*bytes);
}

std::expected<void, std::string> disable_tokenizer_truncation(Tokenizer& tokenizer) {
  tokenizer.truncation = false;
  return {};
}

std::optional<std::string_view> tokenizer_id_to_token(const Tokenizer& tokenizer, std::uint32_t id) {
  const auto found = tokenizer.tokens.find(id);
  if (found == tokenizer.tokens.end()) return std::nullopt;
  return std::string_view(found->second);
}

std::optional<std::uint32_t> tokenizer_token_to_id(const Tokenizer& tokenizer, std::string_view token) {
  for (const TokenizerAddedToken& added : tokenizer.added_tokens) {
    if (added.content == token) return added.id;
  }
  const auto found = tokenizer.vocabulary.find(std::string(token));
  if (found == tokenizer.vocabulary.end()) return std::nullopt;
  return found->second;
}

struct TokenizerEncodeState {
  // Only where a match starts and ends is read, so one pair serves every pattern: a pattern
  // with groups matches all the same and reports that the rest did not fit.
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> match{pcre2_match_data_create(1, nullptr),
                                                                       pcre2_match_data_free};
  std::vector<PendingPiece> raw;
  std::vector<PendingPiece> normalized_segments;
  std::string normalized;
  // Views into the text, its normalised form or the mapped texts, which stay where they are
  // while one part is split.
  std::vector<std::string_view> pieces;
  std::vector<std::string_view> next_pieces;
  std::deque<std::string> mapped;
  std::unordered_map<std::string, std::vector<std::uint32_t>> merged_pieces;
  MergeScratch merge;
};

std::expected<void, std::string> tokenizer_encode_into(const Tokenizer& tokenizer, std::string_view text,
                                                       TokenizerEncodeScratch& scratch,
                                                       std::vector<std::uint32_t>& ids) {
  ids.clear();
  if (!is_valid_utf8(text)) return refuse_tokenizer("the text is not valid UTF-8");
  if (!scratch.state) scratch.state = std::make_shared<TokenizerEncodeState>();
  TokenizerEncodeState& state = *scratch.state;
  if (!state.match) return refuse_tokenizer("no memory for matching the text");
  state.raw.clear();
  split_at_added_tokens(tokenizer, text, false, state.raw);

  // Texts repeat their words: each distinct piece of a longer text is merged once per call. A
  // short text (a word) has too few pieces to repeat any.
  const bool reuse_pieces = text.size() >= kReusedPiecesMinBytes;
  state.merged_pieces.clear();
  // A last byte-level step is done by the merging itself, unless a whole piece may be a token.
  const bool merge_bytes = !tokenizer.pre_tokenizer.empty() &&
                           std::holds_alternative<TokenizerByteLevelStep>(tokenizer.pre_tokenizer.back()) &&
                           !tokenizer.ignore_merges && !tokenizer.short_character_ids.empty();
  const std::size_t mapped_steps = tokenizer.pre_tokenizer.size() - (merge_bytes ? 1 : 0);
  const auto& byte_characters = byte_level_characters();

  for (const PendingPiece& segment : state.raw) {
    if (segment.added_id) {
      ids.push_back(*segment.added_id);
      continue;
    }
    // NFC leaves an ASCII text as it is.
    std::string_view normalized = segment.text;
    if (tokenizer.nfc && !is_ascii_text(segment.text)) {
      state.normalized = normalize_nfc(segment.text);
      normalized = state.normalized;
    }
    state.normalized_segments.clear();
    split_at_added_tokens(tokenizer, normalized, true, state.normalized_segments);
    for (const PendingPiece& part : state.normalized_segments) {
      if (part.added_id) {
        ids.push_back(*part.added_id);
        continue;
      }
      std::size_t mapped_used = 0;
      state.pieces.clear();
      state.pieces.push_back(part.text);
      for (std::size_t s = 0; s < mapped_steps; ++s) {
        state.next_pieces.clear();
        if (const auto* split = std::get_if<TokenizerSplitStep>(&tokenizer.pre_tokenizer[s])) {
          for (std::string_view piece : state.pieces) {
            if (split->keeps_letter_words_whole && is_letter_word(piece)) {
              state.next_pieces.push_back(piece);
              continue;
            }
            split_isolated(static_cast<const pcre2_code*>(split->pattern.get()), piece, state.match.get(),
                           state.next_pieces);
          }
        } else {
          for (std::string_view piece : state.pieces) {
            // A deque's elements stay where they are as it grows, so earlier views hold.
            if (mapped_used == state.mapped.size()) state.mapped.emplace_back();
            std::string& mapped = state.mapped[mapped_used++];
            mapped.clear();
            for (char byte : piece) mapped += byte_characters[static_cast<unsigned char>(byte)];
            state.next_pieces.push_back(mapped);
          }
        }
        state.pieces.swap(state.next_pieces);
      }
      auto merge = [&](std::string_view piece, std::vector<std::uint32_t>& out) {
        if (merge_bytes) {
          merge_byte_level_piece(tokenizer, piece, state.merge, out);
        } else {
          merge_piece(tokenizer, piece, state.merge, out);
        }
      };
      for (std::string_view piece : state.pieces) {
        if (piece.empty()) continue;
        if (!reuse_pieces) {
          merge(piece, ids);
          continue;
        }
        auto [cached, fresh] = state.merged_pieces.try_emplace(std::string(piece));
        if (fresh) merge(piece, cached->second);
        ids.insert(ids.end(), cached->second.begin(), cached->second.end());
      }
    }
  }
  return {};
}

std::expected<std::vector<std::uint32_t>, std::string> tokenizer_encode(const Tokenizer& tokenizer,
                                                                        std::string_view text) {
  TokenizerEncodeScratch scratch;
  std::vector<std::uint32_t> ids;
  if (auto encoded = tokenizer_encode_into(tokenizer, text, scratch, ids); !encoded) {
    return std::unexpected(encoded.error());
  }
  return ids;
}

}  // namespace murmlet
