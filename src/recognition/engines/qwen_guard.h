#pragma once
// The cross-language window filter and non-speech fragment guard: after every decoded window the
// windows of a stream are looked at again, a short fragment in a language that disagrees with the
// clear majority of the other windows is blanked, a window of only non-speech annotations or
// filler syllables is blanked, and annotations are cut out of a cross-language window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "recognition/shared/segment.h"

namespace murmlet {

struct WindowTranscript {
  std::string text;                              // after the output guard
  std::string original_text;                     // the text before the guard changed it, else a copy of the text
  std::optional<std::string> detected_language;  // lower-cased
  std::uint64_t window_id = 0;
  bool changed = false;  // the guard changed the text
};

struct LanguageWindowDecision {
  std::string text;  // what the window's segment should carry
  std::string original_text;
  std::optional<std::string> detected_language;
  std::optional<std::string> dominant_language_in_other_windows;
  std::uint64_t window_id = 0;
  // "short_cross_language_fragment", "isolated_non_speech" or "cross_language_annotation";
  // absent when the window is kept.
  std::optional<std::string> reason;
};

void push_window_transcript(std::vector<WindowTranscript>& transcripts, std::uint64_t window_id, std::string text,
                            std::optional<std::string> original_text, std::optional<std::string> detected_language);

// CJK characters count one word each; every other run of word characters (inner apostrophes
// included) counts one.
std::uint64_t count_language_words(std::string_view text);
bool is_cjk_char(char32_t c);

// Whether the text's word characters are all filler syllables (啊 对 嗯 呃 咳 唔), and there is one.
bool is_filler_only(std::string_view text);

// The text without bracketed non-speech annotations ("(cough)", "*laughs*", "[music]"), its words
// re-joined with single spaces; unchanged when there is none.
std::string strip_nonspeech_annotations(std::string_view text);
bool is_non_speech_text(std::string_view text);

std::vector<LanguageWindowDecision> decide_window_languages(const std::vector<WindowTranscript>& transcripts);

// Decides every window again, rewrites the texts of their segments, sets the session's original
// text when the guard or the filter changed any window (clears it otherwise) and returns one
// evidence object per window, in window order.
std::vector<json::Record> filter_cross_language_windows(const std::vector<WindowTranscript>& transcripts,
                                                        SegmentMap& segments,
                                                        std::optional<std::string>& session_original_text);

}  // namespace murmlet
