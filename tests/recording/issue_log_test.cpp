/*
 * Files recording issues into a log and checks which are folded together, where they are kept and
 * how they read. Most cases go through add_recording_issue and compare the collected messages,
 * since an untouched issue keeps its own text while a merged one gets a summary. Rendering and
 * merging are also called directly for open issues and extreme counts.
 */
#include "recording/issue_log.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace murmlet {
namespace {

TEST(RecordingTime, ReadsAsMinutesAndTwoDigitSeconds) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Fractions are cut off, not rounded, so 59.99 stays 0:59. Negative times read as zero, and
  // minutes run past 59 instead of turning into hours: 3,600 gives 60:00.
  for (Case c : {Case{0, "0:00"}, Case{59.99, "0:59"}, Case{75.9, "1:15"}, Case{-3, "0:00"}, Case{600, "10:00"},
                 Case{3'599.5, "59:59"}, Case{3'600, "60:00"}}) {
    EXPECT_EQ(format_recording_time(c.seconds), c.text) << c.seconds;
  }
}

// The message carries the start with six decimals, such as "one 1.000000", which lets a test
// recognize an issue that was neither merged nor re-rendered. All of the span counts as lost
// unless a test overrides it.
RecordingIssue short_issue(double start, double end, IssueKind kind = IssueKind::Gap,
                           std::uint8_t source = kMicrophoneSource, std::uint64_t count = 1) {
  return RecordingIssue{.open = false,
                        .end = end,
                        .message = "one " + std::to_string(start),
                        .start = start,
                        .count = count,
                        .lost = end - start,
                        .source = source,
                        .kind = kind};
}

std::vector<std::string> messages_of(const IssueLog& log) {
  std::vector<std::string> messages;
  // Messages come in order of start, not of filing: issues filed at 1.0, 5.0 and 1.6 are listed as
  // 1.0, 1.6, 5.0.
  for (const auto& issue : collect_recording_issues(log)) messages.push_back(issue.message);
  return messages;
}

// Each case files its issues in order into a fresh log.
TEST(IssueLog, MergesOnlyIntoTheLatestClosedIssueOfItsSourceAndKindWithinTwoSeconds) {
  struct Case {
    const char* name;
    std::vector<RecordingIssue> filed;
    std::vector<std::string> messages;
  };
  RecordingIssue open_one = short_issue(1.0, 0.0);
  open_one.open = true;
  // With an end of 0.0 the helper computes a loss of -1 second, so an open issue needs its loss
  // set by hand.
  open_one.lost = 0.0;
  open_one.message = "open";
  const std::vector<Case> cases = {
      {"exactly 2 s after the end merges",
       {short_issue(1.0, 1.5), short_issue(3.5, 3.75)},
       {"Microphone gaps: 2 occurrences, 0.750 seconds of audio lost from 0:01 to 0:03; recording continued."}},
      {"just over 2 s after the end stays apart",
       {short_issue(1.0, 1.5), short_issue(3.51, 3.75)},
       {"one 1.000000", "one 3.510000"}},
      {"a start before the end stays apart",
       {short_issue(1.0, 1.5), short_issue(1.4, 1.6)},
       {"one 1.000000", "one 1.400000"}},
      {"another kind does not merge",
       {short_issue(1.0, 1.5), short_issue(1.6, 1.7, IssueKind::QueueOverflow)},
       {"one 1.000000", "one 1.600000"}},
      {"another source does not merge",
       {short_issue(1.0, 1.5), short_issue(1.6, 1.7, IssueKind::Gap, kSystemSource)},
       {"one 1.000000", "one 1.600000"}},
      {"only the latest of the kind is considered",
       {short_issue(1.0, 1.5), short_issue(5.0, 5.5), short_issue(1.6, 1.7)},
       {"one 1.000000", "one 1.600000", "one 5.000000"}},
      {"an open issue is a long outage and takes nothing in",
       {open_one, short_issue(1.5, 1.6)},
       {"open", "one 1.500000"}},
      {"an issue folding several occurrences is re-rendered",
       {short_issue(1.0, 1.25, IssueKind::InvalidBuffer, kSystemSource, 4)},
       {"System audio invalid buffers: 4 occurrences, 0.250 seconds of audio lost from 0:01 to 0:01; recording "
        "continued."}},
  };
  for (const Case& c : cases) {
    IssueLog log;
    // In the first case the second issue starts at 3.5, exactly 2 s after the end at 1.5, and the
    // losses add up to 0.5 + 0.25 = 0.750. In the case with three issues, 1.6 lies close to 1.5,
    // but the latest issue of that kind is the one at 5.0, so nothing merges.
    for (const auto& issue : c.filed) add_recording_issue(log, issue);
    EXPECT_EQ(messages_of(log), c.messages) << c.name;
  }
}

TEST(IssueLog, KeepsLongSingleOutagesWholeAndMergedOnesInTheRing) {
  IssueLog log;
  add_recording_issue(log, short_issue(10.0, 13.5));  // single, 3.5 s lost
  RecordingIssue folded = short_issue(20.0, 30.0, IssueKind::Gap, kMicrophoneSource, 2);
  // The loss is larger than that of the single outage above, so only the count of 2 explains why
  // this one goes to the ring.
  folded.lost = 4.0;  // two occurrences that lost 4 s within 10 s
  add_recording_issue(log, folded);
  ASSERT_EQ(log.long_outages.size(), 1u);
  EXPECT_EQ(log.long_outages[0].start, 10.0);
  ASSERT_EQ(log.ring.size(), 1u);
  EXPECT_EQ(log.ring[0].start, 20.0);
}

TEST(IssueLog, RendersAnOpenSummaryToTheStop) {
  RecordingIssue issue = short_issue(65.0, 0.0, IssueKind::Disconnect, kSystemSource, 3);
  issue.open = true;
  issue.lost = 12.3456;
  // An open issue reads "to Stop" and its end is ignored. The loss is rounded to three decimals,
  // 12.3456 to 12.346, and passing true adds the word "Earlier".
  EXPECT_EQ(render_issue_summary(issue, true),
            "Earlier System audio disconnects: 3 occurrences, 12.346 seconds of audio lost from 1:05 to Stop; "
            "recording continued.");
}

TEST(IssueLog, MergeSaturatesTheCountAndKeepsTheOpenEnd) {
  RecordingIssue target = short_issue(5.0, 6.0);
  // The count is one below the 64-bit maximum, so adding 5 would wrap round to 3 without
  // saturation.
  target.count = ~std::uint64_t{0} - 1;
  RecordingIssue other = short_issue(2.0, 8.0, IssueKind::Gap, kMicrophoneSource, 5);
  other.open = true;
  merge_recording_issue(target, other, false);
  EXPECT_EQ(target.count, ~std::uint64_t{0});
  EXPECT_EQ(target.start, 2.0);
  EXPECT_EQ(target.end, 8.0);
  EXPECT_TRUE(target.open);
  // The result spans the earlier start and the later end, but losses are summed: 1 s from the
  // target plus 6 s from the other.
  EXPECT_DOUBLE_EQ(target.lost, 7.0);
  EXPECT_TRUE(target.message.ends_with("from 0:02 to Stop; recording continued.")) << target.message;
}

}  // namespace
}  // namespace murmlet
