#pragma once
// Stopping the running meeting recording and finishing it: the stop command, the recording
// monitor after a capture fault and the quit end a recording here. The recorder's answer is
// awaited for a while; a recorder that takes longer is finished on the blocking pool, and the
// meeting library then stores the meeting as ready, as stopped early or as failed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "meetings/meeting_record.h"
#include "recording/active_recording.h"
#include "recording/recorder.h"
#include "resources/resource_state.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

// Whether a recording that ended well goes on to its transcription.
enum class AutomaticTranscription : bool { Off, On };

// How long the stop waits for the recorder's answer before it finishes in the background.
inline constexpr std::chrono::seconds kRecorderResultWait{15};
inline constexpr std::string_view kRecorderAnswerMissingText =
    "The meeting recorder stopped unexpectedly; partial WAV files are preserved.";
inline constexpr std::string_view kRecorderThreadFailedText =
    "The meeting recorder stopped unexpectedly; partial audio is preserved.";

// What finishing a stopped recording needs, owned by whoever finishes it. The recording's busy
// token lives as long as this, so an update restart waits for the meeting to be stored.
struct RecordingFinish {
  std::string meeting_id;
  std::shared_ptr<Runtime> runtime;
  shell::App app;
  std::shared_ptr<PoisonableMutex<RecordingIssueState>> status;
  std::optional<BusyToken> busy;
  AutomaticTranscription transcription = AutomaticTranscription::Off;
};

// Raises the stop flag, marks the record `finalizing`, takes the recording out of the Runtime,
// clears it from the application state and publishes that. Then waits up to 15 seconds on
// `clock` for the recorder and finishes the meeting, whose record is the answer; a recorder that
// needs longer is finished on the blocking pool and the answer is the `finalizing` record.
Result<MeetingDetail> stop_meeting_recording(const std::shared_ptr<Runtime>& runtime, const shell::App& app,
                                             AutomaticTranscription transcription, const Clock& clock = system_clock());

// Raises the stop flag and waits until 15 seconds from now on `clock` for the recorder's answer.
// None when the time ran out (the recorder still runs); a recorder gone without an answer gives
// kRecorderAnswerMissingText.
std::optional<RecorderResult> await_recorder_result(ActiveRecording& handle, const Clock& clock);

// Joins the recorder thread; a thread that ended through a failure turns `result` into
// kRecorderThreadFailedText.
RecorderResult join_recorder_thread(ActiveRecording& handle, RecorderResult result);

// For the blocking pool: waits for the answer without limit, joins the thread and finishes the
// meeting; a failure to finish becomes the application message.
void await_recorder_in_background(std::shared_ptr<ActiveRecording> handle, RecordingFinish finish);

// Stores the recorder's answer in the meeting: ready, ready with the early-stop warning, or
// failed. With automatic transcription, a stored meeting's transcription is started; the record
// is then the one loaded after it started.
Result<MeetingDetail> finish_meeting_recording(RecordingFinish finish, RecorderResult result);

}  // namespace murmlet
