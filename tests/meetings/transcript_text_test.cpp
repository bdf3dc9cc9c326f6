/*
 * Checks the transcript text helpers against tables of inputs and exact expected outputs. The
 * early tests cover timecodes, the reading of warning texts and the audio outages derived from
 * them. The middle ones cover the path from recognised segments to display text: segments are
 * joined into speaker paragraphs, the numbered speakers are counted, and one rendering is chosen.
 * The last ones cover passages read from JSON, the paragraph by paragraph cleanup and the
 * acceptance of text a model returned. A table loop names its case or input in the failure
 * message, so a new case is normally one more table row.
 */
#include "meetings/transcript_text.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "store/store.h"

namespace murmlet {
namespace {

using Warnings = std::vector<std::string>;

TEST(TranscriptText, FormatsAndParsesTimecodes) {
  // Fractions are cut, not rounded: 59.999 stays 0:59. Hours appear from 3600 s on, so 100,000 s
  // is 27 h, 46 min and 40 s. Negative and NaN input give 0:00. 1e30 does not fit a 64-bit count
  // and is held at its maximum, 18446744073709551615 s, which is 5124095576030431 h and 15 s.
  const std::vector<std::pair<double, std::string>> formatted = {
      {59.999, "0:59"},      {125, "2:05"}, {3599.9, "59:59"},      {3600, "1:00:00"},
      {100'000, "27:46:40"}, {-3, "0:00"},  {std::nan(""), "0:00"}, {1e30, "5124095576030431:00:15"}};
  for (const auto& [seconds, text] : formatted) EXPECT_EQ(format_timecode(seconds), text) << seconds;

  // The first group may have extra leading zeros, but the later groups need exactly two digits
  // below 60, so 2:5 and 2:60 are refused. One group or four groups are no timecode either.
  // 1:02:03 is 3600 + 120 + 3 = 3723. The last row has more minutes than 64 bits can hold and must
  // give no value instead of a wrapped one.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> parsed = {
      {"2:05", 125},
      {"1:02:03", 3'723},
      {"0005:00", 300},
      {"2:5", std::nullopt},
      {"2:60", std::nullopt},
      {"1", std::nullopt},
      {"1:02:03:04", std::nullopt},
      {":05", std::nullopt},
      {"a:05", std::nullopt},
      {"99999999999999999999:00", std::nullopt}};
  for (const auto& [text, seconds] : parsed) EXPECT_EQ(parse_timecode(text), seconds) << text;
}

// Both functions under test read the warning texts, so the wording in these rows matters: a
// changed phrase in the program would change the answer here.
TEST(TranscriptText, DecidesWhetherRecognitionStoppedEarly) {
  const auto incomplete = RecognitionCompleteness::Incomplete;
  EXPECT_FALSE(recognition_stopped_early(RecognitionCompleteness::Complete, {}));
  // An incomplete result without a warning has no explanation, so it counts as stopped.
  EXPECT_TRUE(recognition_stopped_early(incomplete, {}));
  // A labelling failure says nothing about the recognition itself and does not explain why it is
  // incomplete.
  EXPECT_TRUE(recognition_stopped_early(incomplete, {"Speaker labeling failed: no model"}));
  // Retained text is an explanation, and the labelling warning beside it does not cancel it.
  EXPECT_FALSE(recognition_stopped_early(
      incomplete, {"Speaker labeling failed: no model", "Available text was retained for review"}));
  // Reduced repetition also explains an incomplete result, but an unrelated warning next to it, as
  // in the following check, turns the answer back to stopped.
  EXPECT_FALSE(recognition_stopped_early(incomplete, {"Repeated text was reduced to its first occurrence"}));
  EXPECT_TRUE(
      recognition_stopped_early(incomplete, {"Repeated text was reduced to its first occurrence", "Worker crashed"}));

  // The labelling warning is ignored here too. At least one repetition warning is required, and a
  // token limit beside it means the result is incomplete for another reason as well.
  EXPECT_TRUE(incomplete_only_by_repetition(
      incomplete, {"Repeated text was reduced to its first occurrence", "Speaker labeling failed: x"}));
  EXPECT_FALSE(incomplete_only_by_repetition(incomplete, {"Speaker labeling failed: x"}));
  EXPECT_FALSE(incomplete_only_by_repetition(
      incomplete, {"Repeated text was reduced to its first occurrence", "output token limit"}));
}

TEST(TranscriptText, PlacesRecognitionGapsOfOutputLimits) {
  // The last member marks a segment as complete. Segment 1 is complete, segment 2 is incomplete
  // and blank from 5 to 9, and segment 3 is incomplete with text but has no end. The checks below
  // differ in which of the two incomplete ones they turn into outages.
  std::vector<Segment> segments = {{1, 0, 4.0f, "done", std::nullopt, true},
                                   {2, 5, 9.0f, " ", std::nullopt, false},
                                   {3, 12, std::nullopt, "cut", std::nullopt, false}};
  // Repetition that was merely reduced loses no speech, so it yields no outage even though
  // incomplete segments are present.
  EXPECT_TRUE(
      recognition_outages_from_warnings(segments, {"Repeated text was reduced to its first occurrence"}, 20).empty());

  // With a duration of 10 the start of segment 3, 12, is pulled back to 10. Its missing end falls
  // together with its start, which gives the empty range 10 to 10.
  auto limited = recognition_outages_from_warnings(segments, {"Hit the output token limit"}, 10);
  const std::string reason = "Transcription reached its output token limit; speech may be missing";
  EXPECT_EQ(limited, (std::vector<AudioOutage>{{"recognition", 5, 9, reason}, {"recognition", 10, 10, reason}}));

  // An omission is placed only at the blank incomplete segment. Segment 3 still has text, so it
  // gives no outage here.
  auto omitted = recognition_outages_from_warnings(segments, {"This section was omitted."}, 20);
  EXPECT_EQ(omitted,
            (std::vector<AudioOutage>{{"recognition", 5, 9, "Transcription omitted speech after repeated output"}}));

  // When a limit and a repetition come together, the segments no longer tell which of the two cut
  // them. The result is a single outage without length at 5, the start of the first incomplete
  // segment, and its reason says that the time is approximate. The hyphenated spelling of the
  // limit is recognised too.
  auto approximate = recognition_outages_from_warnings(
      segments, {"output-token limit", "Repeated text was reduced to its first occurrence"}, 20);
  EXPECT_EQ(approximate, (std::vector<AudioOutage>{{"recognition", 5, 5, reason + "; time is approximate"}}));
}

// Outages can be derived from the warning sentences alone, with the source, the time and the
// question of recovery all read out of the text.
TEST(TranscriptText, RebuildsSourceGapsFromRecordingWarnings) {
  struct Case {
    std::string warning;
    std::optional<AudioOutage> expected;
  };
  // With the duration of 600 used below, 2:05 gives an outage from 125 to 600, while 1:00:00 is
  // 3600 and is held at 600. A warning without a readable time, such as "at soon", is placed at
  // the end, 600 to 600. A source that reconnected at a stated time gives no outage, and neither
  // does a sentence about something else.
  const std::vector<Case> cases = {
      {"Microphone disconnected at 2:05 and never reconnected.",
       AudioOutage{"microphone", 125, 600, "Microphone did not recover before recording ended"}},
      {"Earlier system audio failed at 1:00:00; it did not recover.",
       AudioOutage{"system", 600, 600, "System audio did not recover before recording ended"}},
      {"Recording was interrupted", AudioOutage{"recording", 600, 600, "Recording ended early"}},
      {"Microphone disconnected at 0:10 and reconnected at 0:20.", std::nullopt},
      {"System audio resumed, then was asked to stop; nothing more", AudioOutage{"system", 600, 600,
                                                                                 "System audio did not recover before "
                                                                                 "recording ended"}},
      {"Microphone stopped at soon.",
       AudioOutage{"microphone", 600, 600, "Microphone did not recover before recording ended"}},
      {"Levels were low", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(outage_from_recording_warning(c.warning, 600), c.expected) << c.warning;

  // Both functions change the vector in place: one of the two entries is left after the first, and
  // no recognition outage after the second.
  std::vector<AudioOutage> outages = {{"recognition", 1, 2, "r"}, {"microphone", 3, 4, "m"}};
  EXPECT_TRUE(has_recognition_outage(outages));
  keep_recognition_outages(outages);
  EXPECT_EQ(outages.size(), 1u);
  drop_recognition_outages(outages);
  EXPECT_FALSE(has_recognition_outage(outages));
}

// A segment contributes its end, or its start when it has no end, and the largest finite value
// wins.
TEST(TranscriptText, StopPointIsTheFurthestFiniteTimeWithinTheDuration) {
  // The infinite end rules segment 2 out entirely: its start at 9 is not used instead, or the
  // first check would expect 9. Segment 1 gives 7.5 and segment 3, having no end, gives its start,
  // 8.
  std::vector<Segment> segments = {{1, 3, 7.5f, "a", std::nullopt, true},
                                   {2, 9, std::numeric_limits<float>::infinity(), "b", std::nullopt, true},
                                   {3, 8, std::nullopt, "c", std::nullopt, true}};
  EXPECT_DOUBLE_EQ(transcription_stop_point(segments, 100), 8);
  // Both usable times lie past a duration of 6, so the answer is held there. Without segments it
  // is 0.
  EXPECT_DOUBLE_EQ(transcription_stop_point(segments, 6), 6);
  EXPECT_DOUBLE_EQ(transcription_stop_point({}, 6), 0);
}

// Builds a complete segment with id 0 for the rendering and counting tests. The speaker comes
// before the text here, the reverse of the order in Segment, so the two must not be swapped when
// the call is passed on.
Segment said_segment(float start, std::optional<float> end, std::optional<std::string> speaker, std::string text) {
  return Segment{0, start, end, std::move(text), std::move(speaker), true};
}

// A paragraph goes on while the speaker stays the same and the next start is less than two seconds
// after the latest end so far.
TEST(TranscriptText, RendersSpeakerParagraphs) {
  // NaN compares false with everything, so it needs its own handling before a start can be
  // compared or formatted.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<Segment> segments;
    std::string expected;
  };
  // In the overlap case the paragraph keeps the end 5.0 of its first segment, so 6.9 - 5.0 = 1.9
  // joins; measured from the second end, 4.0, the gap would be 2.9 and split it. In the blank case
  // the empty turn of Speaker 2 is skipped, so 2.5 - 1.0 = 1.5 still joins. Where ends are missing
  // or infinite, 11.5 - 10 joins but 14.0 - 11.5 = 2.5 does not. Segments are taken in the given
  // order, even when starts count as 0.
  const std::vector<Case> cases = {
      {"two speakers",
       {said_segment(0, 1.0f, "Speaker 1", "Hello"), said_segment(1.5f, 2.5f, "Speaker 1", "there"),
        said_segment(10, 11.0f, "Speaker 2", "Hi")},
       "[0:00] Speaker 1: Hello there\n\n[0:10] Speaker 2: Hi"},
      {"a gap of 2.0 s starts a new paragraph",
       {said_segment(0, 1.0f, "Speaker 1", "a"), said_segment(3.0f, 4.0f, "Speaker 1", "b")},
       "[0:00] Speaker 1: a\n\n[0:03] Speaker 1: b"},
      {"a gap of 1.9 s joins",
       {said_segment(0, 1.0f, "Speaker 1", "a"), said_segment(2.9f, 4.0f, "Speaker 1", "b")},
       "[0:00] Speaker 1: a b"},
      // 3.1f - 1.1f is just below 2 in 32-bit floats; 3.1 - 1.1 in doubles is just above it.
      {"the gap is measured in 32-bit floats",
       {said_segment(0, 1.1f, "Speaker 1", "a"), said_segment(3.1f, 4.0f, "Speaker 1", "b")},
       "[0:00] Speaker 1: a b"},
      // 2 - 2^-25 exactly, which 32-bit floats round to 2.0: no longer less than two seconds.
      {"the difference is rounded to a 32-bit float",
       {said_segment(0, 0x1p-25f, "Speaker 1", "a"), said_segment(2.0f, 3.0f, "Speaker 1", "b")},
       "[0:00] Speaker 1: a\n\n[0:02] Speaker 1: b"},
      {"an overlap joins and keeps the later end",
       {said_segment(0, 5.0f, "Speaker 1", "a"), said_segment(3.0f, 4.0f, "Speaker 1", "b"),
        said_segment(6.9f, 8.0f, "Speaker 1", "c")},
       "[0:00] Speaker 1: a b c"},
      {"another speaker between two turns of one",
       {said_segment(0, 1.0f, "Speaker 1", "a"), said_segment(1.0f, 2.0f, "Speaker 2", "b"),
        said_segment(2.0f, 3.0f, "Speaker 1", "c")},
       "[0:00] Speaker 1: a\n\n[0:01] Speaker 2: b\n\n[0:02] Speaker 1: c"},
      {"blank segments make no paragraph and do not part a speaker's turn",
       {said_segment(0, 1.0f, "Speaker 1", "a"), said_segment(1.0f, 2.0f, "Speaker 2", " \t\n"),
        said_segment(2.5f, 3.0f, "Speaker 1", "b"), said_segment(9, 9.5f, "Speaker 2", "")},
       "[0:00] Speaker 1: a b"},
      {"a segment without a speaker is Other speakers",
       {said_segment(0, 1.0f, "You", "hi"), said_segment(5, 6.0f, std::nullopt, "hello")},
       "[0:00] You: hi\n\n[0:05] Other speakers: hello"},
      {"segment text is normalized",
       {said_segment(0, 1.0f, "Speaker 1", "  Hello \t  there\r\n")},
       "[0:00] Speaker 1: Hello there"},
      {"the start is rounded down and long times take hours",
       {said_segment(65.9f, 66.0f, "Speaker 1", "a"), said_segment(3600.5f, 3601.0f, "Speaker 2", "b")},
       "[1:05] Speaker 1: a\n\n[1:00:00] Speaker 2: b"},
      {"a start that is not finite or negative counts as 0",
       {said_segment(nan, std::nullopt, "Speaker 1", "a"), said_segment(-4, std::nullopt, "Speaker 2", "b"),
        said_segment(std::numeric_limits<float>::infinity(), 1.0f, "Speaker 1", "c")},
       "[0:00] Speaker 1: a\n\n[0:00] Speaker 2: b\n\n[0:00] Speaker 1: c"},
      // An end before its start counts as the start: 11.5 - 10 joins, where 11.5 - 5 would not.
      {"an end below the start is the start",
       {said_segment(10, 5.0f, "A", "a"), said_segment(11.5f, 12.0f, "A", "b")},
       "[0:10] A: a b"},
      {"a missing or infinite end is the start",
       {said_segment(10, std::nullopt, "A", "a"), said_segment(11.5f, std::numeric_limits<float>::infinity(), "A", "b"),
        said_segment(14.0f, 15.0f, "A", "c")},
       "[0:10] A: a b\n\n[0:14] A: c"},
      {"no segments", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(render_speaker_paragraphs(c.segments), c.expected) << c.name;
}

// A result has both a plain text and segments, and speaker_labeled_text picks between them by who
// spoke and whether labels are on.
TEST(TranscriptText, ChoosesTheSpeakerLabelledRendering) {
  const std::vector<Segment> two_speakers = {said_segment(0, 1.0f, "Speaker 1", "Hello"),
                                             said_segment(1.5f, 2.5f, "Speaker 1", "there"),
                                             said_segment(10, 11.0f, "Speaker 2", "Hi")};
  const std::vector<Segment> one_speaker = {said_segment(0, 1.0f, "Speaker 1", "Hello"),
                                            said_segment(5, 6.0f, "Speaker 1", "there")};
  // With "You" present and a single numbered speaker, a number tells the reader nothing, so
  // Speaker 1 and the segment without a speaker both become Other speakers.
  const std::vector<Segment> one_speaker_and_you = {said_segment(0, 1.0f, "Speaker 1", "Hello"),
                                                    said_segment(3, 4.0f, "You", "hi"),
                                                    said_segment(6, 7.0f, std::nullopt, "bye")};
  // Speaker 2 has only white space here. Counting that label would wrongly make this a
  // conversation of two.
  const std::vector<Segment> second_speaker_silent = {said_segment(0, 1.0f, "Speaker 1", "Hello"),
                                                      said_segment(3, 4.0f, "Speaker 2", "  ")};
  const std::vector<Segment> two_speakers_and_you = {said_segment(0, 1.0f, "Speaker 1", "a"),
                                                     said_segment(3, 4.0f, "You", "b"),
                                                     said_segment(6, 7.0f, "Speaker 2", "c")};
  // Case holds a reference, so even the empty list needs a named vector. A temporary would be gone
  // once the table is built, before the loop reads it.
  const std::vector<Segment> no_segments;
  // This text differs on purpose from the words of the segments, so the expected value shows which
  // of the two sources was used. The plain route also normalizes white space: runs shrink to one
  // space, and the blank line between paragraphs stays.
  const std::string text = "  Hello   there\t\n\n and\r\nbye ";
  const std::string normalized = "Hello there\n\nand\nbye";
  const auto on = SpeakerLabels::Enabled;
  const auto off = SpeakerLabels::Disabled;
  struct Case {
    std::string name;
    const std::vector<Segment>& segments;
    SpeakerLabels labels;
    std::string expected;
  };
  // A segment of "You" leads to paragraphs even with labels off. Without "You", paragraphs need
  // labels on and at least two numbered speakers who said something; otherwise the normalized
  // plain text is returned.
  const std::vector<Case> cases = {
      {"two numbered speakers", two_speakers, on, "[0:00] Speaker 1: Hello there\n\n[0:10] Speaker 2: Hi"},
      {"two numbered speakers, labels off", two_speakers, off, normalized},
      {"one numbered speaker", one_speaker, on, normalized},
      {"one numbered speaker and You", one_speaker_and_you, on,
       "[0:00] Other speakers: Hello\n\n[0:03] You: hi\n\n[0:06] Other speakers: bye"},
      {"You, labels off", one_speaker_and_you, off,
       "[0:00] Other speakers: Hello\n\n[0:03] You: hi\n\n[0:06] Other speakers: bye"},
      {"a speaker who said nothing is not counted", second_speaker_silent, on, normalized},
      {"numbered speakers keep their labels beside You", two_speakers_and_you, on,
       "[0:00] Speaker 1: a\n\n[0:03] You: b\n\n[0:06] Speaker 2: c"},
      {"no segments", no_segments, on, normalized},
  };
  for (const Case& c : cases) {
    RecognitionResult result;
    result.text = text;
    result.segments = c.segments;
    EXPECT_EQ(speaker_labeled_text(result, c.labels), c.expected) << c.name;
  }
}

// A numbered label is "Speaker ", then at most one plus sign, then decimal digits with a value
// from 0 to 255, with nothing before or after.
TEST(TranscriptText, CountsDistinctNumberedSpeakers) {
  using Spoken = std::vector<std::pair<std::optional<std::string>, std::string>>;
  struct Case {
    Spoken segments;
    std::size_t expected;
  };
  // Labels are compared as text and not by number, so "Speaker 1" and "Speaker 01" count as two.
  // Leading zeros do not overflow: the long label ending in 42 is valid, while the long row of
  // nines is out of range. Speakers with blank text are left out.
  const std::vector<Case> cases = {
      {{{"Speaker 256", "a"}, {"Speaker -1", "a"}, {"Speaker 1a", "a"}, {"Speaker", "a"}, {"Speaker ", "a"}}, 0},
      {{{"Speaker +7", "a"}}, 1},
      {{{"Speaker 007", "a"}}, 1},
      {{{"Speaker 0", "a"}, {"Speaker 255", "a"}}, 2},
      {{{"Speaker 1", "a"}, {"Speaker 01", "a"}}, 2},
      {{{"Speaker 1", "a"}, {"Speaker 1", "b"}, {"Speaker 2", "c"}}, 2},
      {{{"Speaker 1", " \t"}, {"Speaker 2", ""}, {"Speaker 3", "a"}}, 1},
      {{{std::nullopt, "a"}, {"You", "a"}, {"Alice", "a"}, {"speaker 1", "a"}, {" Speaker 1", "a"}}, 0},
      {{{"Speaker ++1", "a"}, {"Speaker 1 ", "a"}, {"Speaker 99999999999999999999999", "a"}}, 0},
      {{{"Speaker 0000000000000000000000042", "a"}}, 1},
  };
  for (const Case& c : cases) {
    std::vector<Segment> segments;
    // Collects the labels of the case for the failure message, since these rows have no name.
    std::string described;
    for (const auto& [speaker, text] : c.segments) {
      segments.push_back(said_segment(0, std::nullopt, speaker, text));
      described += (speaker ? *speaker : "(none)") + "|";
    }
    EXPECT_EQ(count_numbered_speakers(segments), c.expected) << described;
  }
}

TEST(TranscriptText, RecognizesTimecodeShapesAndNormalizesLines) {
  // Only the shape counts here: one to three digits, then one or two groups of exactly two digits.
  // So 1:99 passes although parse_timecode refuses minutes or seconds above 59, and 1234:00 fails
  // although the parser sets no such width for its first group.
  const std::vector<std::pair<std::string, bool>> shapes = {
      {"1:99", true},     {"0:00", true},   {"123:45", true},      {"1:02:03", true}, {"999:99:99", true},
      {"1234:00", false}, {"1:2", false},   {"1:002", false},      {":00", false},    {"1:", false},
      {"12", false},      {"", false},      {"1:00:00:00", false}, {"a:00", false},   {"1:0a", false},
      {"+1:00", false},   {"1:00 ", false}, {"1::00", false}};
  for (const auto& [text, expected] : shapes) EXPECT_EQ(is_timecode_text(text), expected) << text;

  // Each line is trimmed and its white space, Unicode spaces included, shrinks to single spaces.
  // Blank lines at both ends go, but one between paragraphs stays. A byte that is not valid UTF-8
  // passes through unchanged and does not stop the spaces after it from being joined.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"one  two\tthree\n\nfour  ", "one two three\n\nfour"},
      {"a\r\nb", "a\nb"},
      {"\n\n  a \n \n", "a"},
      {"x\u00a0\u00a0y\u2003z\u3000", "x y z"},
      {"a\xff  b", "a\xff b"},
      {"  \t ", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : lines) EXPECT_EQ(normalize_transcript_lines(text), expected) << text;
}

TEST(TranscriptText, ReadsPassagesFromJson) {
  // Spells out all four members, so that each row also checks the ones that should have kept their
  // default.
  auto passage = [](std::string label, std::string text, std::optional<std::string> timecode, SpeakerSide side) {
    return TranscriptPassage{std::move(label), std::move(text), std::move(timecode), side};
  };
  struct Case {
    std::string json;
    std::optional<TranscriptPassage> expected;
  };
  // Only an object with a "text" key gives a passage. A timecode string of the right shape is kept
  // as it is, even 1:99; otherwise a numeric startSeconds is formatted, 65.7 becoming 1:05. A side
  // of "you" or "other" overrides the label, but "OTHER" or a non-string is ignored and the label
  // decides. Text that is not a string becomes compact JSON with sorted keys, so null reads
  // "null".
  const std::vector<Case> cases = {
      {R"({"speaker":"Speaker 1","timecode":"0:05"})", std::nullopt},
      {R"(["text"])", std::nullopt},
      {R"("text")", std::nullopt},
      {"null", std::nullopt},
      {R"({"text":"hi","speaker":3})", passage("Transcript", "hi", std::nullopt, SpeakerSide::Unknown)},
      {R"({"text":"hi","speaker":"Speaker 1","timecode":"1:99"})",
       passage("Speaker 1", "hi", "1:99", SpeakerSide::Unknown)},
      {R"({"text":"hi","timecode":"abc","startSeconds":65.7})",
       passage("Transcript", "hi", "1:05", SpeakerSide::Unknown)},
      {R"({"text":"hi","timecode":"1234:00","startSeconds":3600})",
       passage("Transcript", "hi", "1:00:00", SpeakerSide::Unknown)},
      {R"({"text":"hi","timecode":"1234:00"})", passage("Transcript", "hi", std::nullopt, SpeakerSide::Unknown)},
      {R"({"text":"hi","timecode":65,"startSeconds":"65"})",
       passage("Transcript", "hi", std::nullopt, SpeakerSide::Unknown)},
      {R"({"text":"hi","speaker":"You","side":"OTHER"})", passage("You", "hi", std::nullopt, SpeakerSide::Local)},
      {R"({"text":"hi","speaker":"Speaker 2","side":"other"})",
       passage("Speaker 2", "hi", std::nullopt, SpeakerSide::Remote)},
      {R"({"text":"hi","speaker":"System audio","side":"you"})",
       passage("System audio", "hi", std::nullopt, SpeakerSide::Local)},
      {R"({"text":"hi","speaker":"SYSTEM AUDIO","side":true})",
       passage("SYSTEM AUDIO", "hi", std::nullopt, SpeakerSide::Remote)},
      {R"({"text":{"b":[1,2.5],"a":null}})",
       passage("Transcript", R"({"a":null,"b":[1,2.5]})", std::nullopt, SpeakerSide::Unknown)},
      {R"({"text":12})", passage("Transcript", "12", std::nullopt, SpeakerSide::Unknown)},
      {R"({"text":null})", passage("Transcript", "null", std::nullopt, SpeakerSide::Unknown)},
  };
  for (const Case& c : cases) {
    auto value = json::parse_document(c.json, json::DuplicateKeys::KeepLast);
    // Stops before the value is dereferenced if a row holds malformed JSON.
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(passage_from_json(*value), c.expected) << c.json;
  }

  // Values that no JSON text holds but a caller's value can: a NaN start and a string that is
  // not UTF-8 inside a non-string text.
  json::Value not_finite = {{"text", "x"}, {"startSeconds", std::numeric_limits<double>::quiet_NaN()}};
  // No timecode at all is expected, although format_timecode alone would turn NaN into 0:00: an
  // unknown start must not look like the beginning.
  EXPECT_EQ(passage_from_json(not_finite), passage("Transcript", "x", std::nullopt, SpeakerSide::Unknown));
  json::Value invalid_utf8 = {{"text", json::Value::array({std::string("a\xff")})}};
  // The invalid byte comes out as U+FFFD, the three bytes EF BF BD, so the passage text is valid
  // UTF-8.
  EXPECT_EQ(passage_from_json(invalid_utf8),
            passage("Transcript", "[\"a\xef\xbf\xbd\"]", std::nullopt, SpeakerSide::Unknown));
}

TEST(TranscriptText, ClassifiesSidesAndRendersPassageLines) {
  // The whole label has to match, apart from ASCII case: a trailing space in "you " or the shorter
  // "others" leaves the side unknown.
  const std::vector<std::pair<std::string, SpeakerSide>> sides = {
      {"Me", SpeakerSide::Local},
      {"YOU", SpeakerSide::Local},
      {"Microphone", SpeakerSide::Local},
      {"local speaker", SpeakerSide::Local},
      {"System Audio", SpeakerSide::Remote},
      {"other speaker", SpeakerSide::Remote},
      {"Other Speakers", SpeakerSide::Remote},
      {"REMOTE SPEAKER", SpeakerSide::Remote},
      {"Speaker 1", SpeakerSide::Unknown},
      {"Alice", SpeakerSide::Unknown},
      {"you ", SpeakerSide::Unknown},
      {"others", SpeakerSide::Unknown},
      // Only ASCII letters are lower-cased: the Kelvin sign is not a K here.
      {"LOCAL SPEA\u212aER", SpeakerSide::Unknown},
  };
  for (const auto& [label, side] : sides) EXPECT_EQ(classify_speaker_side(label), side) << label;

  // The label "Transcript" stands for no known speaker and is left out of the line, with or
  // without a timecode. The comparison is exact, so the lower-case "transcript" is printed like a
  // name.
  const std::vector<std::pair<TranscriptPassage, std::string>> lines = {
      {{"Transcript", "Just text.", std::nullopt, SpeakerSide::Unknown}, "Just text."},
      {{"Speaker 1", "Hello.", "1:05", SpeakerSide::Unknown}, "[1:05] Speaker 1: Hello."},
      {{"Transcript", "Timed.", "1:02:03", SpeakerSide::Unknown}, "[1:02:03] Timed."},
      {{"You", "Untimed.", std::nullopt, SpeakerSide::Local}, "You: Untimed."},
      {{"transcript", "Lower case.", std::nullopt, SpeakerSide::Unknown}, "transcript: Lower case."},
  };
  for (const auto& [passage, line] : lines) EXPECT_EQ(render_passage_line(passage), line) << line;
}

// The text is split at each pair of line breaks, and the step runs on the pieces that are not
// blank.
TEST(TranscriptText, CleansEachParagraphUntilAStepFails) {
  std::vector<std::string> seen;
  // Stands in for the cleanup model. It records each paragraph it is given and changes the
  // letters, so a test can tell both which pieces were sent and that the answers were used.
  auto upper_case = [&seen](std::string_view paragraph) -> Result<std::string> {
    seen.emplace_back(paragraph);
    if (paragraph == "fail") return fail("The cleanup model stopped.");
    std::string out(paragraph);
    for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
  };
  struct Case {
    std::string text;
    std::vector<std::string> cleaned;
    std::vector<std::string> seen;
  };
  // Four line breaks make an empty piece between the two paragraphs, and a trailing pair makes an
  // empty last one. Blank pieces stay in the result unchanged but are never sent to the step,
  // which is why the two lists differ in length. A single line break does not split, and an empty
  // text is one empty piece.
  const std::vector<Case> cases = {
      {"a\n\n\n\nb", {"A", "", "B"}, {"a", "b"}},
      {"one\nline", {"ONE\nLINE"}, {"one\nline"}},
      {"a\n\n \t\n\nb\n\n", {"A", " \t", "B", ""}, {"a", "b"}},
      {"", {""}, {}},
  };
  for (const Case& c : cases) {
    // The step appends to one shared list, so it has to be emptied before each case.
    seen.clear();
    auto cleaned = clean_paragraphs(c.text, upper_case);
    ASSERT_TRUE(cleaned) << c.text;
    EXPECT_EQ(*cleaned, c.cleaned) << c.text;
    EXPECT_EQ(seen, c.seen) << c.text;
  }

  seen.clear();
  // The failure of the second paragraph becomes the answer for the whole text: the finished first
  // one is not returned, and the third is never sent.
  auto failed = clean_paragraphs("a\n\nfail\n\nc", upper_case);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The cleanup model stopped.");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "fail"})) << "the paragraph after the failure was cleaned";
}

TEST(TranscriptText, AcceptsOrRefusesModelText) {
  // The limit is inclusive: this length is accepted, and one byte more is refused.
  const std::string at_limit(kTextFieldCapBytes, 'a');
  const std::string over_limit(kTextFieldCapBytes + 1, 'a');
  const std::string no_text = "The model returned no text.";
  struct Case {
    std::string name;
    // The function takes the outcome of the model call, not just its text, so that an earlier
    // error can pass through with its message unchanged.
    Result<std::string> outcome;
    ModelTextKind kind;
    bool accepted;
    std::string expected;  // the accepted text or the error message
  };
  // The rows also fix the order of the checks: a text of spaces that is one byte too long reports
  // the limit, not missing text. Accepted text keeps its surrounding white space. The text with a
  // null character is built with its length, 3, because a plain literal would end at the null. The
  // kind only chooses the first word of the message.
  const std::vector<Case> cases = {
      {"an error passes through", fail("AI operation cancelled."), ModelTextKind::Notes, false,
       "AI operation cancelled."},
      {"spaces only", std::string("  \n\t "), ModelTextKind::Transcript, false, no_text},
      {"empty", std::string(), ModelTextKind::Notes, false, no_text},
      {"Unicode white space only", std::string("\u00a0\u2003"), ModelTextKind::Notes, false, no_text},
      {"surrounding white space is kept", std::string("\n  Notes here. \t\n"), ModelTextKind::Notes, true,
       "\n  Notes here. \t\n"},
      {"notes at the limit", at_limit, ModelTextKind::Notes, true, at_limit},
      {"transcript at the limit", at_limit, ModelTextKind::Transcript, true, at_limit},
      {"notes over the limit", over_limit, ModelTextKind::Notes, false,
       "Notes exceeds the 2 MiB text limit or contains a null character."},
      {"transcript over the limit", over_limit, ModelTextKind::Transcript, false,
       "Transcript exceeds the 2 MiB text limit or contains a null character."},
      {"the limit is checked before blankness", std::string(kTextFieldCapBytes + 1, ' '), ModelTextKind::Notes, false,
       "Notes exceeds the 2 MiB text limit or contains a null character."},
      {"a null character", std::string("a\0b", 3), ModelTextKind::Transcript, false,
       "Transcript exceeds the 2 MiB text limit or contains a null character."},
  };
  for (const Case& c : cases) {
    auto accepted = accept_model_text(c.outcome, c.kind);
    // Has to stop on a mismatch, because the next line reads either the text or the error,
    // depending on which one is there.
    ASSERT_EQ(accepted.has_value(), c.accepted) << c.name;
    EXPECT_EQ(accepted ? *accepted : accepted.error().message, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace murmlet
