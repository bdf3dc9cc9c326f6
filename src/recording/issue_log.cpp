/*
 * Sorts the lost-audio issues of a recording into the three stores of an IssueLog and turns them
 * into readable sentences. A new issue goes to the long outages, is folded into the latest ring
 * entry of its source and kind, or becomes a new ring entry. When the ring is full, its oldest
 * entry moves into the summary for its source and kind first. Collecting copies the three stores
 * into one list and leaves the log unchanged, so the caller must supply any locking that
 * concurrent use needs.
 */
#include "recording/issue_log.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>

#include "base/saturating.h"

namespace murmlet {

namespace {

std::string_view plural_kind_word(IssueKind kind) {
  switch (kind) {
    case IssueKind::Disconnect: return "disconnects";
    case IssueKind::QueueOverflow: return "queue overflows";
    case IssueKind::InvalidBuffer: return "invalid buffers";
    case IssueKind::Gap: return "gaps";
  }
  return "gaps";
}

std::size_t summary_index(const RecordingIssue& issue) {
  // Sources above 1 share the second row and the kind wraps at 4, so the index stays within the 8
  // summaries: source 1 with kind value 2 gives 6.
  return static_cast<std::size_t>(std::min<std::uint8_t>(issue.source, 1)) * 4 +
         static_cast<std::size_t>(issue.kind) % 4;
}

// A closed issue that is one occurrence, or whose lost time is its whole span.
bool single_outage(const RecordingIssue& issue) {
  // An entry folded from 10–11 s and 12–12.5 s spans 2.5 s but lost 1.5 s, so it is not a single
  // outage.
  return issue.count == 1 || std::abs(issue.end - issue.start - issue.lost) < 0.000001;
}

std::string three_decimals(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
  return buffer;
}

}  // namespace

std::string_view recording_source_name(std::uint8_t source) {
  return source == kMicrophoneSource ? "Microphone" : "System audio";
}

std::string format_recording_time(double seconds) {
  // Not-a-number and negative times read as the start; the cast is bounded so that a huge
  // time cannot overflow it.
  double clamped = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 1e15);
  auto whole = static_cast<std::uint64_t>(std::floor(clamped));
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                static_cast<unsigned long long>(whole % 60));
  return buffer;
}

std::string render_issue_summary(const RecordingIssue& issue, bool summary) {
  std::string text = summary ? "Earlier " : "";
  text += recording_source_name(issue.source);
  text += ' ';
  text += plural_kind_word(issue.kind);
  text += ": " + std::to_string(issue.count) + " occurrences, " + three_decimals(issue.lost) +
          " seconds of audio lost from " + format_recording_time(issue.start) + " to " +
          (issue.open ? std::string("Stop") : format_recording_time(issue.end)) + "; recording continued.";
  return text;
}

void merge_recording_issue(RecordingIssue& target, const RecordingIssue& issue, bool summary) {
  // Lost time is summed, not taken from the widened span, so the good audio between two issues is
  // not counted as lost. The message is rendered last because it reads the merged fields.
  target.start = std::min(target.start, issue.start);
  target.open = target.open || issue.open;
  target.end = std::max(target.end, issue.end);
  target.count = saturating_add(target.count, issue.count);
  target.lost += issue.lost;
  target.message = render_issue_summary(target, summary);
}

void add_recording_issue(IssueLog& log, RecordingIssue issue) {
  // An open issue goes here whatever it lost so far. Among closed ones the limit is exclusive: a
  // single outage of exactly 3.0 s goes on to the ring.
  if (issue.open || (issue.lost > kLongOutageSeconds && single_outage(issue))) {
    log.long_outages.push_back(std::move(issue));
    return;
  }
  // Only the latest issue of the same source and kind may take the new one in: merging into an
  // older one would reach back past issues that came between.
  auto latest = std::find_if(log.ring.rbegin(), log.ring.rend(), [&](const RecordingIssue& kept) {
    return kept.source == issue.source && kept.kind == issue.kind;
  });
  // With the latest entry ending at 12.0, a start at 13.5 is folded in, while a start at 14.5, or
  // at 11.9 inside the entry, makes a new one. A folded entry stays in the ring even if its total
  // passes the long-outage limit.
  if (latest != log.ring.rend() && !latest->open && issue.start >= latest->end &&
      issue.start - latest->end <= kIssueMergeWindowSeconds) {
    merge_recording_issue(*latest, issue, false);
    return;
  }
  // Making room before the push keeps the ring within its limit. The first entry to fall out for a
  // source and kind becomes the summary itself; later ones are merged into it.
  if (log.ring.size() >= kRetainedIssueLimit) {
    RecordingIssue oldest = std::move(log.ring.front());
    log.ring.pop_front();
    std::optional<RecordingIssue>& summary = log.summaries[summary_index(oldest)];
    if (!summary) {
      oldest.message = render_issue_summary(oldest, true);
      summary = std::move(oldest);
    } else {
      merge_recording_issue(*summary, oldest, true);
    }
  }
  // An issue with a single occurrence keeps the message it arrived with.
  if (issue.count > 1) issue.message = render_issue_summary(issue, false);
  log.ring.push_back(std::move(issue));
}

std::vector<RecordingIssue> collect_recording_issues(const IssueLog& log) {
  std::vector<RecordingIssue> issues;
  for (const auto& summary : log.summaries) {
    if (summary) issues.push_back(*summary);
  }
  issues.insert(issues.end(), log.ring.begin(), log.ring.end());
  issues.insert(issues.end(), log.long_outages.begin(), log.long_outages.end());
  // The stable sort puts a summary before a ring entry, and that before a long outage, when their
  // starts are equal. strong_order also orders not-a-number, which a plain less-than could not do
  // consistently.
  std::stable_sort(issues.begin(), issues.end(), [](const RecordingIssue& a, const RecordingIssue& b) {
    return std::strong_order(a.start, b.start) < 0;
  });
  return issues;
}

}  // namespace murmlet
