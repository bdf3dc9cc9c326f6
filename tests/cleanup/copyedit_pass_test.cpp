// The chunked copyedit pass: its segmentation, the pause hints it hides from the model, and its
// requests and outcomes against the stand-in server, which answers each segment by its text.
#include "cleanup/copyedit_pass.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "cleanup/cleanup_prompts.h"
#include "models/model_manager.h"
#include "support/fake_text_server.h"
#include "support/text_model_ids.h"

namespace murmlet::cleanup {
namespace {

using testing::FakeTextServerInstall;
using testing::kQwen;

// Adds no separator, so the part has to bring its own trailing space or line feed.
std::string copies_of(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t k = 0; k < times; ++k) text += part;
  return text;
}

// Splits the words and segments them from the same text, as the word positions refer to it. A
// failure is recorded and yields an empty list, so the calling test continues to its comparison.
std::vector<CopyeditSegment> segments_of(std::string_view text) {
  auto words = split_source_words(text);
  EXPECT_TRUE(words);
  auto segments = segment_for_copyedit(text, words.value_or(std::vector<SourceWord>{}), {});
  EXPECT_TRUE(segments) << segments.error().message;
  return segments.value_or(std::vector<CopyeditSegment>{});
}

// The ranges are half-open byte offsets that join without gaps, and the space after a sentence
// goes with the segment before it. In the first row 85 sentences of 14 bytes make 1,190 bytes and
// the 86th would reach 1,204, so the cut falls at 1190. The 22-byte lines give 54 x 22 = 1,188 in
// the same way. A long word or quotation is set apart even when the segment before it is far below
// 600 bytes.
TEST(CopyeditPass, SegmentsEndAfterASentenceOrLineEndPast600Bytes) {
  const std::string quoted = "\"" + copies_of("quoted words go on ", 70) + "end\"";
  ASSERT_GT(quoted.size(), 1200U);
  const std::string long_word(1300, 'w');
  const std::string lines = copies_of("a line without a mark\n", 80);
  struct Case {
    const char* name;
    std::string text;
    std::vector<CopyeditSegment> segments;
  };
  const Case cases[] = {
      {"2,000 bytes of short sentences: cut after the last sentence end within 1,200 bytes",
       copies_of("We met today. ", 143),
       {{0, 1190}, {1190, 2002}}},
      {"1,500 bytes without marks: cut before the piece that would cross 1,200 bytes",
       copies_of("abcd ", 300),
       {{0, 1200}, {1200, 1500}}},
      {"a line end past 600 bytes is a cut too", lines, {{0, 1188}, {1188, 1760}}},
      {"a word over 1,200 bytes is a segment of its own",
       "Short words here. " + long_word + " tail.",
       {{0, 18}, {18, 1319}, {1319, 1324}}},
      {"a quoted passage over 1,200 bytes stays whole",
       "He said " + quoted + " and left.",
       {{0, 8}, {8, 8 + quoted.size() + 1}, {8 + quoted.size() + 1, 8 + quoted.size() + 10}}},
      {"leading white space belongs to the first segment", "   We met.", {{0, 10}}},
  };
  for (const Case& c : cases) EXPECT_EQ(segments_of(c.text), c.segments) << c.name;
}

// In these rows a lone full stop goes, also at the end of the segment, while an ellipsis, an
// exclamation mark, the stops of titles and initials and a stop inside quotation marks remain.
TEST(CopyeditPass, HidesPauseHintsButNotTheStopsOfAbbreviations) {
  struct Case {
    std::string segment;
    std::string input;
  };
  const Case cases[] = {
      {"We met Dr. Smith. Then left.", "We met Dr. Smith Then left"},
      {"Wait... then go. Done!", "Wait... then go Done!"},
      {"Call J. R. Smith. Now.", "Call J. R. Smith Now"},
      {"See \"the end.\" Then stop.", "See \"the end.\" Then stop"},
  };
  for (const Case& c : cases) {
    auto input = remove_pause_hints(c.segment, {});
    ASSERT_TRUE(input) << input.error().message;
    EXPECT_EQ(*input, c.input) << c.segment;
  }
}

// Its run() has no prompt to pass in, because this pass brings its own. Script and request log are
// shared between runs on one fake.
struct CopyeditFake : FakeTextServerInstall {
  CopyeditFake() {
    install_runtime();
    install_model(kQwen);
    activate();
    set_cleanup_cpu_override(true);  // the settings ask for the CPU
  }
  std::vector<json::Value> chat_bodies() const {
    std::vector<json::Value> bodies;
    for (const json::Value& request : requests(runtime_dir())) {
      if (request["target"] == "/v1/chat/completions") {
        bodies.push_back(json::Value::parse(request["body"].get<std::string>()));
      }
    }
    return bodies;
  }
  std::size_t slot_listings() const {
    std::size_t count = 0;
    for (const json::Value& request : requests(runtime_dir())) count += request["target"] == "/slots" ? 1 : 0;
    return count;
  }
  // The replies are keyed by the text that is sent, which is the segment without its pause hints
  // when the flags let them be removed. With the default flags the input's punctuation is kept and
  // the key is the segment itself, including its trailing space.
  CleanupDocument run(std::string_view text, const json::Value& replies, CleanupPassFlags flags = {}) {
    write_script(runtime_dir(), {{"chat", {{"replies", replies}}}});
    // Makes the counts read after the run belong to this run alone.
    forget_requests(runtime_dir());
    return run_chunked_copyedit_pass(models.path(), kQwen, new_cleanup_document(text, "punctuation_rules"), {}, flags,
                                     {});
  }
};

// Checks that the answer is compared with the source and not with the shortened text the model
// saw. In the first row the model puts back the stops it was not shown, and that gives no edit.
TEST(CopyeditPass, SendsEachSegmentAloneUnderTheCopyeditorPrompt) {
  CopyeditFake fake;
  const std::string text = "We met Dr. Smith. Then left.";
  struct Case {
    const char* name;
    bool preserve_input_punctuation;
    std::string sent;
    std::string answer;
    std::string text_after;
  };
  // In the second row the answer lacks both stops and has "then" in lower case. The inner stop and
  // the case are accepted as edits, while the final stop is restored by the rule for the text's
  // last mark.
  const Case cases[] = {
      {"pause hints removed: the model's restored stops are no change", false, "We met Dr. Smith Then left",
       "We met Dr. Smith. Then left.", text},
      {"pause hints removed: a stop the model leaves out is an edit, the final one is kept", false,
       "We met Dr. Smith Then left", "We met Dr. Smith then left", "We met Dr. Smith then left."},
      {"the input's punctuation kept: the segment as it is", true, text, "We met Dr. Smith? Then left.",
       "We met Dr. Smith? Then left."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupDocument document =
        fake.run(text, {{c.sent, c.answer}}, {.preserve_input_punctuation = c.preserve_input_punctuation});
    EXPECT_EQ(document.outcome, "local_model_validated");
    EXPECT_EQ(document.text, c.text_after);
    const std::vector<json::Value> bodies = fake.chat_bodies();
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_EQ(bodies[0]["messages"][0]["content"], kCopyeditorSystemPrompt);
    EXPECT_EQ(bodies[0]["messages"][1]["content"], c.sent);
    // The limit comes from the source segment and not from what is sent: 28 + 256 = 284 also in
    // the rows where the message has just 26 bytes.
    EXPECT_EQ(bodies[0]["max_tokens"], text.size() + 256);
    // Removing the hints is an internal step, so it must not show up among the document's edits,
    // and the revision must be that of the source with its stops.
    for (const CleanupEdit& edit : document.edits) {
      EXPECT_NE(edit.origin, "model_input_pause_hint");
      EXPECT_EQ(edit.source_revision, compute_source_revision(text).value());
    }
    EXPECT_EQ(fake.slot_listings(), 1U);
  }
}

TEST(CopyeditPass, OutcomesFollowTheSegments) {
  CopyeditFake fake;
  // 85 sentences make the first segment with 1,190 bytes, and the other 15 make the second with
  // 210.
  const std::string sentences = copies_of("we met today. ", 100);  // 1,400 bytes: two segments
  ASSERT_EQ(segments_of(sentences).size(), 2U);
  // The split is read from the segmentation, so the reply keys follow it if its limits change.
  const std::string first = sentences.substr(0, segments_of(sentences)[0].end);
  const std::string second = sentences.substr(first.size());
  // Index 3 holds the "m" of the first "met", so the text must begin with "we met". The edit is a
  // change of case inside the segment, away from its edges.
  auto capitalised = [](std::string text) {
    text[3] = 'M';  // "we Met"
    return text;
  };
  // 70 x 19 bytes, "end" and two quotation marks make 1,335 bytes. The passage may not be cut, so
  // it becomes a segment too long to send.
  const std::string quoted = "\"" + copies_of("quoted words go on ", 70) + "end\"";
  const std::string with_quote = "we met today. " + quoted + " and left.";
  struct Case {
    const char* name;
    std::string text;
    json::Value replies;
    std::string outcome;
    std::string text_after;
    std::size_t requests;
  };
  // The quoted text has three segments but expects two requests, as the quotation is left out. Its
  // first answer comes without the trailing space, and the result still has it, because spacing is
  // taken from the source. The last segment has no reply and comes back unchanged.
  const Case cases[] = {
      {"both segments accepted",
       sentences,
       {{first, capitalised(first)}, {second, capitalised(second)}},
       "local_model_validated",
       capitalised(first) + capitalised(second),
       2},
      {"one refused",
       sentences,
       {{first, capitalised(first)}, {second, second + " again"}},
       "local_model_partial",
       capitalised(first) + second,
       2},
      {"a failed request keeps the segment before it",
       sentences,
       {{first, capitalised(first)}, {second, {{"status", 503}}}},
       "safe_formatting_model_error",
       capitalised(first) + second,
       2},
      {"a quoted passage over 1,200 bytes is skipped beside accepted segments",
       with_quote,
       {{"we met today. ", "we Met today."}},
       "local_model_partial",
       "we Met today. " + quoted + " and left.",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupDocument document = fake.run(c.text, c.replies);
    EXPECT_EQ(document.outcome, c.outcome);
    EXPECT_EQ(document.text, c.text_after);
    EXPECT_EQ(fake.chat_bodies().size(), c.requests);
    // Holds after a failed request too, so the slots are dealt with once however the pass ends.
    EXPECT_EQ(fake.slot_listings(), 1U);
    EXPECT_EQ(document.accelerator, "cpu");
  }
}

}  // namespace
}  // namespace murmlet::cleanup
