/*
 * Turns a recording's issues into a list of outages for the user and a total of missing seconds.
 * Issues with a finite start and loss count towards the total, but only open ones and long
 * unbroken ones are listed, so the total can exceed what the list explains. A separate filter
 * reduces an existing list to the outages of the whole recording.
 */
#include "meetings/recording_outages.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace murmlet {

namespace {

// An issue lost more than this to be listed as an outage of its own.
constexpr double kListedOutageSeconds = 3.0;
// How close the lost time must be to the issue's length for a merged issue to count as single.
constexpr double kSingleIssueTolerance = 0.000001;

std::string_view issue_phrase(IssueKind kind) {
  switch (kind) {
    case IssueKind::Disconnect: return "disconnected";
    case IssueKind::QueueOverflow: return "capture queue overflowed";
    case IssueKind::InvalidBuffer: return "returned invalid audio";
    case IssueKind::Gap: return "had an audio gap";
  }
  return "had an audio gap";
}

bool is_single_issue(const RecordingIssue& issue) {
  // Folded issues pass when the loss fills the span: 10 to 20 s with 10 s lost does, with 4 s lost
  // doesn't, as a listed span would overstate the gap.
  return issue.count == 1 || std::fabs(issue.end - issue.start - issue.lost) < kSingleIssueTolerance;
}

}  // namespace

SourceOutageSummary summarize_source_outages(std::span<const RecordingIssue> issues, double duration_seconds) {
  const double duration = std::isfinite(duration_seconds) ? std::max(duration_seconds, 0.0) : 0.0;
  SourceOutageSummary summary;
  double missing = 0;
  for (const RecordingIssue& issue : issues) {
    if (!std::isfinite(issue.start) || !std::isfinite(issue.lost)) continue;
    const double start = std::min(duration, std::max(issue.start, 0.0));
    const double reported_end = !issue.open && std::isfinite(issue.end) ? issue.end : duration;
    const double end = std::min(duration, std::max(start, reported_end));
    // An open issue counts to the recording's end, whatever `lost` says. In a 60 s recording, a
    // closed issue from 55 to 70 s with 15 s lost adds 5.
    missing += issue.open ? duration - start : std::clamp(issue.lost, 0.0, end - start);
    const bool listed = issue.open || (issue.lost > kListedOutageSeconds && is_single_issue(issue));
    if (!listed) continue;
    const bool microphone = issue.source == kMicrophoneSource;
    std::string reason =
        std::string(microphone ? "Microphone " : "System audio ") + std::string(issue_phrase(issue.kind));
    if (issue.open) reason += " and did not recover before recording ended";
    summary.outages.push_back(
        AudioOutage{.source = std::string(microphone ? outage_source::kMicrophone : outage_source::kSystem),
                    .start_seconds = start,
                    .end_seconds = end,
                    .reason = std::move(reason)});
  }
  std::stable_sort(summary.outages.begin(), summary.outages.end(),
                   [](const AudioOutage& a, const AudioOutage& b) { return a.start_seconds < b.start_seconds; });
  // Overlapping issues each add their loss, so the sum is capped: 40 s lost by both sources of a
  // 60 s recording gives 60, not 80.
  summary.missing_seconds = std::min(missing, duration);
  return summary;
}

std::vector<AudioOutage> keep_recording_warnings(std::vector<AudioOutage> outages) {
  std::erase_if(outages, [](const AudioOutage& outage) { return outage.source != outage_source::kRecording; });
  return outages;
}

}  // namespace murmlet
