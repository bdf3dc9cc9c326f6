#pragma once
// The audio gaps of a finished recording as the meeting record keeps them: the recorder's issues
// of each source turned into the outages a person reads, and the total time of audio missing.

#include <span>
#include <vector>

#include "meetings/meeting_record.h"
#include "meetings/recording_issue.h"

namespace murmlet {

struct SourceOutageSummary {
  std::vector<AudioOutage> outages;  // by start, stable
  double missing_seconds = 0;        // at most the duration
};

// Every issue counts towards the missing time; only the open ones and the single closed ones
// that lost more than three seconds are listed, so that many short merged gaps leave a total
// and not a list. Issues whose start or loss is not a finite number are skipped.
SourceOutageSummary summarize_source_outages(std::span<const RecordingIssue> issues, double duration_seconds);

// Of the outages read from a recording's warnings, in order, those of the whole recording (source
// "recording"): where the recorder's issues give the outages of each source, a warning about a
// source would list its outage twice.
std::vector<AudioOutage> keep_recording_warnings(std::vector<AudioOutage> outages);

}  // namespace murmlet
