#pragma once
// What a meeting's warnings mean: time codes, whether an incomplete recognition stopped early,
// and the audio gaps rebuilt from recognition and recording warnings. Pure functions: no file,
// lock or thread is touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/meeting_record.h"
#include "store/store.h"

namespace murmlet {

// m:ss below one hour, h:mm:ss from one hour on, rounded down; NaN and negatives count as 0.
std::string format_timecode(double seconds);
// "2:05" -> 125, "1:02:03" -> 3,723; none for any other shape.
std::optional<std::uint64_t> parse_timecode(std::string_view text);

// The furthest finite end (or start) of the segments, limited to 0 … duration.
double transcription_stop_point(const std::vector<Segment>& segments, double duration_seconds);

bool is_speaker_labeling_failure(std::string_view warning);
bool is_repetition_warning(std::string_view warning);
bool is_output_limit_warning(std::string_view warning);
bool is_retained_text_warning(std::string_view warning);

// Whether an incomplete recognition ended before the audio did, judged by its warnings.
bool recognition_stopped_early(RecognitionCompleteness completeness, const std::vector<std::string>& warnings);
// Whether the only thing that made a recognition incomplete was reduced repetition.
bool incomplete_only_by_repetition(RecognitionCompleteness completeness, const std::vector<std::string>& warnings);

// The "recognition" gaps that output-limit warnings stand for.
std::vector<AudioOutage> recognition_outages_from_warnings(const std::vector<Segment>& segments,
                                                           const std::vector<std::string>& warnings,
                                                           double duration_seconds);

// Keep, or remove, the "recognition" gaps, in place and in order.
void keep_recognition_outages(std::vector<AudioOutage>& outages);
void drop_recognition_outages(std::vector<AudioOutage>& outages);
bool has_recognition_outage(const std::vector<AudioOutage>& outages);

// The source gap an older recording warning describes, if it describes one that never recovered.
std::optional<AudioOutage> outage_from_recording_warning(std::string_view warning, double duration_seconds);
std::vector<AudioOutage> outages_from_recording_warnings(const std::vector<std::string>& warnings,
                                                         double duration_seconds);

}  // namespace murmlet
