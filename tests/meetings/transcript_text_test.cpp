#include "meetings/transcript_text.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace murmlet {
namespace {

using Warnings = std::vector<std::string>;

TEST(TranscriptText, FormatsAndParsesTimecodes) {
  const std::vector<std::pair<double, std::string>> formatted = {
      {59.999, "0:59"},      {125, "2:05"}, {3599.9, "59:59"},      {3600, "1:00:00"},
      {100'000, "27:46:40"}, {-3, "0:00"},  {std::nan(""), "0:00"}, {1e30, "5124095576030431:00:15"}};
  for (const auto& [seconds, text] : formatted) EXPECT_EQ(format_timecode(seconds), text) << seconds;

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

TEST(TranscriptText, DecidesWhetherRecognitionStoppedEarly) {
  const auto incomplete = RecognitionCompleteness::Incomplete;
  EXPECT_FALSE(recognition_stopped_early(RecognitionCompleteness::Complete, {}));
  EXPECT_TRUE(recognition_stopped_early(incomplete, {}));
  EXPECT_TRUE(recognition_stopped_early(incomplete, {"Speaker labeling failed: no model"}));
  EXPECT_FALSE(recognition_stopped_early(
      incomplete, {"Speaker labeling failed: no model", "Available text was retained for review"}));
  EXPECT_FALSE(recognition_stopped_early(incomplete, {"Repeated text was reduced to its first occurrence"}));
  EXPECT_TRUE(
      recognition_stopped_early(incomplete, {"Repeated text was reduced to its first occurrence", "Worker crashed"}));

  EXPECT_TRUE(incomplete_only_by_repetition(
      incomplete, {"Repeated text was reduced to its first occurrence", "Speaker labeling failed: x"}));
  EXPECT_FALSE(incomplete_only_by_repetition(incomplete, {"Speaker labeling failed: x"}));
  EXPECT_FALSE(incomplete_only_by_repetition(
      incomplete, {"Repeated text was reduced to its first occurrence", "output token limit"}));
}

TEST(TranscriptText, PlacesRecognitionGapsOfOutputLimits) {
  std::vector<Segment> segments = {{1, 0, 4.0f, "done", std::nullopt, true},
                                   {2, 5, 9.0f, " ", std::nullopt, false},
                                   {3, 12, std::nullopt, "cut", std::nullopt, false}};
  EXPECT_TRUE(
      recognition_outages_from_warnings(segments, {"Repeated text was reduced to its first occurrence"}, 20).empty());

  auto limited = recognition_outages_from_warnings(segments, {"Hit the output token limit"}, 10);
  const std::string reason = "Transcription reached its output token limit; speech may be missing";
  EXPECT_EQ(limited, (std::vector<AudioOutage>{{"recognition", 5, 9, reason}, {"recognition", 10, 10, reason}}));

  auto omitted = recognition_outages_from_warnings(segments, {"This section was omitted."}, 20);
  EXPECT_EQ(omitted,
            (std::vector<AudioOutage>{{"recognition", 5, 9, "Transcription omitted speech after repeated output"}}));

  auto approximate = recognition_outages_from_warnings(
      segments, {"output-token limit", "Repeated text was reduced to its first occurrence"}, 20);
  EXPECT_EQ(approximate, (std::vector<AudioOutage>{{"recognition", 5, 5, reason + "; time is approximate"}}));
}

TEST(TranscriptText, RebuildsSourceGapsFromRecordingWarnings) {
  struct Case {
    std::string warning;
    std::optional<AudioOutage> expected;
  };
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

  std::vector<AudioOutage> outages = {{"recognition", 1, 2, "r"}, {"microphone", 3, 4, "m"}};
  EXPECT_TRUE(has_recognition_outage(outages));
  keep_recognition_outages(outages);
  EXPECT_EQ(outages.size(), 1u);
  drop_recognition_outages(outages);
  EXPECT_FALSE(has_recognition_outage(outages));
}

TEST(TranscriptText, StopPointIsTheFurthestFiniteTimeWithinTheDuration) {
  std::vector<Segment> segments = {{1, 3, 7.5f, "a", std::nullopt, true},
                                   {2, 9, std::numeric_limits<float>::infinity(), "b", std::nullopt, true},
                                   {3, 8, std::nullopt, "c", std::nullopt, true}};
  EXPECT_DOUBLE_EQ(transcription_stop_point(segments, 100), 8);
  EXPECT_DOUBLE_EQ(transcription_stop_point(segments, 6), 6);
  EXPECT_DOUBLE_EQ(transcription_stop_point({}, 6), 0);
}

}  // namespace
}  // namespace murmlet
