#pragma once
// Starting a meeting recording: the checks of a start in their fixed order, the meeting's record
// and its three track files, the recorder, and the application state that shows the recording.

#include <functional>
#include <memory>
#include <string_view>

#include "app/app_snapshot.h"
#include "base/result.h"
#include "meetings/meeting_record.h"
#include "recording/recorder_start.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kMeetingConsentRequiredMessage =
    "MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting.";
inline constexpr std::string_view kFinishMicrophoneCheckMessage =
    "Finish the microphone check before recording a meeting.";
inline constexpr std::string_view kWaitForDeliveryMessage =
    "Wait for the current copy or delivery to finish before recording.";
inline constexpr std::string_view kFinishDictationMessage = "Finish dictation before recording a meeting.";
inline constexpr std::string_view kMeetingAlreadyRecordingMessage = "A meeting is already recording.";

// What a start reaches beyond the runtime: the recorder's sources and clock, and the two steps
// between the new record and the running recorder, whose failures tests bring about here.
struct StartRecordingSeams {
  RecorderStartSeams recorder;
  std::function<Result<MeetingAudioPaths>(const DataStore&, std::string_view id)> audio_paths = meeting_audio_paths;
  // The snapshot whose settings name the microphone the recorder opens.
  std::function<Result<AppState>(const SnapshotSources&)> recorder_snapshot = build_app_snapshot;
};

// Command `start_meeting`. Refuses, in this order: an update restart, missing meeting consent, a
// source other than the saved one, a source this computer cannot record, a running microphone
// check, a copy or delivery under way, unfinished setup (also shown as the message line), a
// dictation under way and a meeting already recording; a refusal leaves no record, file, token
// or recording behind. Then it writes the `recording` record, starts the recorder on the three
// tracks and shows the recording. A failure from there on marks the new record failed with its
// text. The locks are taken in the order dictation slot, capture session, recorder slot, data
// store, recording token slot, application state, and held until the state shows the recording.
// Blocking (up to the recorder's readiness wait): run it on the blocking pool.
Result<MeetingDetail> start_meeting_recording(const std::shared_ptr<Runtime>& runtime, const shell::App& app,
                                              std::string_view title, std::string_view source,
                                              StartRecordingSeams seams = {});

}  // namespace murmlet
