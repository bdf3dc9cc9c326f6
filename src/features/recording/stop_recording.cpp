#include "features/recording/stop_recording.h"

#include <string>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "meetings/meeting_record.h"
#include "shell/async_runtime.h"

namespace murmlet {

namespace {

void mark_finalised(RecordingFinalisation& finalisation) {
  {
    std::scoped_lock hold(finalisation.mutex);
    finalisation.finished = true;
  }
  finalisation.finished_changed.notify_all();
}

Result<void> mark_record_finalizing(const Runtime& runtime, const std::string& meeting_id) {
  auto store_guard = MURMLET_TRY(lock_data_store(runtime.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(runtime.store, meeting_id));
  if (record.detail.status != meeting_status::kRecording) return fail(std::string(kMeetingNoLongerRecordingMessage));
  record.detail.status = std::string(meeting_status::kFinalizing);
  return write_meeting_record(runtime.meetings, record);
}

}  // namespace

Result<std::shared_ptr<RecordingFinalisation>> stop_meeting_recording(const shell::App& app,
                                                                      const std::shared_ptr<Runtime>& runtime) {
  std::shared_ptr<ActiveRecording> recording;
  {
    auto slot = MURMLET_TRY(lock_or_fail(runtime->meeting_recording));
    if (!*slot) return fail(std::string(kNoMeetingRecordingMessage));
    MURMLET_TRY_VOID(mark_record_finalizing(*runtime, (*slot)->meeting_id));
    recording = std::move(*slot);
  }
  if (auto state = lock_app_state(runtime->app_state)) {
    AppState& s = **state;
    s.meeting_recording = false;
    s.active_meeting_id.reset();
    s.meeting_levels.reset();
    s.meeting_system_audio.reset();
    s.meeting_source_status.clear();
    s.audio_level = 0.0F;
  }
  publish_app_state(snapshot_sources(*runtime), shell::event_sink(app));

  auto finalisation = std::make_shared<RecordingFinalisation>();
  if (recording->signal_stop) recording->signal_stop();
  auto finish = [recording, finalisation] {
    if (recording->finalise) recording->finalise();
    mark_finalised(*finalisation);
  };
  // Once the pool has stopped the finalisation runs here: the tracks' tail matters more than
  // the caller's time.
  auto pending = std::make_shared<decltype(finish)>(finish);
  if (!shell::spawn_blocking(app, [pending] { (*pending)(); })) (*pending)();
  return finalisation;
}

}  // namespace murmlet
