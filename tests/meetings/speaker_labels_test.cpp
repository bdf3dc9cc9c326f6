/*
 * Checks how voices found in the audio become speaker names on transcript segments, and how a
 * microphone track and a system track become one transcript. assign_speaker_turns sorts the
 * segments and names them from the turns, ensure_single_segment gives a text without segments one
 * to carry a name, and merge_track_results marks the two sides and joins them. The first two
 * change the track they are given, so the tables are copied before each call. The small helpers
 * build segments and pull out ids and speakers for comparison.
 */
#include "meetings/speaker_labels.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace murmlet {
namespace {

using Labels = std::vector<std::optional<std::string>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The end is optional because a segment may have none. The speaker given here is the one held
// before labelling, which lets the cases tell a kept name from a replaced or cleared one.
Segment segment(std::uint64_t id, float start, std::optional<float> end, std::string text,
                std::optional<std::string> speaker = std::nullopt) {
  return Segment{.id = id, .start_seconds = start, .end_seconds = end, .text = std::move(text), .speaker = speaker};
}

std::vector<std::uint64_t> ids_of(const std::vector<Segment>& segments) {
  std::vector<std::uint64_t> ids;
  for (const Segment& s : segments) ids.push_back(s.id);
  return ids;
}

Labels speakers_of(const std::vector<Segment>& segments) {
  Labels labels;
  for (const Segment& s : segments) labels.push_back(s.speaker);
  return labels;
}

TEST(AssignSpeakerTurns, NamesVoicesByOverlapNearnessAndTheCarriedVoice) {
  using Mode = SpeakerLabelMode;
  // A turn is written as start, end and voice index. The index is not the number in the name:
  // names are numbered in the order the voices are first used, so voice 3 becomes Speaker 1 if it
  // speaks first.
  struct Case {
    const char* what;
    Mode mode;
    std::vector<SpeakerTurn> turns;
    std::vector<Segment> segments;
    // Speakers are listed in this sorted order too, not in the order of the input segments.
    std::vector<std::uint64_t> order;  // ids after the labelling
    Labels speakers;
  };
  const std::string s1 = "Speaker 1";
  const std::string s2 = "Speaker 2";
  const std::string other = "Other speakers";
  // In the first case the segment from 5 to 7 overlaps voices 1 and 3 by one second each, so the
  // lower index, 1, wins. Voice 3 was already used at 0 s and is Speaker 1, which makes voice 1
  // Speaker 2. In the case with NaN, the order is negative NaN, negative infinity, 5, infinity,
  // NaN. The four starts that are not finite are then placed at 0, where voice 0 speaks, and the
  // one at 5 falls to voice 1.
  const Case cases[] = {
      {"an equal overlap goes to the lower voice index, numbered by first use",
       Mode::SingleTrack,
       {{0, 1, 3}, {5, 6, 1}, {6, 7, 3}},
       {segment(1, 0, 1, "first"), segment(2, 5, 7, "tied")},
       {1, 2},
       {s1, s2}},
      {"the larger overlap wins over the lower index",
       Mode::SystemSide,
       {{0, 1.5, 0}, {1.5, 4, 1}},
       {segment(1, 1, 3, "mostly voice 1")},
       {1},
       {s1}},
      {"a turn ending 1.0 s before the segment lends its voice",
       Mode::SystemSide,
       {{0, 4, 2}},
       {segment(1, 5, std::nullopt, "near")},
       {1},
       {s1}},
      {"a turn ending 1.01 s before the segment does not",
       Mode::SystemSide,
       {{0, 4, 2}},
       {segment(1, 5.01f, std::nullopt, "too far")},
       {1},
       {other}},
      {"a turn starting 1.0 s after the segment ends lends its voice",
       Mode::SystemSide,
       {{6, 8, 4}},
       {segment(1, 4, 5, "before it")},
       {1},
       {s1}},
      {"between two near turns the smaller gap wins, on equal gaps the lower index",
       Mode::SystemSide,
       {{0, 4.5, 5}, {5.5, 7, 2}, {10, 10.6, 6}, {11.4, 12, 4}},
       {segment(1, 4.6f, 5.2f, "closer to voice 5"), segment(2, 11, std::nullopt, "equally far")},
       {1, 2},
       {s1, s2}},
      {"one voice in single-track mode leaves no labels",
       Mode::SingleTrack,
       {{0, 10, 2}},
       {segment(1, 0, 2, "a", "old"), segment(2, 3, 5, "b")},
       {1, 2},
       {std::nullopt, std::nullopt}},
      {"one voice in system-side mode is Speaker 1",
       Mode::SystemSide,
       {{0, 10, 2}},
       {segment(1, 0, 2, "a", "old"), segment(2, 3, 5, "b")},
       {1, 2},
       {s1, s1}},
      {"no carried voice after Other speakers; the carried voice after Speaker 2",
       Mode::SystemSide,
       {{10, 11, 0}, {12, 13, 1}},
       {segment(1, 0, 1, "x"), segment(2, 3, 4, "y"), segment(3, 10, 11, "z"), segment(4, 12, 13, "w"),
        segment(5, 20, 21, "v")},
       {1, 2, 3, 4, 5},
       {other, other, s1, s2, s2}},
      {"single-track mode starts with the first turn's voice",
       Mode::SingleTrack,
       {{10, 11, 1}, {12, 13, 0}},
       {segment(1, 0, 1, "early"), segment(2, 12, 13, "later")},
       {1, 2},
       {s1, s2}},
      {"blank segments keep their speaker and leave the carried voice alone",
       Mode::SystemSide,
       {{0, 1, 0}, {2, 2.5, 1}},
       {segment(1, 0, 1, "hi"), segment(2, 2, 2.5f, " \t ", "kept"), segment(3, 30, 31, "carried")},
       {1, 2, 3},
       {s1, "kept", s1}},
      {"NaN and infinite starts sort in the total order and count as 0",
       Mode::SingleTrack,
       {{0, 1, 0}, {5, 6, 1}},
       {segment(1, 5, kNaN, "b"), segment(2, kNaN, 1, "c"), segment(3, -kInfinity, std::nullopt, "a"),
        segment(4, -kNaN, std::nullopt, "z"), segment(5, kInfinity, std::nullopt, "d")},
       {4, 3, 1, 5, 2},
       {s1, s1, s2, s1, s1}},
      {"a negative start counts as 0, and an end before that as no length",
       Mode::SystemSide,
       {{0, 0.5, 0}},
       {segment(1, -4, -3, "before the audio")},
       {1},
       {s1}},
      {"equal starts keep their order",
       Mode::SystemSide,
       {{0, 2, 0}},
       {segment(7, 1, 2, "seven"), segment(3, 1, 2, "three"), segment(5, 0.5f, 2, "five")},
       {5, 7, 3},
       {s1, s1, s1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, since the labelling reorders and renames the segments in place.
    RecognitionResult track{.text = "whole", .segments = c.segments};
    assign_speaker_turns(track, c.turns, c.mode);
    EXPECT_EQ(ids_of(track.segments), c.order);
    EXPECT_EQ(speakers_of(track.segments), c.speakers);
  }
}

TEST(AssignSpeakerTurns, LeavesTheTrackAsItWasWithoutTurns) {
  // The segments are out of order and one has a speaker, so sorting them or clearing the name
  // would both show up. Without turns neither may happen, not even in system-side mode.
  RecognitionResult track{.text = "b a", .segments = {segment(2, 4, 5, "b", "kept"), segment(1, 1, 2, "a")}};
  const RecognitionResult before = track;
  assign_speaker_turns(track, {}, SpeakerLabelMode::SystemSide);
  EXPECT_EQ(track, before);
}

// The added segment has no end, takes the text with its outer spaces, and is complete only if the
// whole result is. Blank text gets no segment, and segments already there are left as they are.
TEST(EnsureSingleSegment, GivesTextWithoutSegmentsOneSegmentAtZero) {
  struct Case {
    const char* what;
    RecognitionResult track;
    std::vector<Segment> segments;
  };
  const Case cases[] = {
      {"text, no segments",
       {.text = "  hello there "},
       {Segment{.id = 0, .start_seconds = 0, .end_seconds = std::nullopt, .text = "  hello there ", .complete = true}}},
      {"an incomplete result",
       {.text = "cut", .completeness = RecognitionCompleteness::Incomplete},
       {Segment{.id = 0, .start_seconds = 0, .text = "cut", .complete = false}}},
      {"blank text", {.text = " \n "}, {}},
      {"segments already there", {.text = "x", .segments = {segment(4, 2, 3, "y")}}, {segment(4, 2, 3, "y")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecognitionResult track = c.track;
    ensure_single_segment(track);
    EXPECT_EQ(track.segments, c.segments);
  }
  // The labelling gives the one segment its voice.
  RecognitionResult track{.text = "hello there"};
  // ensure_single_segment is not called here: the labelling adds the segment itself. It lies at 0
  // s without an end, so it gets voice 1, the turn that starts there, and not voice 0 from 3 s on.
  assign_speaker_turns(track, std::vector<SpeakerTurn>{{0, 3, 1}, {3, 6, 0}}, SpeakerLabelMode::SystemSide);
  ASSERT_EQ(track.segments.size(), 1u);
  EXPECT_EQ(track.segments[0].speaker, "Speaker 1");
  EXPECT_EQ(track.segments[0].text, "hello there");
}

// If either side has an unguarded text, the other side stands in with its plain text, so the
// joined text still covers both. If neither has one, the result has none.
TEST(MergeTrackResults, JoinsTheUnguardedTextsOnlyWhenOneIsThere) {
  struct Case {
    const char* what;
    std::string microphone_text;
    std::optional<std::string> microphone_unguarded;
    std::string system_text;
    std::optional<std::string> system_unguarded;
    std::optional<std::string> joined;
  };
  // In the last case the microphone's unguarded text is present but empty. It still counts as
  // present, so "mic" does not take its place and just "sys" is left.
  const Case cases[] = {
      {"neither has one", "mic", std::nullopt, "sys", std::nullopt, std::nullopt},
      {"the microphone's, then the system's text", "mic", "mic raw", "sys", std::nullopt, "mic raw sys"},
      {"the microphone's text, then the system's", "mic", std::nullopt, "sys", "sys raw", "mic sys raw"},
      {"both", "mic", "mic raw", "sys", "sys raw", "mic raw sys raw"},
      {"an empty side is left out", "", std::nullopt, "sys", "sys raw", "sys raw"},
      {"an empty unguarded text is left out", "mic", "", "sys", std::nullopt, "sys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergedTrackResults merged =
        merge_track_results({.text = c.microphone_text, .original_text = c.microphone_unguarded},
                            {.text = c.system_text, .original_text = c.system_unguarded});
    EXPECT_EQ(merged.result.original_text, c.joined);
  }
}

// The microphone's segments all become "You", even one that came with "Speaker 3". A system
// segment keeps the name it has and gets "Other speakers" if it has none.
TEST(MergeTrackResults, MarksTheSidesAndOrdersTheSegmentsByStart) {
  RecognitionResult microphone{
      .text = "hello later",
      .segments = {segment(1, 0, 1, "hello", "Speaker 3"), segment(2, 4, 5, "later"), segment(3, 6, 7, "")},
      .warnings = {"mic warning"},
  };
  RecognitionResult system{
      .text = "hi there same",
      .segments = {segment(1, 1.5f, 2, "hi there"), segment(2, 4, 4.5f, "same", "Speaker 2")},
      .completeness = RecognitionCompleteness::Incomplete,
      .warnings = {"system warning"},
  };
  MergedTrackResults merged = merge_track_results(microphone, system);
  const RecognitionResult& joined = merged.result;
  // Both sides have a segment at 4 s, and the microphone's goes first. Ids are not renumbered, so
  // 1 and 2 appear twice and an id alone does not identify a segment in the merged result.
  EXPECT_EQ(joined.segments,
            (std::vector<Segment>{segment(1, 0, 1, "hello", "You"), segment(1, 1.5f, 2, "hi there", "Other speakers"),
                                  segment(2, 4, 5, "later", "You"), segment(2, 4, 4.5f, "same", "Speaker 2"),
                                  segment(3, 6, 7, "", "You")}));
  // The text follows the merged order, not one side after the other, and the empty segment at 6 s
  // adds nothing to it.
  EXPECT_EQ(joined.text, "hello hi there later same");
  EXPECT_EQ(joined.warnings, (std::vector<std::string>{"mic warning", "system warning"}));
  EXPECT_EQ(joined.completeness, RecognitionCompleteness::Incomplete);
  // With "Speaker 2" as the one numbered voice, the labelled text writes "Other speakers" although
  // the segment keeps its name. The empty segment gets no paragraph.
  EXPECT_EQ(merged.labeled_text,
            "[0:00] You: hello\n\n[0:01] Other speakers: hi there\n\n[0:04] You: later\n\n[0:04] Other speakers: same");
}

TEST(MergeTrackResults, IsIncompleteWhenEitherSideIsAndSegmentsAWholeText) {
  using C = RecognitionCompleteness;
  const std::pair<C, C> sides[] = {
      {C::Complete, C::Complete}, {C::Incomplete, C::Complete}, {C::Complete, C::Incomplete}};
  for (auto [microphone, system] : sides) {
    MergedTrackResults merged =
        merge_track_results({.text = "mine", .completeness = microphone}, {.text = "theirs", .completeness = system});
    // One incomplete side makes the whole result incomplete, while the segment of each side is
    // expected to follow its own track, as checked for the microphone below.
    const bool incomplete = microphone == C::Incomplete || system == C::Incomplete;
    EXPECT_EQ(merged.result.completeness, incomplete ? C::Incomplete : C::Complete);
    // Neither side has segments, so each text is wrapped in one that starts at 0 s. At equal
    // starts the microphone's comes first, which the indexes below rely on.
    ASSERT_EQ(merged.result.segments.size(), 2u);
    EXPECT_EQ(merged.result.segments[0].speaker, "You");
    EXPECT_EQ(merged.result.segments[0].complete, microphone == C::Complete);
    EXPECT_EQ(merged.result.segments[1].speaker, "Other speakers");
    EXPECT_EQ(merged.result.text, "mine theirs");
  }
  // A failed system track leaves an empty result: the microphone's side alone.
  MergedTrackResults alone = merge_track_results({.text = "only me", .warnings = {"System: failed."}}, {});
  EXPECT_EQ(alone.labeled_text, "[0:00] You: only me");
  EXPECT_EQ(alone.result.warnings, std::vector<std::string>{"System: failed."});
}

}  // namespace
}  // namespace murmlet
