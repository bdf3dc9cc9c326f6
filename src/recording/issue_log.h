#pragma once
// The issue log of a running recording: outages longer than three seconds kept whole, the 50
// most recent short issues, and per source and kind a summary of the short issues that fell out
// of those 50. Nearby issues of one source and kind fold into one, so that a device which
// stutters for an hour leaves a handful of readable warnings rather than thousands.

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/recording_issue.h"

namespace murmlet {

inline constexpr std::size_t kRetainedIssueLimit = 50;
// A new issue starting at most this long after the end of the latest one of its source and
// kind is folded into it.
inline constexpr double kIssueMergeWindowSeconds = 2.0;
// A single closed outage that lost more than this stays apart, whole.
inline constexpr double kLongOutageSeconds = 3.0;

struct IssueLog {
  std::vector<RecordingIssue> long_outages;                // in arrival order
  std::deque<RecordingIssue> ring;                         // oldest first, at most kRetainedIssueLimit
  std::array<std::optional<RecordingIssue>, 8> summaries;  // index source × 4 + kind
};

// "Microphone" or "System audio".
std::string_view recording_source_name(std::uint8_t source);

// Whole seconds of max(seconds, 0) as m:ss, minutes unpadded: 75.9 is "1:15".
std::string format_recording_time(double seconds);

// "{prefix}{name} {kinds}: {count} occurrences, {lost} seconds of audio lost from {start} to
// {end}; recording continued.", prefixed "Earlier " for a summary; the end reads "Stop" while the
// issue is open.
std::string render_issue_summary(const RecordingIssue& issue, bool summary);

// Folds `issue` into `target` and re-renders the target's message.
void merge_recording_issue(RecordingIssue& target, const RecordingIssue& issue, bool summary);

void add_recording_issue(IssueLog& log, RecordingIssue issue);

// Every retained issue (summaries, the ring, the long outages), sorted by start time, stable.
std::vector<RecordingIssue> collect_recording_issues(const IssueLog& log);

}  // namespace murmlet
