#pragma once
// A meeting's saved audio turned into its transcript, and a finished recording stored in its
// record. Prepare checks the meeting and chooses the speech model, the tracks and whether speakers
// are labelled, then begins the "transcribing" operation; the run recognises the tracks with a
// local engine or an OpenRouter speech model and applies the result, which keeps every
// recognition in the meeting's history folder `<id>.asr` and replaces the transcript unless the
// new result is worse than the one it would replace.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "meetings/meeting_record.h"
#include "meetings/operations.h"
#include "meetings/recording_issue.h"
#include "meetings/speaker_labels.h"
#include "meetings/speech_engine_slots.h"
#include "recognition/shared/recognition_result.h"
#include "resources/resource_state.h"

namespace murmlet {

// The model argument that sends the tracks to the OpenRouter speech model of the AI settings.
inline constexpr std::string_view kOpenRouterSpeechChoice = "openrouter";
inline constexpr std::string_view kOpenRouterModelPrefix = "openrouter:";
inline constexpr std::string_view kRecordingStoppedEarlyPrefix = "Recording stopped early: ";

struct CloudSpeechModel {
  std::string model;  // an OpenRouter model id
  std::string key;
};

struct SeparateTrackPaths {
  std::filesystem::path microphone;
  std::filesystem::path system;
};

// What prepare hands to the run.
struct MeetingTranscriptionJob {
  MeetingLibraryContext meetings;
  std::string meeting_id;
  std::string model_id;                   // stored as `transcriptionModel`
  std::optional<CloudSpeechModel> cloud;  // a cloud transcription only
  std::filesystem::path mixed_track;
  std::optional<SeparateTrackPaths> separate_tracks;  // only when both were recorded
  // Present only when speakers are to be labelled.
  std::optional<std::filesystem::path> labelling_models_folder;
  MeetingCancelFlag cancel;
  std::optional<BusyToken> busy;
  // The local engines' host: prepare names the speech models folder; the running application
  // adds its launch options and the publish of its state.
  WavTranscriptionHost engine_host;
  // Publishes the application state when the run ends, whatever the outcome.
  std::function<void()> publish_app_state;
  // The clock that times the diarization worker.
  Clock labelling_clock = system_clock();
};

// Checks, choices, the busy token and the "transcribing" operation. `model` none: the settings
// choose; "openrouter": the AI settings' speech model.
Result<MeetingTranscriptionJob> prepare_meeting_transcription(const MeetingLibraryContext& meetings,
                                                              std::string_view id,
                                                              std::optional<std::string_view> model);

// Recognises the tracks and applies the result; the engines and both busy tokens are released
// and the state is published on every path. The saved record, or the error text.
Result<MeetingRecord> run_meeting_transcription(MeetingTranscriptionJob job);

// The track plan on the local engines in `slots`.
Result<MergedTrackResults> transcribe_meeting_locally(const MeetingTranscriptionJob& job, SpeechEngineSlots& slots);

// Stores a track result (or hands a failure to the operation's finishing step) under the store
// and operations locks, only while `cancel` is still the meeting's registered, unset flag.
Result<MeetingRecord> apply_meeting_transcription(const MeetingLibraryContext& meetings, std::string_view id,
                                                  const MeetingCancelFlag& cancel, Result<MergedTrackResults> outcome,
                                                  std::string_view model_id);

// A recording that ended: status "ready" with the measured duration of the mixed track. With the
// recorder's issues (a normal stop) the source outages come from them; without (an early stop)
// from the recording warnings.
Result<MeetingRecord> store_recording_result(const MeetingLibraryContext& meetings, std::string_view id,
                                             std::vector<std::string> warnings,
                                             const std::optional<std::vector<RecordingIssue>>& source_outages,
                                             double recorded_duration);

// A recording that ended with `failure`: stored with the early-stop warning when its mixed track
// holds audio, else marked failed, and the failure returned.
Result<MeetingRecord> finish_recorded_meeting(const MeetingLibraryContext& meetings, std::string_view id,
                                              std::string_view failure, std::vector<std::string> warnings);

// Status "failed" and `error` the first 2,048 characters of `message`; the operations table is
// not touched.
Result<MeetingRecord> mark_meeting_failed(const MeetingLibraryContext& meetings, std::string_view id,
                                          std::string_view message);

// Not part of the interface: the track plan with the recognition of one track given, which the
// local run and the cloud run share and tests drive with a scripted recognizer.
namespace transcription_detail {
using RecogniseTrack = std::function<Result<RecognitionResult>(const std::filesystem::path& track)>;
Result<MergedTrackResults> run_track_plan(const MeetingTranscriptionJob& job, const RecogniseTrack& recognise);
}  // namespace transcription_detail

}  // namespace murmlet
