/*
 * Turns the engine's events into changes of the control record and the application state, one
 * event at a time on one thread. handle_dictation_event takes both locks, drops events that do not
 * belong to the active dictation and lets apply_event change the records. Whatever must wait until
 * the locks are released is collected in a FollowUp and carried out afterwards. A failure or a
 * cancel ends the session here, while a finished text only raises final_text_copying and passes on
 * to the delivery task.
 */
#include "features/dictation/dictation_publisher.h"

#include <optional>
#include <string>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/overloaded.h"
#include "base/text_utf8.h"
#include "base/threads.h"
#include "dictation/dictation.h"
#include "dictation/dictation_history.h"
#include "features/dictation/history_commands.h"
#include "features/dictation/paste_delivery.h"
#include "json/json.h"
#include "platform/process.h"
#include "shell/async_runtime.h"
#include "store/recognition_diagnostics.h"
#include "store/settings.h"

namespace murmlet {

namespace {

// apply_failure tells a memory refusal from other failures by this beginning of the text alone, so
// the wording must match exactly.
constexpr std::string_view kMemoryRefusalPrefix = "Memory unavailable:";

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// A store without the counter gives 0, the same value begin_dictation records for it, so the two
// compare equal and saving goes on.
std::uint64_t current_do_not_save_revision(const DataStore& store) {
  return store.do_not_save_revision ? store.do_not_save_revision->load(std::memory_order_acquire) : 0;
}

// What handling one event leaves to do once the locks are let go.
struct FollowUp {
  // Stays false when an event is dropped or changes nothing, and then no state is published.
  bool publish = false;
  // A recognition-log entry and its model.
  std::optional<std::string> diagnostic;
  std::string diagnostic_model;
  std::optional<std::string> message;
  // Set only when a record was written; it triggers the history-changed event.
  std::optional<std::string> saved_id;
  std::optional<DeliveryJob> delivery;
  // Let go of after the locks, as its last release waits for the identity thread.
  std::shared_ptr<TargetIdentity> identity;
};

// The dictation is over for the control record: no target, no identity, no busy token. The
// token is given back here, once, by dropping it.
void end_control_session(DictationSlot& control, FollowUp& follow) {
  control.session_active = false;
  control.target_captured = false;
  control.target_pid = 0;
  follow.identity = std::exchange(control.target_identity, nullptr);
  control.busy.reset();
}

// The states in which level reports are applied; phases and previews are also accepted in
// Finishing.
bool is_listening_state(DictationState state) {
  return state == DictationState::Loading || state == DictationState::Listening;
}

// The record of a finished dictation, unless it is not to be kept: a complete one without text,
// a change of doNotSaveDictations since the start (even one turned back), or the setting on now.
// Called with the control record and the application state locked.
Result<std::optional<DictationRecord>> save_dictation(const DataStore& store, const DictationSlot& control,
                                                      const DictationResult& result,
                                                      std::optional<std::string> target_app) {
  // Both texts must be blank: a raw "um" that cleanup reduced to nothing is still kept, and so is
  // an incomplete dictation without any text.
  if (!result.incomplete && is_blank(result.raw) && is_blank(result.published)) return std::nullopt;
  // An oversized text fails the save before the store is locked; apply_finished turns the error
  // into the message and delivers the text all the same.
  MURMLET_TRY_VOID(check_text_limit(result.raw, "Raw dictation"));
  MURMLET_TRY_VOID(check_text_limit(result.published, "Published dictation"));
  if (result.pre_model_text) MURMLET_TRY_VOID(check_text_limit(*result.pre_model_text, "Original cleanup text"));

  // Held to the end of the function, so both checks and the write happen under one lock.
  auto held = MURMLET_TRY(lock_data_store(store));
  // Tested for equality, not by the setting's value: with 4 recorded at the start and 6 now,
  // nothing is saved even if the setting reads off again.
  if (current_do_not_save_revision(store) != control.do_not_save_revision_at_start) return std::nullopt;
  const Settings settings = MURMLET_TRY(read_settings_file(store));
  if (settings.do_not_save_dictations) return std::nullopt;

  DictationRecord record{
      .id = new_random_id(),
      .created_at = utc_timestamp_now(),
      .raw = result.raw,
      .published = result.published,
      .target_app = std::move(target_app),
      .pre_model_text = result.pre_model_text,
      .publication_stage = result.publication_stage,
      .guard_reason = result.guard_reason,
      .cleanup_status = result.cleanup_status,
      .recognition_completeness =
          result.incomplete ? RecognitionCompleteness::Incomplete : RecognitionCompleteness::Complete,
      .recognition_warnings = result.recognition_warnings,
  };
  // The record is returned only after the write succeeded, so an id passed on from here names a
  // written record.
  MURMLET_TRY_VOID(write_dictation_record(store, dictation_record_path(store, record.id), record));
  return record;
}

// The order matters: the state and the history record copy the texts first, and only then does the
// delivery job move the published text out of the result. Moving it earlier would leave the others
// with an emptied text.
void apply_finished(Runtime& runtime, DictationSlot& control, AppState& state, DictationFinished& finished,
                    FollowUp& follow) {
  DictationResult& result = finished.result;
  state.recognition_progress.reset();
  state.original_text = result.raw;
  state.output_text = result.published;
  state.pre_model_text = result.pre_model_text;
  state.guard_reason = result.guard_reason;
  state.cleanup_status = result.cleanup_status;
  state.publication_stage = result.publication_stage;
  state.interim_text.clear();
  state.preview_text.clear();
  state.audio_level = 0.0F;
  // Not yet Idle: session_active and the busy token also stay as they are, so begin_dictation
  // refuses a new start while the text is being delivered.
  state.state = DictationState::Finishing;
  state.result_session_id = finished.session;
  state.recognition_completeness =
      result.incomplete ? RecognitionCompleteness::Incomplete : RecognitionCompleteness::Complete;
  state.recognition_warnings = result.recognition_warnings;

  // Until the delivery ends the dictation, nothing else of it is applied.
  control.final_text_copying = true;

  // Incompleteness takes precedence over the ready notice, even when there is text. A complete but
  // blank result sets no notice.
  if (result.incomplete) {
    state.delivery_notice = std::string(kRecognitionIncompleteNotice);
  } else if (!is_blank(result.published)) {
    state.delivery_notice = std::string(kTextReadyNotice);
  }

  std::optional<pid_t> target;
  // The flag, not the number, says whether there is a target. From here on the delivery job
  // carries it, so the control record's copy is cleared.
  if (control.target_captured) target = control.target_pid;
  control.target_captured = false;
  control.target_pid = 0;
  follow.identity = std::exchange(control.target_identity, nullptr);
  std::optional<std::string> target_app;
  if (follow.identity) {
    // While the cell is empty the pointer is null, and the record is saved without a target
    // application.
    if (const std::string* identity = follow.identity->cells->identity.get()) target_app = *identity;
  }

  std::optional<DictationRecord> saved;
  // The setting as it was at the start; save_dictation checks later changes itself.
  if (!control.do_not_save) {
    // A save that fails still delivers the text; the failure becomes the message.
    Result<std::optional<DictationRecord>> outcome =
        save_dictation(runtime.store, control, result, std::move(target_app));
    if (outcome) {
      saved = std::move(*outcome);
    } else {
      follow.message = outcome.error().message;
    }
  }
  // Overwritten even when nothing was saved, so that it cannot go on naming an older dictation. If
  // this lock fails, no history event is sent, but the delivery still goes ahead.
  if (auto latest = lock_or_fail(runtime.dictation.latest_id)) {
    **latest = saved ? std::optional<std::string>(saved->id) : std::nullopt;
    follow.saved_id = **latest;
  }

  // auto_paste is read from the state at this moment, not from the settings the dictation started
  // with.
  follow.delivery = DeliveryJob{
      .text = std::move(result.published),
      .engine_session = finished.session,
      .target = target,
      .auto_paste = state.settings.auto_paste,
      .incomplete = result.incomplete,
      .cleanup_policy_version = std::move(result.cleanup_policy_version),
      .cleanup_policy_hash = std::move(result.cleanup_policy_id),
      .recognition_warnings = result.recognition_warnings.size(),
  };
  follow.publish = true;
}

void apply_failure(DictationSlot& control, AppState& state, const DictationFailure& failure, FollowUp& follow) {
  state.recognition_progress.reset();
  follow.diagnostic = failure.text.starts_with(kMemoryRefusalPrefix) ? "dictation-memory-denied" : "dictation-error";
  follow.diagnostic_model = state.settings.asr_model;
  // Expands a tab that is already visible; a hidden one stays hidden.
  if (state.tab_visible) state.tab_expanded = true;
  // Once session_active is false, events of this session still waiting in the channel are dropped
  // by handle_dictation_event.
  end_control_session(control, follow);
  state.state = DictationState::Error;
  state.error = failure.text;
  state.audio_level = 0.0F;
  state.preview_text.clear();
  state.session_id.reset();
  state.running_session_id.reset();
  // What was heard before the failure is kept for the user to review, never delivered.
  if (!is_blank(state.interim_text)) {
    state.original_text = state.interim_text;
    state.output_text = state.interim_text;
    state.result_session_id = failure.session;
    state.recognition_completeness = RecognitionCompleteness::Incomplete;
    state.recognition_warnings = {failure.text};
    state.delivery_notice = std::string(kRecognitionIncompleteNotice);
  }
  follow.publish = true;
}

// Not treated as an error: no diagnostic, message or delivery follows, and the state returns to
// Idle, from which a press starts again.
void apply_cancelled(DictationSlot& control, AppState& state, FollowUp& follow) {
  end_control_session(control, follow);
  state.state = DictationState::Idle;
  state.audio_level = 0.0F;
  clear_dictation_result(state);
  state.session_id.reset();
  state.running_session_id.reset();
  follow.publish = true;
}

// Applies `event` to the locked records of the dictation it belongs to.
void apply_event(Runtime& runtime, DictationSlot& control, AppState& state, DictationEvent& event, const Clock& clock,
                 FollowUp& follow) {
  std::visit(Overloaded{
                 [&](const DictationPhase& phase) {
                   // A late phase report must not pull the state back out of Cleaning, Error or
                   // Idle.
                   if (!is_listening_state(state.state) && state.state != DictationState::Finishing) return;
                   if (state.state != DictationState::Finishing) {
                     // Every stage other than "loading" counts as listening.
                     state.state = phase.stage == "loading" ? DictationState::Loading : DictationState::Listening;
                   }
                   state.recognition_progress = RecognitionProgress{phase.stage, phase.elapsed_ms};
                   follow.publish = true;
                 },
                 [&](const DictationStarted&) {
                   // A stop may already have set Finishing while this event was still queued; it
                   // must not return to Loading.
                   if (state.state != DictationState::Finishing) state.state = DictationState::Loading;
                   follow.publish = true;
                 },
                 [&](const DictationLevel& level) {
                   // A level that arrives late would otherwise undo the 0 set when cleaning began.
                   if (!is_listening_state(state.state)) return;
                   const Instant at = now(clock);
                   // With the last applied level at 1000 ms, one at 1060 is dropped and one at
                   // 1100 is applied. A dropped level leaves the time unchanged, so a steady
                   // stream still gets through.
                   if (control.last_level_at && at - *control.last_level_at < kAppliedLevelPeriod) return;
                   control.last_level_at = at;
                   state.audio_level = displayable_level(level.level);
                   follow.publish = true;
                 },
                 [&](const DictationInterim& interim) {
                   state.interim_text = interim.text;
                   // Recognised text proves that listening is under way, even without a phase
                   // report. After a stop the text still updates, but the state stays Finishing.
                   if (state.state != DictationState::Finishing) state.state = DictationState::Listening;
                   follow.publish = true;
                 },
                 [&](const DictationPreview& preview) {
                   if (!is_listening_state(state.state) && state.state != DictationState::Finishing) return;
                   state.preview_text = preview.text;
                   follow.publish = true;
                 },
                 [&](const DictationStopRequested&) {
                   // end_dictation sends this event and sets Finishing itself as well; whichever
                   // comes first, the state is the same.
                   state.state = DictationState::Finishing;
                   follow.publish = true;
                 },
                 [&](const DictationCleaning& cleaning) {
                   state.recognition_progress.reset();
                   state.state = DictationState::Cleaning;
                   // The uncleaned text is shown as the result for now; apply_finished replaces it
                   // with the published one.
                   state.original_text = cleaning.text;
                   state.output_text = cleaning.text;
                   state.interim_text = cleaning.text;
                   state.preview_text.clear();
                   state.audio_level = 0.0F;
                   follow.publish = true;
                 },
                 [&](DictationFinished& finished) { apply_finished(runtime, control, state, finished, follow); },
                 [&](const DictationCancelled&) { apply_cancelled(control, state, follow); },
                 [&](const DictationFailure& failure) { apply_failure(control, state, failure, follow); },
             },
             event);
}

void handle_dictation_event(const shell::App& app, const std::shared_ptr<Runtime>& runtime, DictationEvent event,
                            const Clock& clock) {
  const SnapshotSources sources = snapshot_sources(*runtime);
  const shell::EventSink sink = shell::event_sink(app);
  const std::uint64_t session = dictation_event_session(event);
  FollowUp follow;
  std::optional<std::string> interrupted;
  {
    // begin_dictation holds this lock from before the launch until engine_session is set, so the
    // first events of a new session wait here instead of being dropped as unknown.
    Result<LockGuard<DictationSlot>> control = lock_or_fail(runtime->dictation.slot);
    // The second lock is tried only with the first one held. A failure of the first is passed on
    // as the state's error, so one check covers both.
    Result<LockGuard<AppState>> state =
        control ? lock_app_state(runtime->app_state) : Result<LockGuard<AppState>>(std::unexpected(control.error()));
    if (!state) {
      interrupted = state.error().message;
    } else {
      // Events of an older dictation, of one already over, or of one whose text is being
      // delivered change nothing.
      DictationSlot& slot = **control;
      // discard_current_dictation clears session_active, so events of a discarded dictation end
      // here.
      if (slot.session_active && slot.engine_session == session && !slot.final_text_copying) {
        apply_event(*runtime, slot, **state, event, clock, follow);
      }
    }
  }
  if (interrupted) {
    // The event is lost in this case: the failure is shown, and nothing of the event is applied
    // later.
    set_app_message_and_publish(sources, sink, std::move(*interrupted));
    return;
  }
  // May wait for the identity thread, which is why it comes after the block that holds the locks.
  follow.identity.reset();

  if (follow.diagnostic) {
    record_recognition_event(*follow.diagnostic, follow.diagnostic_model, platform::current_process_id(), session, 0,
                             0);
  }
  if (follow.message) set_app_message_and_publish(sources, sink, std::move(*follow.message));
  if (follow.saved_id) {
    (void)shell::emit_event(sink, kDictationHistoryChangedEvent,
                            json::write_compact(json::Record(*follow.saved_id)).value_or("null"));
  }
  // The task gets a strong reference to the runtime, unlike the publisher, which holds one only
  // while it handles an event.
  if (follow.delivery) shell::spawn_task(app, deliver_dictation_text(app, runtime, std::move(*follow.delivery), clock));
  if (follow.publish) publish_app_state(sources, sink);
}

}  // namespace

Result<void> start_dictation_publisher(DictationEngine& engine, Receiver<DictationEvent> events,
                                       std::weak_ptr<Runtime> runtime) {
  DictationPublisherContext context{.events = std::move(events), .runtime = std::move(runtime), .clock = engine.clock};
  // The lambda is mutable so that it can move the context, and with it the receiver, into the
  // loop.
  auto publisher_thread = spawn_named_thread(
      "dictation-events", [context = std::move(context)]() mutable { run_dictation_publisher(std::move(context)); });
  if (!publisher_thread) return fail("Cannot start the dictation event handler: " + publisher_thread.error().message);
  // Reached only when the thread runs; after a failed start the engine's handle is left untouched.
  engine.publisher_thread = std::move(*publisher_thread);
  return ok();
}

void run_dictation_publisher(DictationPublisherContext context) {
  while (std::optional<DictationEvent> event = context.events.recv()) {
    // Held only while the event is handled: the runtime is never kept alive by its publisher.
    std::shared_ptr<Runtime> runtime = context.runtime.lock();
    // Goes on receiving instead of returning, so the channel is still drained and the loop ends
    // only when the channel closes.
    if (!runtime) continue;
    std::optional<shell::App> app = attached_application(*runtime);
    if (!app) continue;
    handle_dictation_event(*app, runtime, std::move(*event), context.clock);
  }
}

}  // namespace murmlet
