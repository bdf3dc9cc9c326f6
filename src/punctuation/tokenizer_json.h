#pragma once
// A reader of the tokenizer.json format for the punctuation model's tokenizer: loading, the
// id-to-token lookup over the added tokens and the model vocabulary, and encoding a text without
// special tokens.
//
// It knows what the byte-level BPE tokenizers of the Qwen family use: a BPE model (merges written
// as "a b" strings or as ["a", "b"] pairs), the NFC normaliser, the Split pre-tokenizer with a
// regular expression (PCRE2, which has the look-ahead these patterns need) and the Isolated
// behaviour, the ByteLevel pre-tokenizer without its own pattern, Sequences of those, and added
// tokens matched whole. Any other model type or component is refused when the file is loaded, so
// that a text is never split by a guess at what the file meant.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace murmlet {

struct TokenizerAddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool special = false;
  bool normalized = false;  // matched in the normalised text rather than the text as given
};

// Split with a regular expression whose matches and the text between them each become a piece.
struct TokenizerSplitStep {
  std::shared_ptr<const void> pattern;  // the compiled PCRE2 code
  // The pattern is the Qwen family's, which matches ASCII letters with at most one space before
  // them as one piece: most words of a text are split without running it.
  bool keeps_letter_words_whole = false;
};
// Each byte of a piece as the one character that stands for it in the vocabulary.
struct TokenizerByteLevelStep {};
using TokenizerPreTokenizerStep = std::variant<TokenizerSplitStep, TokenizerByteLevelStep>;

struct TokenizerMerge {
  std::uint32_t rank = 0;
  std::uint32_t merged_id = 0;
};

// The merges keyed by a left and a right token id (left in the high 32 bits), in one flat table
// with open addressing: a lookup is one probe into one array in the common case, which matters
// because merging looks up every neighbouring pair of every piece.
struct TokenizerMergeSlot {
  std::uint64_t pair = 0;
  std::uint32_t rank_plus_one = 0;  // 0 for an empty slot
  std::uint32_t merged_id = 0;
};
struct TokenizerMergeTable {
  std::vector<TokenizerMergeSlot> slots;  // a power of two in size, at most three quarters full
  std::size_t count = 0;
};

struct Tokenizer {
  std::unordered_map<std::string, std::uint32_t> vocabulary;  // the model's token text to id
  std::unordered_map<std::uint32_t, std::string> tokens;      // id to text: vocabulary and added tokens
  // The merge of a left and a right token id: its rank and result.
  TokenizerMergeTable merges;
  // The vocabulary id of each character below U+0800 that is a token of its own, else -1: every
  // character of a byte-level piece is one of these, and merging starts from them.
  std::vector<std::int64_t> short_character_ids;
  std::vector<TokenizerAddedToken> added_tokens;
  // Whether some added token of each kind (matched in the text as given, or in the normalised
  // text) starts with the byte; the search for added tokens skips every other byte.
  std::array<bool, 256> added_token_starts{};
  std::array<bool, 256> normalized_added_token_starts{};
  bool nfc = false;  // the NFC normaliser
  std::vector<TokenizerPreTokenizerStep> pre_tokenizer;
  bool byte_level = false;                  // pieces reach the model as byte-level characters
  bool ignore_merges = false;               // a piece that is a vocabulary token is taken whole
  std::optional<std::uint32_t> unknown_id;  // for a character the vocabulary lacks
  bool truncation = false;
};

// Loads the file; the reason it could not be read or is not one this reader knows, for logs.
std::expected<Tokenizer, std::string> load_tokenizer_json(const std::filesystem::path& path);
std::expected<Tokenizer, std::string> parse_tokenizer_json(std::string_view text);

// Encodings are never cut short. It cannot fail for a loaded tokenizer, but keeps the shape of
// the other steps of loading.
std::expected<void, std::string> disable_tokenizer_truncation(Tokenizer& tokenizer);

// The token with this id among the added tokens and the vocabulary.
std::optional<std::string_view> tokenizer_id_to_token(const Tokenizer& tokenizer, std::uint32_t id);
std::optional<std::uint32_t> tokenizer_token_to_id(const Tokenizer& tokenizer, std::string_view token);

// Buffers that one caller reuses across the texts it encodes, so that
// encoding a text's words one by one does not allocate the same buffers for each. Not shared
// between threads.
struct TokenizerEncodeState;
struct TokenizerEncodeScratch {
  std::shared_ptr<TokenizerEncodeState> state;
};

// The ids of `text` without special tokens added around them (added tokens inside the text are
// still found). Fails for a text that is not valid UTF-8.
std::expected<std::vector<std::uint32_t>, std::string> tokenizer_encode(const Tokenizer& tokenizer,
                                                                        std::string_view text);
// The same ids put into `ids` (whatever it held before is dropped), with the caller's buffers.
std::expected<void, std::string> tokenizer_encode_into(const Tokenizer& tokenizer, std::string_view text,
                                                       TokenizerEncodeScratch& scratch,
                                                       std::vector<std::uint32_t>& ids);

}  // namespace murmlet
