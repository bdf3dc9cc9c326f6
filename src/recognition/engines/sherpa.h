#pragma once
// Reading Qwen3-ASR output: the protocol header that names the language before "<asr_text>", the
// words of the transcript, repetition loops and the token rate, and the guard that keeps,
// collapses, drops or flags a section, with its user warnings and JSON reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "recognition/engines/speech_completion.h"

namespace murmlet {

inline constexpr std::string_view kAsrTextMarker = "<asr_text>";

struct QwenRepetitionLoop {
  std::uint64_t start_word = 0;
  std::uint64_t ngram_words = 0;  // 1 to 6
  std::uint64_t repetitions = 0;  // at least 4, the first occurrence included
  bool operator==(const QwenRepetitionLoop&) const = default;
};

// The guard's measurements and verdict, in the key order of its report.
struct QwenOutputGuard {
  bool enabled = true;
  std::string action = "none";        // "none", "collapse", "drop" or "review"
  std::optional<std::string> reason;  // absent exactly when the action is "none"
  std::uint64_t word_count = 0;
  std::uint64_t repeated_words = 0;
  std::uint64_t non_loop_words = 0;
  double repeated_coverage = 0;
  std::vector<QwenRepetitionLoop> loops;
  std::optional<std::uint64_t> token_count;
  std::string token_count_source;  // "completion_tokens" or "native_token_count"
  std::optional<double> tokens_per_audio_second;
  double rate_token_allowance = 0;
  bool rate_exceeded = false;
  std::optional<std::string> rate_exemption;  // "cjk_text" or "short_response"
};

struct Qwen3ParsedOutput {
  std::string parsed_text;
  std::optional<std::string> original_text;  // only after "collapse" or "drop"
  std::string protocol;                      // "header_stripped", "bare_marker_stripped" or "none"
  std::string token_provenance;              // "text_only", "native_token_pieces" or "whole_marker_token"
  std::optional<std::string> review_reason;
  QwenOutputGuard guard;
};

struct QwenDecodeOutcome {
  SpeechCompletion completion;
  Qwen3ParsedOutput parsed_output;
  std::vector<std::string> warnings;
  std::vector<json::Record> attempts;
  std::string
      protocol_label;  // a parse protocol, "output_guard", "review_required", "decode_retry_ok" or "review_retry_ok"
  bool review_required = false;
};

enum class AsrHeaderKind { language_header, bare_marker, not_a_header };

struct AsrHeaderSplit {
  AsrHeaderKind kind = AsrHeaderKind::not_a_header;
  std::string_view language;   // the language name of a language header
  std::string_view remainder;  // everything after the marker; empty when not a header
};

// The header before the first "<asr_text>": nothing, a language name from the model's list, or
// one of the words for "language" followed by such a name.
AsrHeaderSplit split_asr_header(std::string_view text);

// The characters that make up the words of a transcript: ASCII letters and digits, alphabetic
// characters from U+00AA on and numeric ones from U+00B2 on; an apostrophe (U+0027 or U+2019)
// may join two of them.
bool is_transcript_word_char(char32_t c);
bool is_transcript_apostrophe(char32_t c);

// A word of the transcript: its full lower-case form and the byte offset of its first character.
struct Qwen3Word {
  std::string folded;
  std::size_t offset = 0;
};
std::vector<Qwen3Word> split_qwen3_words(std::string_view text);

// Strips the header, measures the transcript and applies the guard's action to it. Never fails:
// doubtful output carries a review reason or a guard verdict instead.
Qwen3ParsedOutput parse_qwen3_asr_output(const SpeechCompletion& completion, double audio_seconds);

// The spoken language that the completion's header names, for diagnostics.
std::optional<std::string> detect_header_language(std::string_view text);

enum class TokenLimitReached { no, yes };

// The outcome of a section on which the guard acted, with its warning; a loop at the token limit
// drops the section whatever the parse decided.
QwenDecodeOutcome apply_qwen3_output_guard(const SpeechCompletion& completion, Qwen3ParsedOutput parsed,
                                           std::vector<json::Record> attempts, TokenLimitReached token_limit);

// Marks a section that reached the output token limit for review, with its warning.
QwenDecodeOutcome qwen3_token_limit_warning(QwenDecodeOutcome outcome, TokenLimitReached token_limit);

json::Record qwen3_attempt_diagnostics(const SpeechCompletion& completion, const Qwen3ParsedOutput& parsed);
json::Record write_qwen3_guard_report_json(const QwenOutputGuard& guard);

}  // namespace murmlet
