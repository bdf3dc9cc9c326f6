#pragma once
// punct-config.json, the configuration of a punctuation package: how its model reads a text and
// what its classes mean. The worker reads and checks it before anything else of the package is
// used; every failure is the error kind Config, so the reasons here are for logs and tests.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "punctuation/punctuation_protocol.h"

namespace murmlet {

inline constexpr std::size_t kPunctuationConfigMaxBytes = 65'536;
inline constexpr std::size_t kPunctuationMaxLabels = 32;
inline constexpr std::uint64_t kPunctuationMaxWindowWords = 1'024;
inline constexpr std::size_t kPunctuationSpanLabelCount = 27;

// The two descriptions of the model input that the code builds (compared after trimming white
// space). Both lead to the same input: the recognizer cue of the first.
inline constexpr std::string_view kPunctuationCueEncoding =
    "CLS, then for each word: tokens of word_prefix+word (no special tokens), followed by the recognizer cue from the "
    "gap after it; then SEP. Non-final gaps exactly equal to empty, dot, hyphen, slash or colon have no cue. Otherwise "
    "question wins over period/exclamation, then semicolon/comma/colon/em dash/en dash/double hyphen/spaced hyphen "
    "map to comma. A final word with no cue receives a period cue. Read each label at its last word token, before cue "
    "tokens.";
inline constexpr std::string_view kPunctuationMarkEncoding =
    "CLS, then for each word: tokens of word_prefix+word (no special tokens) and, if the recognizer text has a "
    "sentence/comma mark right after the word, the tokens of that mark; then SEP. The label of a word is read at its "
    "last word token (before any mark tokens).";
inline constexpr std::string_view kPunctuationSpanEncoding =
    "Read span_logits at the same last-subword position as logits; independent argmax.";

struct PunctuationConfig {
  std::uint32_t schema = 0;
  std::vector<std::string> labels;  // the label of model class i, either JSON form resolved
  std::map<std::string, PunctuationLabel> label_meaning;
  std::uint64_t window_words = 0;
  std::uint64_t hop_words = 0;
  std::uint32_t cls_id = 0;
  std::uint32_t sep_id = 0;
  std::uint32_t pad_id = 0;
  std::string word_prefix;
  std::vector<std::string> lowercase_words_except;
  std::string encoding;
  std::map<std::string, std::vector<std::uint32_t>> recognizer_marks;  // in key order
  std::optional<std::string> punct_output;
  std::optional<std::vector<std::string>> span_labels;
  std::optional<std::string> span_label_scheme;
  std::optional<std::string> span_output;
  std::optional<std::string> span_encoding;
  std::optional<std::vector<std::string>> span_classes;
};

// The configuration as JSON: refuses a JSON error, a repeated key, a missing required key, a
// value of the wrong type and a label list that is neither form; ignores keys it does not know.
std::expected<PunctuationConfig, std::string> parse_punctuation_config(std::string_view bytes);

// The rules of every key, in a fixed order (schema, encoding, word prefix, window, hop, the ids,
// the span keys, punct_output, the labels, the lower-case exceptions, the recognizer marks); the
// first broken one is the reason.
std::expected<void, std::string> check_punctuation_config(const PunctuationConfig& config);

// The span tags of a checked configuration, in span_labels order.
std::vector<WrittenFormTag> punctuation_span_tags(const PunctuationConfig& config);

// What each model class means, in labels order, for a checked configuration.
std::vector<PunctuationLabel> punctuation_label_table(const PunctuationConfig& config);

}  // namespace murmlet
