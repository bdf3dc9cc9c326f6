#include "features/recording/start_recording.h"

#include <optional>
#include <string>
#include <utility>

#include "ai/ai_operations.h"
#include "app/runtime.h"
#include "dictation/dictation_state.h"
#include "meetings/transcription.h"
#include "recording/recording_source.h"
#include "resources/resource_state.h"
#include "setup/setup_gates.h"
#include "windows/overlay_window.h"

namespace murmlet {

namespace {

// A failure after the record exists leaves it `failed` with the failure's text, so that it no
// longer counts as a recording in progress; the failure is what the start answers either way.
Error fail_new_recording(const MeetingLibraryContext& meetings, const std::string& id, Error error) {
  (void)mark_meeting_failed(meetings, id, error.message);
  return error;
}

// Every step of the start that runs under its locks, each lock let go as this returns. A setup
// refusal is told apart, as it is also shown once the locks are free.
Result<MeetingDetail> start_under_locks(Runtime& runtime, std::string_view title, std::string_view source,
                                        const StartRecordingSeams& seams, bool& setup_refused) {
  const SnapshotSources sources = snapshot_sources(runtime);
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::Meeting));
  // The dictation slot guards the copy and delivery flag and every dictation start: held for the
  // whole start, no copy and no dictation begins between the checks below and the recording. The
  // start only reads it, so a dictation that broke the slot does not keep meetings from starting.
  auto dictation = lock_ignoring_poison(runtime.dictation.slot);
  auto capture_session = MURMLET_TRY(lock_or_fail(runtime.capture_session));

  const AppState first = MURMLET_TRY(build_app_snapshot(sources));
  if (!first.settings.meeting_consent_acknowledged) return fail(std::string(kMeetingConsentRequiredMessage));
  const std::string confirmed = MURMLET_TRY(confirm_meeting_source_unchanged(first.settings, source));
  const std::string resolved = MURMLET_TRY(resolve_recording_source(confirmed, seams.recorder.permission_status()));
  {
    auto check = MURMLET_TRY(lock_or_fail(runtime.onboarding.microphone_check));
    if (*check) return fail(std::string(kFinishMicrophoneCheckMessage));
  }
  if (dictation->final_text_copying) return fail(std::string(kWaitForDeliveryMessage));

  const AppState before_setup = MURMLET_TRY(build_app_snapshot(sources));
  if (Result<void> gate = require_setup_complete(before_setup.settings, SetupGatePurpose::Meeting); !gate) {
    setup_refused = true;
    return std::unexpected(gate.error());
  }
  const AppState before_dictation = MURMLET_TRY(build_app_snapshot(sources));
  if (is_busy_dictation_state(before_dictation.state)) return fail(std::string(kFinishDictationMessage));

  auto recorder_slot = MURMLET_TRY(lock_or_fail(runtime.meeting_recording));
  if (*recorder_slot) return fail(std::string(kMeetingAlreadyRecordingMessage));

  // The recording needs the local models and the person's attention.
  cancel_running_ai_operation(sign_in_cancel_slot());
  cancel_running_ai_operation(vocabulary_review_cancel_slot());

  MeetingDetail detail = MURMLET_TRY(create_recording_record(runtime.meetings, title, resolved));
  Result<MeetingAudioPaths> paths = seams.audio_paths(runtime.store, detail.id);
  if (!paths) return std::unexpected(fail_new_recording(runtime.meetings, detail.id, paths.error()));
  Result<AppState> before_recorder = seams.recorder_snapshot(sources);
  if (!before_recorder) {
    return std::unexpected(fail_new_recording(runtime.meetings, detail.id, before_recorder.error()));
  }
  Result<std::shared_ptr<ActiveRecording>> recorder =
      start_recorder(*paths, resolved, before_recorder->settings.microphone, seams.recorder);
  if (!recorder) return std::unexpected(fail_new_recording(runtime.meetings, detail.id, recorder.error()));
  std::shared_ptr<ActiveRecording> handle = std::move(*recorder);
  handle->meeting_id = detail.id;
  if (resolved != confirmed) mark_system_audio_unavailable(*handle->issues);

  // From here the recording runs: a broken lock below leaves it in the slot for a stop to end.
  *recorder_slot = std::move(handle);
  {
    auto token = MURMLET_TRY(lock_meeting_recorder_slot(runtime.recording_token));
    *token = std::move(busy);
  }
  auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
  state->meeting_recording = true;
  state->active_meeting_id = detail.id;
  state->tab_visible = true;
  state->tab_expanded = true;
  state->tab_temporary = false;
  state->pre_model_text.reset();
  state->publication_stage.reset();
  state->guard_reason.reset();
  state->cleanup_status.reset();
  state->meeting_source_status.clear();
  state->meeting_system_audio.reset();
  state->error.reset();
  return detail;
}

}  // namespace

Result<MeetingDetail> start_meeting_recording(const std::shared_ptr<Runtime>& runtime, const shell::App& app,
                                              std::string_view title, std::string_view source,
                                              StartRecordingSeams seams) {
  bool setup_refused = false;
  Result<MeetingDetail> started = start_under_locks(*runtime, title, source, seams, setup_refused);
  const SnapshotSources sources = snapshot_sources(*runtime);
  if (!started) {
    if (setup_refused) {
      set_app_message_and_publish(sources, shell::event_sink(app), started.error().message);
      // The screen tab shows the refusal, as it does for a dictation that setup holds back.
      (void)refresh_overlay_visibility(runtime, app, TabMenuRequest{.show = true, .keep_focus = true});
    }
    return started;
  }
  (void)sync_dictation_windows(runtime, app);
  publish_app_state(sources, shell::event_sink(app));
  return started;
}

}  // namespace murmlet
