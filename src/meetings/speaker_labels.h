#pragma once
// Speaker labels of a meeting transcription: which voice the diarization worker heard in each
// recognised segment ("Speaker 1", "Speaker 2" …), "Other speakers" for system audio that no
// voice claims, and "You" for the microphone track of a meeting recorded as two tracks. The
// assignment and the merge are pure functions; label_meeting_speakers runs the worker first.

#include <atomic>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "models/diarization_model.h"
#include "recognition/shared/recognition_result.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::string_view kMicrophoneSpeaker = "You";
inline constexpr std::string_view kOtherSpeakers = "Other speakers";
inline constexpr std::string_view kSpeakerLabelingFailedPrefix = "Speaker labeling failed: ";

// How the labelled track stands in the meeting.
enum class SpeakerLabelMode {
  // The mixed track, or the only track recorded, labelled as a whole. One voice heard in it is no
  // speaker change worth showing, so fewer than two voices clear every label.
  SingleTrack,
  // The system track of a meeting whose microphone was recorded apart: passages that no voice
  // claims are "Other speakers", and the microphone's side is merged in afterwards.
  SystemSide,
};

// What a meeting transcription hands the labelling.
struct SpeakerLabelContext {
  // The local models folder; none when labelling is off for this transcription (a cloud
  // transcription, labels switched off, or the diarization model not installed intact).
  std::optional<std::filesystem::path> models_folder;
  // The meeting operation's cancel flag, read before, during and after the worker's run.
  const std::atomic<bool>& cancel;
  // Measures the worker's time limit.
  Clock clock = system_clock();
};

// Labels the segments of `track` (recognised from `audio`) in place with the voices the
// diarization worker hears. Nothing happens without a models folder or when the track says
// nothing. The only error is the cancellation ("AI operation cancelled."); any other failure of
// the worker becomes the warning "Speaker labeling failed: " + its text, and the segments keep the
// speakers they had.
Result<void> label_meeting_speakers(const SpeakerLabelContext& context, const std::filesystem::path& audio,
                                    RecognitionResult& track, SpeakerLabelMode mode, const DataStore& store);

// Gives a result that has text but no segments one segment at 0 s holding the whole text.
void ensure_single_segment(RecognitionResult& track);

// Sorts the segments by start, stably, in the total order of floats (NaN with its sign bit set
// first, then negative infinity … positive infinity, then positive NaN).
void sort_segments_by_start(std::vector<Segment>& segments);

// Writes a voice label into every segment that says something, by the most overlapping voice, else
// the nearest turn within 1 s, else the voice carried from the segment before. Voices are numbered
// in the order they are first used. `turns` are ordered by start, as the worker's checked output is.
void assign_speaker_turns(RecognitionResult& track, std::span<const SpeakerTurn> turns, SpeakerLabelMode mode);

struct MergedTrackResults {
  RecognitionResult result;
  std::string labeled_text;  // speaker_labeled_text of `result` with labels on
};

// Joins the results of a meeting's microphone and system tracks: every microphone segment is
// "You", unlabelled system segments "Other speakers", the segments in time order (the
// microphone's first on equal starts).
MergedTrackResults merge_track_results(RecognitionResult microphone, RecognitionResult system);

}  // namespace murmlet
