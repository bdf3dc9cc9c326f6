/*
 * Checks how recording issues become the outages shown for a meeting. summarize_source_outages
 * takes the issues and the recording's length and gives back the outages worth listing plus a
 * total of missing seconds, and keep_recording_warnings filters such a list by source. closed and
 * still_open build the issues for a table of named cases. The list and the total are compared
 * apart, because an issue can add to the total without being listed.
 */
#include "meetings/recording_outages.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace murmlet {
namespace {
// Named apart: the test files of one unity batch share their anonymous namespace.
namespace outage_summary {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The loss is passed apart from the span because a merged issue (count above 1) can cover more
// time than it lost: five gaps between 20 and 30 s may add up to 0.5 s.
RecordingIssue closed(std::uint8_t source, IssueKind kind, double start, double end, double lost,
                      std::uint64_t count = 1) {
  return RecordingIssue{.open = false,
                        .end = end,
                        .message = "",
                        .start = start,
                        .count = count,
                        .lost = lost,
                        .source = source,
                        .kind = kind};
}

// The end and loss of 0 are not used as times: an open issue is expected to run to the end of the
// recording. Starting at 50 in a 60 s recording, it gives an outage from 50 to 60 and 10 s
// missing.
RecordingIssue still_open(std::uint8_t source, IssueKind kind, double start) {
  return RecordingIssue{
      .open = true, .end = 0, .message = "", .start = start, .count = 1, .lost = 0, .source = source, .kind = kind};
}

constexpr auto kMic = kMicrophoneSource;
constexpr auto kSys = kSystemSource;
// Expected after the message of an issue that is still open. A closed issue with an infinite end
// also lasts to the end of the recording, but its message goes without this.
const std::string kNotRecovered = " and did not recover before recording ended";

TEST(SummarizeSourceOutages, ListsTheLongSingleAndOpenIssuesAndCountsTheMissingTime) {
  struct Case {
    std::string name;
    std::vector<RecordingIssue> issues;
    double duration = 60;
    std::vector<AudioOutage> outages;
    double missing = 0;
  };
  // A loss of exactly 3 s is counted but not listed. Losses are cut to the part of the span inside
  // the recording: -2 to 4 with 6 s lost gives 4. Sources that overlap are added up, not united: 5
  // + 5 + 6 gives 16 although two of the spans both start at 30. The sum is then capped by the
  // duration, so 60 + 50 gives 60.
  const std::vector<Case> cases = {
      {"a closed microphone outage and a system outage open at the end",
       {closed(kMic, IssueKind::Disconnect, 10.0, 14.5, 4.5), still_open(kSys, IssueKind::Disconnect, 50)},
       60,
       {{"microphone", 10.0, 14.5, "Microphone disconnected"},
        {"system", 50.0, 60.0, "System audio disconnected" + kNotRecovered}},
       14.5},
      {"five merged short gaps count but are not listed", {closed(kMic, IssueKind::Gap, 20, 30, 0.5, 5)}, 60, {}, 0.5},
      {"a merged issue is listed only when its loss fills its span",
       {closed(kMic, IssueKind::Gap, 0, 20, 4, 4), closed(kSys, IssueKind::QueueOverflow, 30, 34, 4, 2)},
       60,
       {{"system", 30, 34, "System audio capture queue overflowed"}},
       8},
      {"three seconds lost is not enough to be listed", {closed(kSys, IssueKind::InvalidBuffer, 5, 8, 3)}, 60, {}, 3},
      {"a start or a loss that is not a number is skipped",
       {closed(kMic, IssueKind::Disconnect, kNaN, 9, 5), closed(kMic, IssueKind::Disconnect, 1, 9, kInfinity),
        still_open(kSys, IssueKind::Disconnect, -kInfinity)},
       60,
       {},
       0},
      {"issues starting beyond the end are held at the end and lose nothing",
       {closed(kMic, IssueKind::Disconnect, 70, 80, 10), still_open(kSys, IssueKind::Disconnect, 75)},
       60,
       {{"microphone", 60, 60, "Microphone disconnected"},
        {"system", 60, 60, "System audio disconnected" + kNotRecovered}},
       0},
      {"a negative start counts from the beginning, the loss within the span",
       {closed(kMic, IssueKind::InvalidBuffer, -2, 4, 6)},
       60,
       {{"microphone", 0, 4, "Microphone returned invalid audio"}},
       4},
      {"a closed issue without a finite end lasts to the end",
       {closed(kSys, IssueKind::Gap, 40, kInfinity, 30)},
       60,
       {{"system", 40, 60, "System audio had an audio gap"}},
       20},
      {"the missing time is at most the duration",
       {still_open(kMic, IssueKind::Disconnect, 0), still_open(kSys, IssueKind::Disconnect, 10)},
       60,
       {{"microphone", 0, 60, "Microphone disconnected" + kNotRecovered},
        {"system", 10, 60, "System audio disconnected" + kNotRecovered}},
       60},
      {"sorted by start, issues of one start keeping their order",
       {closed(kSys, IssueKind::Disconnect, 30, 35, 5), closed(kMic, IssueKind::Disconnect, 10, 15, 5),
        closed(kMic, IssueKind::QueueOverflow, 30, 36, 6)},
       60,
       {{"microphone", 10, 15, "Microphone disconnected"},
        {"system", 30, 35, "System audio disconnected"},
        {"microphone", 30, 36, "Microphone capture queue overflowed"}},
       16},
      {"a recording of no length",
       {still_open(kMic, IssueKind::Disconnect, 0)},
       0,
       {{"microphone", 0, 0, "Microphone disconnected" + kNotRecovered}},
       0},
  };
  for (const Case& c : cases) {
    const SourceOutageSummary summary = summarize_source_outages(c.issues, c.duration);
    EXPECT_EQ(summary.outages, c.outages) << c.name;
    // The total is a sum of doubles, so it gets a tolerance, while the outages above must match
    // exactly and in order.
    EXPECT_NEAR(summary.missing_seconds, c.missing, 1e-9) << c.name;
  }
}

// The filter goes by the source, matched with its case: "Recording" is dropped although its
// message equals that of the entries kept. Two entries with the same source and message both stay,
// so nothing is merged.
TEST(KeepRecordingWarnings, KeepsOnlyTheOutagesOfTheWholeRecordingInOrder) {
  const std::vector<AudioOutage> outages = {
      {"microphone", 1, 2, "Microphone did not recover before recording ended"},
      {"recording", 3, 9, "Recording ended early"},
      {"system", 4, 9, "System audio did not recover before recording ended"},
      {"recognition", 5, 6, "Transcription reached its output token limit; speech may be missing"},
      {"Recording", 6, 9, "Recording ended early"},
      {"recording", 7, 9, "Recording ended early"},
  };
  const std::vector<AudioOutage> expected = {
      {"recording", 3, 9, "Recording ended early"},
      {"recording", 7, 9, "Recording ended early"},
  };
  EXPECT_EQ(keep_recording_warnings(outages), expected);
}

}  // namespace outage_summary
}  // namespace
}  // namespace murmlet
