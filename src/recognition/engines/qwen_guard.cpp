/*
 * Compares the decoded windows of a stream by language and settles which text each one keeps.
 * Transcripts gathered with push_window_transcript go as a whole list to
 * filter_cross_language_windows, which has decide_window_languages weigh each language by its word
 * count and then judge every window against the weights of the others. The text helpers count
 * words, recognize filler and cut annotations for both steps. Nothing is remembered between calls:
 * results go into the segments, the session's original text and the returned evidence.
 */
#include "recognition/engines/qwen_guard.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "recognition/engines/sherpa.h"
#include "recognition/shared/stream_rules.h"

namespace murmlet {
namespace {

// Compared with the whole lower-cased inside of a bracket pair, so entries must be lower case, and
// "(loud music)" does not match "music".
constexpr std::array<std::string_view, 20> kAnnotationWords = {
    "咳",   "sigh", "cough", "laugh",   "music",   "sighs",    "noise",    "coughs",   "laughs",   "sneeze",
    "咳嗽", "笑声", "音乐",  "sneezes", "silence", "coughing", "laughter", "laughing", "applause", "breathing"};

constexpr std::array<char32_t, 6> kFillerChars = {U'\u554A', U'\u5BF9', U'\u55EF', U'\u5443', U'\u54B3', U'\u5514'};

// Keeps a few words from outvoting a window: with 9 English words in the other windows there is no
// dominant language, with 10 there is.
constexpr std::uint64_t kDominantMinimumWeight = 10;

bool has_word_char(std::string_view text) { return std::ranges::any_of(code_points(text), is_transcript_word_char); }

bool has_cjk_char(std::string_view text) { return std::ranges::any_of(code_points(text), is_cjk_char); }

// Returns 0 for a character that opens no annotation. The closers are all ASCII, which lets
// strip_nonspeech_annotations search for them as single bytes.
char32_t closer_for(char32_t opener) {
  switch (opener) {
    case U'(': return U')';
    case U'*': return U'*';
    case U'[': return U']';
    default: return 0;
  }
}

bool is_annotation_word(std::string_view inside) {
  std::string word = unicode_lowercase(trim_unicode_white_space(inside));
  return std::ranges::find(kAnnotationWords, word) != kAnnotationWords.end();
}

std::string join_with_single_spaces(std::string_view text) {
  std::string joined;
  for (std::string_view word : split_at_unicode_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  return joined;
}

std::string_view trimmed(std::string_view text) { return trim_unicode_white_space(text); }

// The language with the highest weight of at least 10, when no other such language ties it.
std::optional<std::string> dominant_language(const std::map<std::string, std::uint64_t>& weights) {
  std::optional<std::string> best;
  std::uint64_t best_weight = 0;
  bool tied = false;
  for (const auto& [language, weight] : weights) {
    if (weight < kDominantMinimumWeight) continue;
    // A strictly higher weight also clears a tie among lower ones: de 12, en 12, ja 15 gives ja,
    // while de 12 and en 12 alone give none.
    if (!best || weight > best_weight) {
      best = language;
      best_weight = weight;
      tied = false;
    } else if (weight == best_weight) {
      tied = true;
    }
  }
  if (tied) return std::nullopt;
  return best;
}

}  // namespace

void push_window_transcript(std::vector<WindowTranscript>& transcripts, std::uint64_t window_id, std::string text,
                            std::optional<std::string> original_text, std::optional<std::string> detected_language) {
  WindowTranscript transcript;
  transcript.changed = original_text.has_value();
  // The copy has to be taken before the next statement moves the text away.
  transcript.original_text = original_text ? std::move(*original_text) : text;
  transcript.text = std::move(text);
  if (detected_language) transcript.detected_language = unicode_lowercase(*detected_language);
  transcript.window_id = window_id;
  transcripts.push_back(std::move(transcript));
}

// Kana and Hangul syllables count as CJK here too, so count_language_words gives each of them a
// word of its own.
bool is_cjk_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x323AF);
}

// A CJK character also ends the current run, so "a你b" counts 3. An apostrophe continues a run but
// cannot start one: "don't 你好" counts 3, one for "don't" and two for the characters.
std::uint64_t count_language_words(std::string_view text) {
  std::uint64_t count = 0;
  bool in_run = false;
  for (char32_t c : code_points(text)) {
    if (is_cjk_char(c)) {
      ++count;
      in_run = false;
    } else if (is_transcript_word_char(c)) {
      if (!in_run) ++count;
      in_run = true;
    } else if (!(in_run && is_transcript_apostrophe(c))) {
      in_run = false;
    }
  }
  return count;
}

bool is_filler_only(std::string_view text) {
  bool any = false;
  for (char32_t c : code_points(text)) {
    if (!is_transcript_word_char(c)) continue;
    if (std::ranges::find(kFillerChars, c) == kFillerChars.end()) return false;
    any = true;
  }
  // False for empty text or bare punctuation, which hold no filler either.
  return any;
}

std::string strip_nonspeech_annotations(std::string_view text) {
  std::string kept;
  bool removed = false;
  std::optional<char32_t> previous;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_char(text, i);
    char32_t closer = closer_for(c.value);
    // An opener right after a word character belongs to the word, so "f(music)" stays as it is.
    // The matching test behind the closer keeps "(music)s".
    if (closer != 0 && !(previous && is_transcript_word_char(*previous))) {
      std::size_t inside = i + c.length;
      std::size_t close = text.find(static_cast<char>(closer), inside);
      if (close != std::string_view::npos) {
        std::size_t after = close + 1;
        bool free_after = after >= text.size() || !is_transcript_word_char(decode_utf8_char(text, after).value);
        if (free_after && is_annotation_word(text.substr(inside, close - inside))) {
          removed = true;
          // Taking the closer as the previous character lets adjacent annotations go one after the
          // other, as in "(cough)(laugh)".
          previous = closer;
          i = after;
          continue;
        }
      }
    }
    // A bracket that is no annotation loses nothing: only its opener is passed here, and the scan
    // goes on inside it, where another annotation may begin.
    kept.append(text.substr(i, c.length));
    previous = c.value;
    i += c.length;
  }
  // Without a removal the text comes back byte for byte, its spacing included;
  // decide_window_languages relies on that when it compares the result with the input.
  if (!removed) return std::string(text);
  std::string joined = join_with_single_spaces(kept);
  // Punctuation left over from a removal is dropped as well: "(cough)." becomes empty, not ".".
  if (!has_word_char(joined)) return {};
  return joined;
}

bool is_non_speech_text(std::string_view text) {
  if (is_filler_only(text)) return true;
  // Blank text is not called non-speech, since there is nothing in it to blank.
  if (trimmed(text).empty()) return false;
  return trimmed(strip_nonspeech_annotations(text)).empty();
}

// Works in two passes, because a window can be judged only when the weights of all windows are
// known. With 12 and 3 English words in two windows and a Japanese "はい" in a third, the third sees
// en at 15, differs from it and has 2 words, so it is blanked.
std::vector<LanguageWindowDecision> decide_window_languages(const std::vector<WindowTranscript>& transcripts) {
  std::map<std::string, std::uint64_t> weights;
  std::vector<std::optional<std::uint64_t>> contributions;
  for (const WindowTranscript& transcript : transcripts) {
    std::optional<std::uint64_t> contribution;
    // Annotations and filler add no weight, so they cannot make a language dominant.
    if (transcript.detected_language && !is_non_speech_text(transcript.text)) {
      contribution = count_language_words(transcript.text);
      weights[*transcript.detected_language] += *contribution;
    }
    contributions.push_back(contribution);
  }

  std::vector<LanguageWindowDecision> decisions;
  for (std::size_t w = 0; w < transcripts.size(); ++w) {
    const WindowTranscript& transcript = transcripts[w];
    std::map<std::string, std::uint64_t> others = weights;
    // A window must not vote for its own language. The total includes this contribution, so the
    // unsigned subtraction cannot wrap.
    if (contributions[w]) others[*transcript.detected_language] -= *contributions[w];

    LanguageWindowDecision decision;
    decision.original_text = transcript.original_text;
    decision.detected_language = transcript.detected_language;
    decision.dominant_language_in_other_windows = dominant_language(others);
    decision.window_id = transcript.window_id;

    const std::optional<std::string>& language = transcript.detected_language;
    const std::optional<std::string>& dominant = decision.dominant_language_in_other_windows;
    const bool differs = language && dominant && *language != *dominant;
    // Subtracting leaves an entry of 0 behind, so a language that only this window speaks shows up
    // as a zero as well as a missing key.
    const bool isolated = !language || !others.contains(*language) || others.at(*language) == 0;
    const std::string& text = transcript.text;
    const std::string stripped = strip_nonspeech_annotations(text);
    const bool text_empty = trimmed(text).empty();
    const std::uint64_t words = count_language_words(text);
    const bool filler = is_filler_only(text);

    auto decide = [&](std::optional<std::string_view> reason, std::string new_text) {
      if (reason) decision.reason = std::string(*reason);
      decision.text = std::move(new_text);
    };
    // The first matching branch gives the reason, so a lone "(cough)" in a differing language is
    // reported as a short fragment, not as non-speech. The fourth word is allowed only with CJK
    // text, where each character counts as one.
    if (differs && !text_empty && (words <= 3 || (words == 4 && has_cjk_char(text)))) {
      decide("short_cross_language_fragment", {});
    } else if (trimmed(stripped).empty() && !text_empty) {
      decide("isolated_non_speech", {});
    } else if (filler && (differs || isolated)) {
      // Filler is kept when its language carries weight in another window and no other language
      // dominates there.
      decide("isolated_non_speech", {});
    } else if (filler || !differs || stripped == text) {
      // Annotations amid speech are cut only from a window that differs from the dominant
      // language; elsewhere they stay in the text.
      decide(std::nullopt, text);
    } else {
      decide("cross_language_annotation", stripped);
    }
    decisions.push_back(std::move(decision));
  }
  return decisions;
}

std::vector<json::Record> filter_cross_language_windows(const std::vector<WindowTranscript>& transcripts,
                                                        SegmentMap& segments,
                                                        std::optional<std::string>& session_original_text) {
  std::vector<LanguageWindowDecision> decisions = decide_window_languages(transcripts);
  std::vector<json::Record> evidence;
  bool stream_changed = std::ranges::any_of(transcripts, &WindowTranscript::changed);
  for (const LanguageWindowDecision& decision : decisions) {
    // Every pass starts again from the transcripts, so a window blanked by an earlier pass gets
    // its text back when this one keeps it.
    if (auto segment = segments.find(decision.window_id); segment != segments.end()) {
      // The segment gets the trimmed text, while the evidence below records the decision's text
      // untrimmed. A window without a segment still yields evidence.
      segment->second.text = std::string(trimmed(decision.text));
    }
    if (decision.reason) stream_changed = true;
    json::Record record = json::Record::object();
    record["id"] = decision.window_id;
    record["text"] = decision.text;
    record["original_text"] = decision.original_text;
    record["detected_language"] = json::text_or_null(decision.detected_language);
    record["dominant_language_in_other_windows"] = json::text_or_null(decision.dominant_language_in_other_windows);
    record["reason"] = json::text_or_null(decision.reason);
    evidence.push_back(std::move(record));
  }
  if (stream_changed) {
    std::string original;
    // Joins the texts of all windows, not just the changed ones, so that the original reads as the
    // whole session. Blank ones are skipped to avoid double spaces.
    for (const WindowTranscript& transcript : transcripts) {
      std::string_view text = trimmed(transcript.original_text);
      if (text.empty()) continue;
      if (!original.empty()) original += ' ';
      original.append(text);
    }
    session_original_text = std::move(original);
  } else {
    // Clears what an earlier pass may have set when its decisions no longer hold.
    session_original_text.reset();
  }
  return evidence;
}

}  // namespace murmlet
