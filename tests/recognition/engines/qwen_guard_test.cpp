// The cross-language window filter: annotations, fillers and word counts, the rule table over
// whole streams of windows, segment texts rewritten on every pass and the evidence objects.
#include "recognition/engines/qwen_guard.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace murmlet {
namespace {

// One window as the recognizer delivered it. `original` is set only when an earlier guard already
// changed the text; otherwise `text` serves as the original too.
struct GuardWindow {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> original = std::nullopt;
};

// Carries the state of one session from pass to pass: the filter reads the transcripts and
// rewrites the segments and the original text in place.
struct Stream {
  std::vector<WindowTranscript> transcripts;
  SegmentMap segments;
  std::optional<std::string> original_text;
};

// The id is the count so far, so a window's id, its index in the decisions and its segment key are
// the same number. The segment starts with the unfiltered text.
void add(Stream& stream, const GuardWindow& window) {
  std::uint64_t id = stream.transcripts.size();
  push_window_transcript(stream.transcripts, id, window.text, window.original, window.language);
  stream.segments[id] = Segment{.id = id, .start_seconds = static_cast<float>(id) * 15.0f, .text = window.text};
}

// Each window has five words, so two of them reach the weight of 10 that a language needs to be
// dominant, and one does not.
std::vector<GuardWindow> english_windows(int count) {
  return std::vector<GuardWindow>(static_cast<std::size_t>(count), GuardWindow{"we will ship it today", "English"});
}

TEST(QwenGuardText, CountsWordsCjkCharactersOneEach) {
  struct Case {
    const char* text;
    std::uint64_t words;
  };
  // An apostrophe within a word, straight or curly, does not split it, but the point in "3.14"
  // does, and a lone hyphen counts for nothing. "ok你好" is one word plus two characters, hence 3.
  // The annotation in "(cough) thanks" still counts as a word, since nothing is stripped here.
  const std::vector<Case> cases = {
      {"", 0},         {"Hola", 1},   {"don't stop", 2}, {"don’t", 1}, {"'tis", 1},           {"3.14", 2},
      {"你好世界", 4}, {"ok你好", 3}, {"안녕하세요", 5}, {"ᄀᄀ", 1},  {"(cough) thanks", 2}, {"rock'n'roll!", 1},
      {"a - b", 2},    {"ｶﾀ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_language_words(c.text), c.words);
  }
  // This filter's ranges, which leave out Hangul Jamo and half-width katakana.
  EXPECT_TRUE(is_cjk_char(U'\u3042'));
  // U+D7AF and U+323AF are the last accepted code points of their ranges, as the refusal of the
  // very next one in each case shows.
  EXPECT_TRUE(is_cjk_char(U'\uD7AF'));
  EXPECT_FALSE(is_cjk_char(U'\uD7B0'));
  EXPECT_FALSE(is_cjk_char(U'\u1100'));
  EXPECT_FALSE(is_cjk_char(U'\uFF66'));
  EXPECT_TRUE(is_cjk_char(U'\U000323AF'));
  EXPECT_FALSE(is_cjk_char(U'\U000323B0'));
}

TEST(QwenGuardText, StripsBracketedAnnotationsAndRecognisesNonSpeech) {
  struct Case {
    const char* text;
    std::string stripped;
    bool filler;
    bool non_speech;
  };
  // An annotation is removed only if it stands apart from words and its label is known, so
  // "*laughs*ok" and "(coughed)" stay. Spaces are collapsed only when something was removed; three
  // plain spaces come back untouched. Non-speech means a filler alone, or a text left without
  // words after an annotation was taken out. That is why "(cough) ..." qualifies while "..." does
  // not.
  const std::vector<Case> cases = {
      {"(cough)", "", false, true},
      {"  [ Music ] ", "", false, true},
      {"(cough) thank you all for coming", "thank you all for coming", false, false},
      {"*laughs* ok", "ok", false, false},
      {"*laughs*ok", "*laughs*ok", false, false},
      {"ok*laughs*", "ok*laughs*", false, false},
      {"well (sighs)  then\tgo", "well then go", false, false},
      {"(咳嗽)[笑声]", "", false, true},
      {"(cough) ...", "", false, true},
      {"(coughed)", "(coughed)", false, false},
      {"(cough", "(cough", false, false},
      {"(LAUGHTER) (APPLAUSE)", "", false, true},
      {"嗯", "嗯", true, true},
      {"啊，对。", "啊，对。", true, true},
      {"嗯 ok", "嗯 ok", false, false},
      {"", "", false, false},
      {"   ", "   ", false, false},
      {"...", "...", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_nonspeech_annotations(c.text), c.stripped);
    EXPECT_EQ(is_filler_only(c.text), c.filler);
    EXPECT_EQ(is_non_speech_text(c.text), c.non_speech);
  }
}

TEST(QwenGuardFilter, DecidesEachWindowAgainstTheOtherWindowsLanguages) {
  struct Case {
    const char* name;
    std::vector<GuardWindow> others;
    GuardWindow window;
    std::string text;
    std::optional<std::string> reason;
    std::optional<std::string> dominant;
  };
  // Four windows of five words on each side give 20 against 20. A draw yields no dominant
  // language, so nothing can count as foreign.
  std::vector<GuardWindow> tie = std::vector<GuardWindow>(4, GuardWindow{"we will ship it today", "English"});
  for (int i = 0; i < 4; ++i) tie.push_back({"lo enviamos hoy mismo seguro", "Spanish"});
  std::vector<GuardWindow> eight = english_windows(8);
  // Windows that differ from the dominant language are judged first, which is why a Chinese filler
  // among English windows is reported as a short fragment and not as isolated non-speech. Four
  // words are enough to stay unless one is a CJK character: "ok ok ok 好" goes, "ok ok ok ok"
  // stays. "(tos)" is not a known label, so only "(cough)" is cut from that window. In the
  // dominant language a bare cough is blanked, but a filler is kept.
  const std::vector<Case> cases = {
      {"a one-word Spanish fragment", eight, {"Hola", "Spanish"}, "", "short_cross_language_fragment", "english"},
      {"six Spanish words",
       eight,
       {"hola a todos muchas gracias amigos", "Spanish"},
       "hola a todos muchas gracias amigos",
       std::nullopt,
       "english"},
      {"six Spanish words with a cough",
       eight,
       {"(tos) hola a todos muchas gracias amigos (cough)", "Spanish"},
       "(tos) hola a todos muchas gracias amigos",
       "cross_language_annotation",
       "english"},
      {"four words with a CJK character",
       eight,
       {"ok ok ok 好", "Chinese"},
       "",
       "short_cross_language_fragment",
       "english"},
      {"four words without one", eight, {"ok ok ok ok", "Chinese"}, "ok ok ok ok", std::nullopt, "english"},
      {"a cough in the dominant language", eight, {"(cough)", "English"}, "", "isolated_non_speech", "english"},
      {"a cough without a language", eight, {"(cough)", std::nullopt}, "", "isolated_non_speech", "english"},
      {"a differing cough before words",
       eight,
       {"(cough) thank you all for coming", "German"},
       "thank you all for coming",
       "cross_language_annotation",
       "english"},
      {"the same in the dominant language",
       eight,
       {"(cough) thank you all for coming", "English"},
       "(cough) thank you all for coming",
       std::nullopt,
       "english"},
      {"a differing cough with two words",
       eight,
       {"(cough) thanks", "German"},
       "",
       "short_cross_language_fragment",
       "english"},
      {"a laugh touching a word", eight, {"*laughs*ok", "English"}, "*laughs*ok", std::nullopt, "english"},
      {"a tie at the top", tie, {"Hola", "French"}, "Hola", std::nullopt, std::nullopt},
      {"no language reaches 10", english_windows(1), {"Hola", "Spanish"}, "Hola", std::nullopt, std::nullopt},
      {"a filler without weight in its language",
       english_windows(1),
       {"嗯", "Chinese"},
       "",
       "isolated_non_speech",
       std::nullopt},
      {"a differing filler is a short fragment",
       eight,
       {"嗯", "Chinese"},
       "",
       "short_cross_language_fragment",
       "english"},
      {"a filler in the dominant language", eight, {"嗯", "English"}, "嗯", std::nullopt, "english"},
      {"a filler without a language", eight, {"嗯", std::nullopt}, "", "isolated_non_speech", "english"},
      {"an empty window", eight, {"", "Spanish"}, "", std::nullopt, "english"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    for (const GuardWindow& other : c.others) add(stream, other);
    // The window under test goes in last, so its decision is the last one and its id equals the
    // number of other windows.
    add(stream, c.window);
    std::vector<LanguageWindowDecision> decisions = decide_window_languages(stream.transcripts);
    ASSERT_EQ(decisions.size(), c.others.size() + 1);
    const LanguageWindowDecision& decision = decisions.back();
    EXPECT_EQ(decision.text, c.text);
    EXPECT_EQ(decision.reason, c.reason);
    // The dominant language is reported in lower case, although the windows carry "English".
    EXPECT_EQ(decision.dominant_language_in_other_windows, c.dominant);
    EXPECT_EQ(decision.window_id, c.others.size());
    // Adding the tested window must not cost any English window its text. In the tie, an English
    // window sees 15 English words against 20 Spanish, so Spanish dominates for it, yet its five
    // words are enough to stay.
    for (std::size_t i = 0; i + 1 < decisions.size(); ++i) {
      if (c.others[i].language == "English") {
        EXPECT_EQ(decisions[i].reason, std::nullopt);
      }
    }
  }
}

TEST(QwenGuardFilter, LeavesOutTheWindowsOwnWeightAndNonSpeechWindows) {
  // Nine English words in one window and one more elsewhere: neither window sees 10 in the others.
  Stream stream;
  add(stream, {"one two three four five six seven eight nine", "English"});
  add(stream, {"ten", "English"});
  // Counted as words, these ten coughs would make German dominant for the first two windows.
  add(stream, {"(cough) (cough) (cough) (cough) (cough) (cough) (cough) (cough) (cough) (cough)", "German"});
  add(stream, {"Hola", "Spanish"});
  std::vector<LanguageWindowDecision> decisions = decide_window_languages(stream.transcripts);
  EXPECT_EQ(decisions[0].dominant_language_in_other_windows, std::nullopt);
  EXPECT_EQ(decisions[1].dominant_language_in_other_windows, std::nullopt);
  // This window sees 9 + 1 = 10 English words in the others, so exactly 10 is enough. The first
  // window sees only 1 and the second only 9.
  EXPECT_EQ(decisions[3].dominant_language_in_other_windows, "english");
  EXPECT_EQ(decisions[3].reason, "short_cross_language_fragment");
}

TEST(QwenGuardFilter, RewritesSegmentsOnEveryPassAndRestoresAWindowLaterKept) {
  Stream stream;
  for (const GuardWindow& window : english_windows(3)) add(stream, window);
  // Two Spanish words against 15 English ones, so the window is blanked. The capitals and outer
  // spaces check that the language is normalised while the evidence keeps the text as it came.
  add(stream, {" Hola amigo ", "SPANISH"});
  std::vector<json::Record> evidence =
      filter_cross_language_windows(stream.transcripts, stream.segments, stream.original_text);
  ASSERT_EQ(evidence.size(), 4u);
  EXPECT_EQ(json::write_compact(evidence[3]).value(),
            R"({"id":3,"text":"","original_text":" Hola amigo ","detected_language":"spanish",)"
            R"("dominant_language_in_other_windows":"english","reason":"short_cross_language_fragment"})");
  EXPECT_EQ(json::write_compact(evidence[0]).value(),
            R"({"id":0,"text":"we will ship it today","original_text":"we will ship it today",)"
            R"("detected_language":"english","dominant_language_in_other_windows":"english","reason":null})");
  EXPECT_EQ(stream.segments[3].text, "");
  // The session's original joins the windows in order with single spaces, trimmed, and includes
  // the text that was blanked.
  EXPECT_EQ(stream.original_text, "we will ship it today we will ship it today we will ship it today Hola amigo");

  // Spanish windows come to outweigh English: the fragment is kept again, and the English
  // windows, differing now, are long enough to stay.
  for (int i = 0; i < 4; ++i) add(stream, {"lo enviamos hoy mismo seguro", "Spanish"});
  // Decisions are made afresh from the transcripts, which still hold the fragment, so the segment
  // blanked earlier does not matter. For window 3 the others now weigh 20 Spanish against 15
  // English.
  evidence = filter_cross_language_windows(stream.transcripts, stream.segments, stream.original_text);
  EXPECT_EQ(stream.segments[3].text, "Hola amigo");
  EXPECT_TRUE(evidence[3]["reason"].is_null());
  EXPECT_EQ(evidence[3]["dominant_language_in_other_windows"], "spanish");
  EXPECT_EQ(evidence[0]["dominant_language_in_other_windows"], "spanish");
  EXPECT_EQ(stream.segments[0].text, "we will ship it today");
  // Nothing changed on this pass: the session has no original text.
  EXPECT_EQ(stream.original_text, std::nullopt);

  // A window the output guard changed gives the session its original texts.
  add(stream, {"", "Spanish", "sí sí sí sí sí"});
  filter_cross_language_windows(stream.transcripts, stream.segments, stream.original_text);
  ASSERT_TRUE(stream.original_text.has_value());
  EXPECT_TRUE(stream.original_text->ends_with("lo enviamos hoy mismo seguro sí sí sí sí sí"));
  // The original text goes into the session's original only; the segment keeps the empty text that
  // the window came with.
  EXPECT_EQ(stream.segments[8].text, "");
}

TEST(QwenGuardFilter, LeavesSegmentsItDoesNotHoldAndTextsItKeepsTrimmed) {
  Stream stream;
  for (const GuardWindow& window : english_windows(8)) add(stream, window);
  add(stream, {"  Hola  ", "Spanish"});
  add(stream, {"  so we agreed  ", "English"});
  // The transcript of window 8 remains and only its segment is gone. The filter must look the
  // segment up without inserting it, as `operator[]` on the map would do.
  stream.segments.erase(8);
  filter_cross_language_windows(stream.transcripts, stream.segments, stream.original_text);
  EXPECT_FALSE(stream.segments.contains(8));
  // Outer spaces are trimmed from the segment even when the window is kept without a reason.
  EXPECT_EQ(stream.segments[9].text, "so we agreed");
  EXPECT_TRUE(stream.original_text.has_value());  // the Spanish window was blanked
}

}  // namespace
}  // namespace murmlet
