/*
 * Ends a running meeting recording and stores what the recorder delivered. A stop raises the
 * recorder's flag, marks the record `finalizing`, empties the recorder slot and clears the shown
 * state, then waits a limited time for the recorder's answer. An answer in time is stored on the
 * caller's thread; a late one is awaited on the blocking pool while the caller already gets the
 * `finalizing` record. Both ways join the recorder thread before they store, and a
 * `RecordingFinish` carries what they need, including the busy token. Transcription starts only
 * after the result is stored.
 */
#include "features/recording/stop_recording.h"

#include <cmath>
#include <utility>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/threads.h"
#include "meetings/meeting_operations.h"
#include "meetings/transcription.h"
#include "recording/recorder_start.h"
#include "shell/async_runtime.h"

namespace murmlet {

namespace {

// Under the data-store lock: a record still `recording` becomes `finalizing`.
Result<MeetingRecord> mark_record_finalizing(const Runtime& runtime, const std::string& meeting_id) {
  auto store_guard = MURMLET_TRY(lock_data_store(runtime.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(runtime.store, meeting_id));
  // Read, check and write share one hold of the store lock, so of two stops only one can move the
  // record on; the other is refused and writes nothing.
  if (record.detail.status != meeting_status::kRecording) return fail(std::string(kMeetingNoLongerRecordingMessage));
  record.detail.status = std::string(meeting_status::kFinalizing);
  MURMLET_TRY_VOID(write_meeting_record(runtime.meetings, record));
  return record;
}

// With `active_meeting_id` gone, a monitor pass that copied the recording's levels earlier finds
// no match and cannot write them back.
void clear_recording_from_state(AppState& state) {
  state.meeting_recording = false;
  state.active_meeting_id.reset();
  state.audio_level = 0.0F;
  state.meeting_levels.reset();
  state.meeting_source_status.clear();
  state.meeting_system_audio.reset();
}

void publish_state_of(const RecordingFinish& finish) {
  publish_app_state(snapshot_sources(*finish.runtime), shell::event_sink(finish.app));
}

struct RecorderStatusCopy {
  std::vector<std::string> warnings;
  std::vector<RecordingIssue> issues;
};

// A null `status` gives empty lists, not a failure. The first hold ends with its block, before the
// same lock is taken again.
Result<RecorderStatusCopy> copy_recorder_status(PoisonableMutex<RecordingIssueState>* status) {
  RecorderStatusCopy copy;
  if (!status) return copy;
  {
    auto held = MURMLET_TRY(lock_or_fail(*status));
    copy.warnings = held->final_warnings;
  }
  auto held = MURMLET_TRY(lock_or_fail(*status));
  copy.issues = held->final_issues;
  return copy;
}

// The recording's answer in the record, before any transcription.
Result<MeetingRecord> store_recorder_answer(const RecordingFinish& finish, RecorderStatusCopy status,
                                            RecorderResult result) {
  const MeetingLibraryContext& meetings = finish.runtime->meetings;
  const std::string& id = finish.meeting_id;
  // A good answer is stored with one warning per issue, in the same order. If that storing fails,
  // the meeting is finished with the storing error's text and the warnings copied from the shared
  // status, since the list built here has been moved away.
  if (result) {
    std::vector<std::string> warnings;
    warnings.reserve(result->issues.size());
    for (const RecordingIssue& issue : result->issues) warnings.push_back(issue.message);
    Result<MeetingRecord> stored =
        store_recording_result(meetings, id, std::move(warnings), result->issues, result->duration);
    if (stored) return stored;
    return finish_recorded_meeting(meetings, id, stored.error().message, std::move(status.warnings));
  }
  const std::string& failure = result.error().message;
  const MeetingAudioPaths paths = MURMLET_TRY(meeting_audio_paths(finish.runtime->store, id));
  // A mixed track that cannot be read counts as 0 seconds and so takes the failure path below.
  const double duration = inspect_meeting_wav(paths.mixed).value_or(0.0);
  // A failed recorder may still have left usable audio. With a 90-second mixed track and one final
  // issue, the meeting is stored as a 90-second recording with an extra warning naming the
  // failure; with no issue, or 0 seconds, it is finished with the failure's text.
  if (std::isfinite(duration) && duration > 0 && !status.issues.empty()) {
    status.warnings.push_back(std::string(kRecordingStoppedEarlyPrefix) +
                              first_characters(failure, kMeetingErrorMaxChars));
    return store_recording_result(meetings, id, std::move(status.warnings), status.issues, duration);
  }
  return finish_recorded_meeting(meetings, id, failure, std::move(status.warnings));
}

// Prepares the transcription of the stored meeting and starts it on the blocking pool; the
// answer is the record as it stands once the transcription has begun, or the failed record.
Result<MeetingDetail> start_recorded_meeting_transcription(const RecordingFinish& finish) {
  const MeetingLibraryContext& meetings = finish.runtime->meetings;
  Result<MeetingTranscriptionJob> job = prepare_meeting_transcription(meetings, finish.meeting_id, std::nullopt);
  // A preparation that fails is still a successful answer here: the caller gets the failed
  // record's detail, not an error.
  if (!job) {
    MeetingRecord failed = MURMLET_TRY(mark_meeting_failed(meetings, finish.meeting_id, job.error().message));
    publish_state_of(finish);
    return std::move(failed.detail);
  }
  // The job outlives `finish`, so the callback holds its own copies of the runtime pointer and the
  // application.
  job->publish_app_state = [runtime = finish.runtime, app = finish.app] {
    publish_app_state(snapshot_sources(*runtime), shell::event_sink(app));
  };
  // Loaded before the job is handed over, so the answer cannot already show the job's later
  // changes.
  MeetingRecord loaded = MURMLET_TRY(load_meeting_record(meetings, finish.meeting_id));
  publish_state_of(finish);
  // Only a pool that has stopped refuses the job; the application is ending then, and the
  // meeting's unfinished operation is repaired at the next start.
  (void)shell::spawn_blocking(finish.app,
                              [job = std::move(*job)]() mutable { (void)run_meeting_transcription(std::move(job)); });
  return std::move(loaded.detail);
}

}  // namespace

// Nothing is returned only when the wait runs out, which tells the caller to go on waiting
// elsewhere. A missing run or a channel that fails otherwise becomes a failed result, as no answer
// can come.
std::optional<RecorderResult> await_recorder_result(ActiveRecording& handle, const Clock& clock) {
  handle.stop_flag->store(true);
  if (!handle.run || !handle.run->results) return RecorderResult(fail(std::string(kRecorderAnswerMissingText)));
  auto answer = handle.run->results->recv_until(clock, now(clock) + kRecorderResultWait);
  if (answer) return std::move(*answer);
  if (answer.error() == RecvUntilFailure::Timeout) return std::nullopt;
  return RecorderResult(fail(std::string(kRecorderAnswerMissingText)));
}

RecorderResult join_recorder_thread(ActiveRecording& handle, RecorderResult result) {
  if (!handle.run) return result;
  join_unless_current(handle.run->thread);
  // Read after the join. A thread that ended by failure overrides even a good result it had sent
  // before.
  if (handle.run->ended_by_failure->load()) return fail(std::string(kRecorderThreadFailedText));
  return result;
}

void await_recorder_in_background(std::shared_ptr<ActiveRecording> handle, RecordingFinish finish) {
  handle->stop_flag->store(true);
  std::optional<RecorderResult> answer;
  // Waits without a deadline, unlike `await_recorder_result`.
  if (handle->run && handle->run->results) answer = handle->run->results->recv();
  RecorderResult result = answer ? std::move(*answer) : RecorderResult(fail(std::string(kRecorderAnswerMissingText)));
  result = join_recorder_thread(*handle, std::move(result));
  // Copied before `finish` is moved away: the stop's caller has its answer by now, so a failure
  // can only be shown as the application's message.
  std::shared_ptr<Runtime> runtime = finish.runtime;
  shell::App app = finish.app;
  Result<MeetingDetail> finished = finish_meeting_recording(std::move(finish), std::move(result));
  if (!finished) {
    set_app_message_and_publish(snapshot_sources(*runtime), shell::event_sink(app), finished.error().message);
  }
}

Result<MeetingDetail> finish_meeting_recording(RecordingFinish finish, RecorderResult result) {
  RecorderStatusCopy status = MURMLET_TRY(copy_recorder_status(finish.status.get()));
  Result<MeetingRecord> stored = store_recorder_answer(finish, std::move(status), std::move(result));
  // Published whether or not storing worked, so the windows follow the record before an error is
  // returned.
  publish_state_of(finish);
  if (!stored) return std::unexpected(stored.error());
  if (finish.transcription == AutomaticTranscription::Off) return std::move(stored->detail);
  return start_recorded_meeting_transcription(finish);
}

Result<MeetingDetail> stop_meeting_recording(const std::shared_ptr<Runtime>& runtime, const shell::App& app,
                                             AutomaticTranscription transcription, const Clock& clock) {
  std::shared_ptr<ActiveRecording> handle;
  RecordingFinish finish{.meeting_id = {},
                         .runtime = runtime,
                         .app = app,
                         .status = nullptr,
                         .busy = std::nullopt,
                         .transcription = transcription};
  MeetingRecord finalizing;
  {
    // Held until the state is cleared. A start takes this lock too, so no new recording can slip
    // in after the slot is emptied and have its state wiped below.
    auto session = MURMLET_TRY(lock_or_fail(runtime->capture_session));
    {
      auto slot = MURMLET_TRY(lock_or_fail(runtime->meeting_recording));
      if (!*slot) return fail(std::string(kNoMeetingRecordingMessage));
      // Raised before the record is read: whatever the stop answers, the recorder ends.
      (*slot)->stop_flag->store(true);
      finalizing = MURMLET_TRY(mark_record_finalizing(*runtime, (*slot)->meeting_id));
      // Emptied only after the record is written: if marking fails, the recording stays in the
      // slot.
      handle = std::exchange(*slot, nullptr);
      finish.meeting_id = handle->meeting_id;
      finish.status = handle->issues;
      // From here a failure drops the handle: its recorder finishes the files on its own and
      // the record stays `finalizing` for the recovery at the next start.
      auto token = MURMLET_TRY(lock_meeting_recorder_slot(runtime->recording_token));
      // The token moves into `finish`, so the work counts as busy until the result is stored. The
      // exchange leaves the slot truly empty, where a plain move would leave an optional that
      // still holds a value.
      finish.busy = std::exchange(*token, std::nullopt);
    }
    auto state = MURMLET_TRY(lock_app_state(runtime->app_state));
    clear_recording_from_state(*state);
  }
  publish_app_state(snapshot_sources(*runtime), shell::event_sink(app));

  std::optional<RecorderResult> answer = await_recorder_result(*handle, clock);
  if (answer) {
    RecorderResult result = join_recorder_thread(*handle, std::move(*answer));
    return finish_meeting_recording(std::move(finish), std::move(result));
  }
  // Kept in one place so that a pool that has stopped still lets the finishing run here: the
  // tracks' tail and the record matter more than the caller's time.
  auto background = std::make_shared<std::optional<RecordingFinish>>(std::move(finish));
  // Both copies of this function share `background`, and the check with the reset lets the
  // finishing run once at most.
  auto finish_later = [handle, background] {
    if (*background) await_recorder_in_background(handle, std::move(**background));
    background->reset();
  };
  if (!shell::spawn_blocking(app, finish_later)) finish_later();
  return std::move(finalizing.detail);
}

}  // namespace murmlet
