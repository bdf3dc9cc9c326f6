/*
 * Turns one raw model completion into transcript text and a verdict on it. parse_qwen3_asr_output
 * strips the header, splits the rest into words, scans those words for loops, measures the result
 * and then edits the text to match the verdict. Word and cut offsets are byte positions in the
 * stripped text, so that text must stay unchanged until the edit. The outcome functions run after
 * the parse and add warnings, and the last two functions turn the results into JSON. Nothing is
 * shared between calls except constants.
 */
#include "recognition/engines/sherpa.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text_unicode.h"
#include "base/text_utf8.h"

namespace murmlet {
namespace {

// The language names the model writes in its header; "None" means it heard no speech.
constexpr std::array<std::string_view, 31> kHeaderLanguages = {
    "Chinese",    "English", "Cantonese", "Arabic",   "German",    "French",     "Spanish",  "Portuguese",
    "Indonesian", "Italian", "Korean",    "Russian",  "Thai",      "Vietnamese", "Japanese", "Turkish",
    "Hindi",      "Malay",   "Dutch",     "Swedish",  "Danish",    "Finnish",    "Polish",   "Czech",
    "Filipino",   "Persian", "Greek",     "Romanian", "Hungarian", "Macedonian", "None"};

// Entries must be lower case, because is_language_word lower-cases its input before comparing.
constexpr std::array<std::string_view, 4> kLanguageWords = {"language", "langue", "lingua", "língua"};

// This and the next constant become review_reason, which the diagnostics report; neither changes
// the parsed text.
constexpr std::string_view kUnterminatedAngleReview =
    "unterminated angle-prefixed output is indistinguishable from literal speech";
constexpr std::string_view kEmptyHeaderReview = "protocol header contained no speech on substantial audio";

// Uses full Unicode lower-casing rather than ASCII folding, so that "LÍNGUA" matches as well as
// "Language".
bool is_language_word(std::string_view word) {
  std::string lowered = unicode_lowercase(word);
  return std::ranges::find(kLanguageWords, lowered) != kLanguageWords.end();
}

// The language word of a header: a word alone, or one after a word for "language".
std::optional<std::string_view> header_language_word(const std::vector<std::string_view>& words) {
  // "English" and "language English" both give "English"; three or more words, or two that do not
  // start with a language word, give nothing. The result is a view into the text the words were
  // split from.
  if (words.size() == 1) return words[0];
  if (words.size() == 2 && is_language_word(words[0])) return words[1];
  return std::nullopt;
}

// Every listed name is ASCII, so ignoring ASCII case is enough.
bool is_known_language(std::string_view name) {
  return std::ranges::any_of(kHeaderLanguages,
                             [&](std::string_view known) { return equals_ignoring_ascii_case(known, name); });
}

// Tested on both sides of a separator by split_qwen3_words. ASCII is settled by range, and the
// Unicode lookup is used only from U+0080 on.
bool is_digit_code_point(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= 0x80 && is_unicode_numeric(c)); }

// These join a word only between two digits, which keeps "3.5", "10:30" and "1,000" whole while
// "end.Next" still splits.
bool is_digit_separator(char32_t c) { return c == U',' || c == U'-' || c == U'.' || c == U'/' || c == U':'; }

// Scripts written without spaces between words, where a high token rate is normal.
bool is_dense_script_char(char32_t c) {
  // The ranges cover Hangul jamo and syllables, hiragana and katakana with their half-width forms,
  // and Han ideographs including the supplementary planes. One such character anywhere is enough
  // for the rate exemption in measure_output.
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3130 && c <= 0x318F) ||
         (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x323AF);
}

// The collapsed text is kept_text followed by the source text from cut_offset on. Without loops,
// kept_text is empty and cut_offset is 0, so the same formula gives the whole text.
struct LoopScan {
  std::vector<QwenRepetitionLoop> loops;
  std::uint64_t repeated_words = 0;
  std::string kept_text;  // the text up to the second occurrence of each loop
  std::size_t cut_offset = 0;
};

// Greedy scan from left to right: at each word it tries phrases of 1 to 6 words, takes the one
// whose repeats reach furthest, and resumes after the loop, so loops never overlap. In "so yes yes
// yes yes ok" the loop starts at word 1 with size 1 and 4 repetitions; kept_text becomes "so yes "
// and cut_offset points at "ok", which collapses to "so yes ok".
LoopScan scan_repetition_loops(std::string_view text, const std::vector<Qwen3Word>& words) {
  LoopScan scan;
  const std::size_t count = words.size();
  auto same = [&](std::size_t a, std::size_t b) { return words[a].folded == words[b].folded; };
  std::size_t i = 0;
  while (i < count) {
    // A phrase must fit four times in the words that remain, so with 11 words left the longest
    // tried is 2. With fewer than four left this is 0 and no phrase is tried.
    std::size_t largest = std::min<std::size_t>(6, (count - i) / 4);
    std::size_t best_end = 0;
    std::size_t best_size = 0;
    for (std::size_t n = 1; n <= largest; ++n) {
      std::size_t end = i + n;
      while (end + n <= count) {
        bool repeats = true;
        // Each block is compared with the first occurrence, using folded words, so differences in
        // case or in the punctuation between words do not break a loop.
        for (std::size_t k = 0; k < n && repeats; ++k) repeats = same(end + k, i + k);
        if (!repeats) break;
        end += n;
      }
      // The strict comparison lets the shorter phrase win a tie: eight times "no" is reported as
      // size 1 with 8 repetitions, not size 2 with 4. The repetition count matters later, since
      // measure_output tests it against 8.
      if ((end - i) / n >= 4 && end > best_end) {
        best_end = end;
        best_size = n;
      }
    }
    if (best_size == 0) {
      ++i;
      continue;
    }
    scan.loops.push_back({i, best_size, (best_end - i) / best_size});
    // Counts the first occurrence too, so a text that is nothing but a loop has no non-loop words.
    scan.repeated_words += best_end - i;
    // Indexing the second occurrence is in range because a loop has at least four. The copy runs
    // up to that word, so it includes the spaces or punctuation after the first occurrence.
    scan.kept_text.append(text.substr(scan.cut_offset, words[i + best_size].offset - scan.cut_offset));
    // A loop that reaches the last word also discards what follows it, such as a closing full
    // stop; otherwise the tail resumes at the first word after the loop.
    scan.cut_offset = best_end == count ? text.size() : words[best_end].offset;
    i = best_end;
  }
  return scan;
}

// Counts code points, not bytes, so accented letters do not use up the short-response limit
// faster.
std::size_t count_non_white_space_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_char(text, i);
    if (!is_unicode_white_space(c.value)) ++count;
    i += c.length;
  }
  return count;
}

bool has_dense_script_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_char(text, i);
    if (is_dense_script_char(c.value)) return true;
    i += c.length;
  }
  return false;
}

// Measures the parsed text and decides the guard's action; the action is applied by the caller.
QwenOutputGuard measure_output(const SpeechCompletion& completion, std::string_view text,
                               const std::vector<Qwen3Word>& words, const LoopScan& scan, double audio_seconds) {
  QwenOutputGuard guard;
  guard.word_count = words.size();
  guard.repeated_words = scan.repeated_words;
  guard.non_loop_words = guard.word_count - guard.repeated_words;
  // An empty transcript has no words, so the division is skipped and coverage is 0.
  guard.repeated_coverage =
      guard.word_count == 0 ? 0.0 : static_cast<double>(guard.repeated_words) / static_cast<double>(guard.word_count);
  guard.loops = scan.loops;

  // A finish reason decides which counter is read. A native count of zero or less leaves
  // token_count absent, so neither the rate nor rate_exceeded can be set from it.
  if (completion.finish_reason) {
    guard.token_count = completion.completion_tokens;
    guard.token_count_source = "completion_tokens";
  } else {
    if (completion.native_token_count > 0)
      guard.token_count = static_cast<std::uint64_t>(completion.native_token_count);
    guard.token_count_source = "native_token_count";
  }
  if (guard.token_count && audio_seconds > 0) {
    guard.tokens_per_audio_second = static_cast<double>(*guard.token_count) / audio_seconds;
  }
  // The fixed 32 tokens keep very short clips from being flagged: 10 seconds allow 232 tokens, and
  // 1 second allows 52.
  guard.rate_token_allowance = 20.0 * audio_seconds + 32.0;
  guard.rate_exceeded = guard.token_count && static_cast<double>(*guard.token_count) > guard.rate_token_allowance;
  if (has_dense_script_char(text)) {
    guard.rate_exemption = "cjk_text";
  } else if (words.size() <= 3 && count_non_white_space_chars(text) <= 64) {
    guard.rate_exemption = "short_response";
  }

  const bool looped = !guard.loops.empty();
  const bool at_length = completion.finish_reason == "length";
  const bool many_repetitions =
      std::ranges::any_of(guard.loops, [](const QwenRepetitionLoop& loop) { return loop.repetitions >= 8; });
  const bool fast_words = audio_seconds > 0 && static_cast<double>(guard.word_count) / audio_seconds > 4.5;
  // The order of the tests below is the policy. Loops are judged first, and once one is found the
  // token rate is no longer consulted.
  auto decide = [&](std::string_view action, std::optional<std::string_view> reason) {
    guard.action = std::string(action);
    if (reason) guard.reason = std::string(*reason);
  };
  if (looped && at_length) {
    // The integer test means at least 80 percent repetition without rounding: 16 repeated words of
    // 20 give 80 >= 80 and drop the section. Fewer than four words outside the loops also drops
    // it, whatever the share.
    decide("drop", "repetition_at_token_limit");
  } else if (looped && (guard.non_loop_words < 4 || guard.repeated_words * 5 >= guard.word_count * 4)) {
    // Collapse needs further evidence of a runaway loop: eight or more repetitions, or more than
    // 4.5 words per second, such as 60 words in 10 seconds.
    decide("drop", "mostly_repetition");
  } else if (looped && (many_repetitions || fast_words)) {
    // A modest loop at a normal speaking rate may be real speech, so it is reported in loops but
    // the text stays.
    decide("collapse", "consecutive_repetition");
  } else if (looped) {
    decide("none", std::nullopt);
  } else if (guard.rate_exceeded && !guard.rate_exemption) {
    decide("review", "extreme_token_rate");
  } else {
    decide("none", std::nullopt);
  }
  return guard;
}

}  // namespace

bool is_transcript_word_char(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  return (c >= 0xAA && is_unicode_alphabetic(c)) || (c >= 0xB2 && is_unicode_numeric(c));
}

bool is_transcript_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

AsrHeaderSplit split_asr_header(std::string_view text) {
  std::string_view trimmed = trim_unicode_white_space_start(text);
  std::size_t marker = trimmed.find(kAsrTextMarker);
  if (marker == std::string_view::npos) return {};
  std::vector<std::string_view> words = split_at_unicode_white_space(trimmed.substr(0, marker));
  std::string_view remainder = trimmed.substr(marker + kAsrTextMarker.size());
  if (words.empty()) return {AsrHeaderKind::bare_marker, {}, remainder};
  std::optional<std::string_view> language = header_language_word(words);
  if (!language || !is_known_language(*language)) return {};
  return {AsrHeaderKind::language_header, *language, remainder};
}

// Builds words in one pass with one character of lookahead. "Don’t pay 1,000." becomes "don't",
// "pay" and "1,000": the apostrophe and comma join because a fitting character follows, and the
// final full stop does not. Offsets refer to the original text, not to the folded words, whose
// length may differ.
std::vector<Qwen3Word> split_qwen3_words(std::string_view text) {
  std::vector<Qwen3Word> words;
  std::string current;  // the word so far, apostrophes stored as U+0027
  std::size_t start = 0;
  char32_t previous = 0;
  bool ascii = true;
  auto finish = [&] {
    if (current.empty()) return;
    // ASCII words, the most, fold without a trip through ICU.
    words.push_back({ascii ? ascii_lowercase(current) : unicode_lowercase(current), start});
    ascii = true;
    current.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_char(text, i);
    std::size_t next = i + c.length;
    if (is_transcript_word_char(c.value)) {
      if (current.empty()) start = i;
      // A curly apostrophe does not clear this flag, since it is stored as U+0027 and the word can
      // still take the ASCII path.
      if (c.value >= 0x80) ascii = false;
      current.append(text.substr(i, c.length));
    } else if (!current.empty() && next < text.size() &&
               (is_transcript_apostrophe(c.value) || (is_digit_separator(c.value) && is_digit_code_point(previous)))) {
      Utf8Char after = decode_utf8_char(text, next);
      bool joins =
          is_transcript_apostrophe(c.value) ? is_transcript_word_char(after.value) : is_digit_code_point(after.value);
      if (joins) {
        current.append(is_transcript_apostrophe(c.value) ? std::string_view("'") : text.substr(i, c.length));
      } else {
        finish();
      }
    } else {
      finish();
    }
    previous = c.value;
    i = next;
  }
  finish();
  return words;
}

Qwen3ParsedOutput parse_qwen3_asr_output(const SpeechCompletion& completion, double audio_seconds) {
  Qwen3ParsedOutput parsed;
  const std::string& text = completion.text;
  const bool has_pieces = completion.token_pieces && !completion.token_pieces->empty();
  parsed.token_provenance = has_pieces ? "native_token_pieces" : "text_only";

  AsrHeaderSplit header = split_asr_header(text);
  if (has_pieces && header.kind != AsrHeaderKind::not_a_header) {
    // With the runtime's pieces, the marker must be one whole token after a short header, so a
    // transcript that merely spells the marker stays text.
    const std::vector<std::string>& pieces = *completion.token_pieces;
    auto marker = std::ranges::find_if(
        pieces, [](const std::string& piece) { return trim_unicode_white_space(piece) == kAsrTextMarker; });
    std::string before;
    // If no piece is the marker, this joins every piece, and the header is then rejected by the
    // first half of the test below. Resetting it sends the text down the plain transcript path
    // with nothing stripped.
    for (auto piece = pieces.begin(); piece != marker; ++piece) before += *piece;
    if (marker == pieces.end() || split_at_unicode_white_space(before).size() > 2) header = {};
  }

  if (header.kind == AsrHeaderKind::not_a_header) {
    parsed.protocol = "none";
    parsed.parsed_text = text;
    std::string_view start = trim_unicode_white_space_start(text);
    if (start.starts_with('<') && text.find('>') == std::string::npos) {
      parsed.review_reason = std::string(kUnterminatedAngleReview);
    }
  } else {
    parsed.protocol = header.kind == AsrHeaderKind::bare_marker ? "bare_marker_stripped" : "header_stripped";
    parsed.parsed_text = std::string(trim_unicode_white_space_start(header.remainder));
    if (has_pieces) parsed.token_provenance = "whole_marker_token";
    // A header naming "None" explains an empty transcript, so only other headers, a bare marker
    // included, are flagged when nothing follows them in more than one second of audio.
    bool reported_no_speech =
        header.kind == AsrHeaderKind::language_header && equals_ignoring_ascii_case(header.language, "None");
    if (!reported_no_speech && trim_unicode_white_space(parsed.parsed_text).empty() && audio_seconds > 1.0) {
      parsed.review_reason = std::string(kEmptyHeaderReview);
    }
  }

  std::vector<Qwen3Word> words = split_qwen3_words(parsed.parsed_text);
  LoopScan scan = scan_repetition_loops(parsed.parsed_text, words);
  parsed.guard = measure_output(completion, parsed.parsed_text, words, scan, audio_seconds);

  // Only drop and collapse edit the text, and both first move the earlier version to
  // original_text. A review verdict leaves the text as it is and original_text absent.
  if (parsed.guard.action == "drop") {
    parsed.original_text = std::exchange(parsed.parsed_text, std::string());
  } else if (parsed.guard.action == "collapse") {
    std::string collapsed = scan.kept_text;
    // Must run before parsed_text is replaced, because cut_offset is a position in the uncollapsed
    // text.
    collapsed.append(std::string_view(parsed.parsed_text).substr(scan.cut_offset));
    parsed.original_text = std::exchange(parsed.parsed_text, std::string(trim_unicode_white_space(collapsed)));
  }
  return parsed;
}

// Looser than split_asr_header: the name need not be in the known list, only made of letters or
// hyphens, so an unlisted language can still be reported. "None" and a missing marker give no
// language.
std::optional<std::string> detect_header_language(std::string_view text) {
  std::size_t marker = text.find(kAsrTextMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> language = header_language_word(split_at_unicode_white_space(text.substr(0, marker)));
  if (!language || equals_ignoring_ascii_case(*language, "none")) return std::nullopt;
  for (std::size_t i = 0; i < language->size();) {
    Utf8Char c = decode_utf8_char(*language, i);
    bool ascii_letter = (c.value >= U'a' && c.value <= U'z') || (c.value >= U'A' && c.value <= U'Z');
    bool allowed =
        ascii_letter || c.value == U' ' || c.value == U'-' || (c.value >= 0xAA && is_unicode_alphabetic(c.value));
    if (!allowed) return std::nullopt;
    i += c.length;
  }
  return std::string(*language);
}

QwenDecodeOutcome apply_qwen3_output_guard(const SpeechCompletion& completion, Qwen3ParsedOutput parsed,
                                           std::vector<json::Record> attempts, TokenLimitReached token_limit) {
  // Overrides a parse that kept or collapsed the loop. original_text is filled only if still
  // absent, so an earlier collapse does not replace the full text with its shortened form.
  if (token_limit == TokenLimitReached::yes && !parsed.guard.loops.empty()) {
    if (!parsed.original_text) parsed.original_text = parsed.parsed_text;
    parsed.parsed_text.clear();
    parsed.guard.action = "drop";
    parsed.guard.reason = "repetition_at_token_limit";
  }
  std::string warning;
  if (parsed.guard.action == "collapse") {
    warning =
        "Qwen3-ASR returned a repeating loop. Repeated text was reduced to its first occurrence; review "
        "the recording.";
  } else if (parsed.guard.action == "drop") {
    warning =
        "Qwen3-ASR returned a repeating loop. This section was omitted; review the recording for missing "
        "speech.";
  } else {
    warning = "Qwen3-ASR returned unusually many tokens for this audio. Available text was retained for review.";
  }
  QwenDecodeOutcome outcome{completion,          std::move(parsed), {std::move(warning)},
                            std::move(attempts), "output_guard",    true};
  // At the token limit this adds a second warning and changes the label from "output_guard" to
  // "review_required".
  return qwen3_token_limit_warning(std::move(outcome), token_limit);
}

QwenDecodeOutcome qwen3_token_limit_warning(QwenDecodeOutcome outcome, TokenLimitReached token_limit) {
  if (token_limit == TokenLimitReached::no) return outcome;
  outcome.review_required = true;
  outcome.protocol_label = "review_required";
  // Adds to the existing warnings. The wording depends on the text left after the guard, so a
  // dropped section is never described as having retained text.
  outcome.warnings.push_back(
      trim_unicode_white_space(outcome.parsed_output.parsed_text).empty()
          ? "Qwen3-ASR reached its output token limit. Review the recording for missing speech."
          : "Qwen3-ASR reached its output token limit. Available text was retained; review the recording for "
            "missing speech.");
  return outcome;
}

json::Record qwen3_attempt_diagnostics(const SpeechCompletion& completion, const Qwen3ParsedOutput& parsed) {
  json::Record out = json::Record::object();
  out["native_text"] = completion.text;
  out["native_tokens"] = completion.token_pieces ? json::Record(*completion.token_pieces) : json::Record(nullptr);
  // The two counters follow the same split as measure_output: with a finish reason the native
  // count is written as null. Truncation is null without a finish reason, meaning unknown rather
  // than false.
  out["native_token_count"] =
      completion.finish_reason ? json::Record(nullptr) : json::Record(completion.native_token_count);
  out["completion_tokens"] =
      completion.completion_tokens ? json::Record(*completion.completion_tokens) : json::Record(nullptr);
  out["finish_reason"] = json::text_or_null(completion.finish_reason);
  out["truncation_detected"] =
      completion.finish_reason ? json::Record(*completion.finish_reason == "length") : json::Record(nullptr);
  out["parsed_text"] = parsed.parsed_text;
  out["protocol"] = parsed.protocol;
  out["token_provenance"] = parsed.token_provenance;
  out["review_reason"] = json::text_or_null(parsed.review_reason);
  out["qwen_output_guard"] = write_qwen3_guard_report_json(parsed.guard);
  return out;
}

// Every key is written on each call: absent values become null and a transcript without loops gets
// an empty array, so readers can rely on a fixed set of keys.
json::Record write_qwen3_guard_report_json(const QwenOutputGuard& guard) {
  json::Record out = json::Record::object();
  out["enabled"] = guard.enabled;
  out["action"] = guard.action;
  out["reason"] = json::text_or_null(guard.reason);
  out["word_count"] = guard.word_count;
  out["repeated_words"] = guard.repeated_words;
  out["non_loop_words"] = guard.non_loop_words;
  out["repeated_coverage"] = guard.repeated_coverage;
  json::Record loops = json::Record::array();
  for (const QwenRepetitionLoop& loop : guard.loops) {
    json::Record entry = json::Record::object();
    entry["start_word"] = loop.start_word;
    entry["ngram_words"] = loop.ngram_words;
    entry["repetitions"] = loop.repetitions;
    loops.push_back(std::move(entry));
  }
  out["loops"] = std::move(loops);
  out["token_count"] = guard.token_count ? json::Record(*guard.token_count) : json::Record(nullptr);
  out["token_count_source"] = guard.token_count_source;
  out["tokens_per_audio_second"] =
      guard.tokens_per_audio_second ? json::Record(*guard.tokens_per_audio_second) : json::Record(nullptr);
  out["rate_token_allowance"] = guard.rate_token_allowance;
  out["rate_exceeded"] = guard.rate_exceeded;
  out["rate_exemption"] = json::text_or_null(guard.rate_exemption);
  return out;
}

}  // namespace murmlet
