#include "features/dictation/dictation_start.h"

#include <algorithm>
#include <utility>

#include "ai/ai_operations.h"
#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "audio/cue_tone.h"
#include "base/text_utf8.h"
#include "base/threads.h"
#include "dictation/dictation.h"
#include "dictation/focus_return.h"
#include "dictation/speech_model_check.h"
#include "dictation/target_app.h"
#include "features/dictation/copy_commands.h"
#include "meetings/meeting_ai.h"
#include "platform/accessibility_trust.h"
#include "platform/displays.h"
#include "platform/process.h"
#include "platform/workspace.h"
#include "setup/setup_gates.h"
#include "shell/windows.h"
#include "windows/cursor_window.h"
#include "windows/main_window.h"
#include "windows/overlay_window.h"

namespace murmlet {

namespace {

SetupGatePurpose gate_purpose(DictationPurpose purpose) {
  return purpose == DictationPurpose::MicrophoneTest ? SetupGatePurpose::TermsOnly : SetupGatePurpose::Dictation;
}

std::string_view boolean_text(bool value) { return value ? "true" : "false"; }

template <class T>
Result<void> clear_slot(PoisonableMutex<std::optional<T>>& slot) {
  auto held = MURMLET_TRY(lock_or_fail(slot));
  held->reset();
  return ok();
}

// Hands the focus back to the target while the dictation windows settle. Nothing waits for it;
// it ends after its three attempts.
void start_focus_return(const shell::App& app, pid_t pid) {
  if (auto thread =
          spawn_named_thread("dictation-refocus", [app, pid] { restore_previous_focus_with_retries(app, pid); })) {
    thread->detach();
  }
}

// The application state of a dictation that is about to launch.
// The application state of a dictation thrown away: at rest, with nothing of it left to show.
void reset_for_discard(AppState& state) {
  state.state = DictationState::Idle;
  state.session_id.reset();
  state.running_session_id.reset();
  state.result_session_id.reset();
  state.recognition_completeness.reset();
  state.can_copy_last = false;
  state.delivery_notice.reset();
  state.pre_model_text.reset();
  state.publication_stage.reset();
  state.guard_reason.reset();
  state.cleanup_status.reset();
  state.recognition_warnings.clear();
  state.original_text.clear();
  state.output_text.clear();
  state.interim_text.clear();
  state.preview_text.clear();
  state.audio_level = 0.0F;
}

void reset_for_start(AppState& state, std::uint64_t session_id) {
  state.state = DictationState::Loading;
  state.running_session_id = session_id;
  state.tab_visible = true;
  state.tab_expanded = true;
  state.tab_temporary = false;
  state.can_copy_last = false;
  state.audio_level = 0.0F;
  state.original_text.clear();
  state.output_text.clear();
  state.interim_text.clear();
  state.preview_text.clear();
  state.pre_model_text.reset();
  state.guard_reason.reset();
  state.cleanup_status.reset();
  state.publication_stage.reset();
  state.recognition_warnings.clear();
  state.delivery_notice.reset();
  state.error.reset();
  state.result_session_id.reset();
  state.recognition_completeness.reset();
}

}  // namespace

void add_vocabulary_to_options(const std::vector<VocabularyEntry>& vocabulary, SessionOptions& options) {
  for (const VocabularyEntry& entry : vocabulary) {
    if (!entry.enabled) continue;
    options.vocabulary.push_back(VocabularyCorrection{.heard = entry.heard, .written = entry.written});
    if (!entry.scope) continue;
    std::string_view scope = trim_unicode_white_space(*entry.scope);
    if (scope.empty()) continue;
    options.scoped_vocabulary.push_back(ScopedVocabularyTerm{
        .written = entry.written, .heard = {entry.heard}, .scope = std::string(scope), .id = entry.id});
  }
}

SessionOptions build_session_options(const Settings& settings, const std::vector<VocabularyEntry>& vocabulary,
                                     const DataStore& store) {
  SessionOptions options{
      .asr_model = settings.asr_model,
      .cleanup_model = settings.cleanup_model,
      .proofreader_model = settings.proofreader_model,
      .notes_model = settings.notes_model,
      .microphone = settings.microphone,
      .auto_stop_seconds = settings.auto_stop_seconds,
      .data_root = data_root(store),
      .store = store,
      .proofreader = settings.proofreader,
      .proofreader_is_training_model =
          std::ranges::find(settings.proofreader_training_models, settings.proofreader_model) !=
          settings.proofreader_training_models.end(),
      .smart_layout = settings.smart_layout,
      .smart_layout_app_hint = settings.smart_layout_app_hint,
      .written_form = settings.written_form,
      .live_preview = settings.live_preview,
      .do_not_save_dictations = settings.do_not_save_dictations,
      .cleanup_mode = settings.cleanup_mode,
  };
  add_vocabulary_to_options(vocabulary, options);
  return options;
}

Result<AppState> begin_dictation(const std::shared_ptr<Runtime>& shared_runtime, const shell::App& app,
                                 bool target_captured, pid_t target_pid, std::uint64_t session_id,
                                 DictationPurpose purpose) {
  Runtime& runtime = *shared_runtime;
  const SnapshotSources sources = snapshot_sources(runtime);
  const shell::EventSink sink = shell::event_sink(app);
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::Dictation));
  // Held from here to the end of the start, and released before the state is published.
  std::optional<LockGuard<DictationSlot>> held;
  held.emplace(MURMLET_TRY(lock_or_fail(runtime.dictation.slot)));
  DictationSlot& control = **held;

  // A stop or cancel claimed a newer id since this start was asked for.
  if (session_id != runtime.dictation.session_counter.load(std::memory_order_acquire))
    return build_app_snapshot(sources);

  bool checking_microphone = false;
  {
    auto check = MURMLET_TRY(lock_or_fail(runtime.onboarding.microphone_check));
    checking_microphone = *check != nullptr;
  }
  if (control.session_active || control.final_text_copying || checking_microphone) {
    return fail(std::string(kDictationAlreadyRunningMessage));
  }
  {
    auto recording = MURMLET_TRY(lock_or_fail(runtime.meeting_recording));
    if (*recording) return fail(std::string(kStopMeetingBeforeDictationMessage));
  }

  AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
  const Settings settings = clone_settings(snapshot.settings);
  Result<void> gate = require_setup_complete(settings, gate_purpose(purpose));
  // The microphone test belongs to setup, which may run before any speech model is installed.
  if (gate && purpose != DictationPurpose::MicrophoneTest) {
    gate = require_installed_speech_model(data_root(runtime.store) / "models", settings.asr_model);
  }
  if (!gate) {
    set_app_message_and_publish(sources, sink, gate.error().message);
    // The screen tab shows the refusal. A published state cannot ask for this by itself: after a
    // start the engine refused, the state says the tab is visible while no window shows it.
    (void)refresh_overlay_visibility(shared_runtime, app, TabMenuRequest{.show = true, .keep_focus = true});
    return std::unexpected(gate.error());
  }

  std::vector<VocabularyEntry> vocabulary = MURMLET_TRY(get_vocabulary(runtime.store));

  // The local models are needed for the dictation now.
  cancel_running_ai_operation(sign_in_cancel_slot());
  cancel_running_ai_operation(vocabulary_review_cancel_slot());
  if (runtime.title_worker) interrupt_automatic_titles(*runtime.title_worker);

  SessionOptions options = build_session_options(settings, vocabulary, runtime.store);

  std::shared_ptr<TargetIdentity> identity;
  if (target_captured) {
    identity = std::make_shared<TargetIdentity>();
    options.target = identity->cells;
    if (auto thread = spawn_target_app_identity(identity->cells, target_pid)) {
      identity->thread = std::move(*thread);
    } else {
      // Without the thread both cells stay empty: the kind counts as unknown and the record gets
      // no target application.
      identity.reset();
    }
  }

  control.target_captured = target_captured;
  control.target_pid = target_captured ? target_pid : 0;
  control.target_identity = identity;
  control.session_id = session_id;
  control.store_revision_at_start = runtime.store.revision ? runtime.store.revision->load() : 0;
  control.do_not_save_revision_at_start =
      runtime.store.do_not_save_revision ? runtime.store.do_not_save_revision->load() : 0;
  control.do_not_save = settings.do_not_save_dictations;

  MURMLET_TRY_VOID(clear_slot(runtime.dictation.latest_id));
  MURMLET_TRY_VOID(clear_slot(runtime.dictation.last_text));
  MURMLET_TRY_VOID(clear_slot(runtime.dictation.last_delivery_trace));
  set_last_delivery_trace(
      runtime, "capture " + describe_paste_target(target_captured ? std::optional<pid_t>(target_pid) : std::nullopt));

  {
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    reset_for_start(*state, session_id);
  }

  std::shared_ptr<DictationEngine> engine = runtime.dictation.engine;
  Result<std::uint64_t> launched = engine ? launch_dictation_session(*engine, std::move(options))
                                          : fail(std::string(kDictationWorkerUnavailableMessage));
  if (!launched) {
    control.target_captured = false;
    control.target_pid = 0;
    control.target_identity.reset();
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    state->state = DictationState::Error;
    state->running_session_id.reset();
    state->error = launched.error().message;
    return std::unexpected(launched.error());
  }

  const std::uint64_t session = *launched;
  control.busy.emplace(std::move(busy));
  control.session_active = true;
  control.engine_session = session;
  {
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    state->session_id = session;
  }

  if (settings.audio_cues) {
    std::optional<CueCaptureLink> link;
    if (auto slot = lock(*engine->session); slot && (*slot)->has_value() && (**slot)->session == session) {
      const ActiveSession& active = ***slot;
      if (active.capture.start)
        link = CueCaptureLink{active.capture.shared, active.capture.stop_flag, *active.capture.start};
    }
    // The cue is linked so that its frames can be silenced in the capture; without the session
    // it has no capture to fall into, and no cue plays.
    if (link) play_audio_cue(engine->audio.backend, "start", std::move(link));
  }

  held.reset();
  // The tab menu and the cursor window follow the published start; the first attempt to give the
  // target its focus back comes 150 ms later, once they have appeared.
  Result<AppState> published = publish_and_answer_snapshot(sources, sink);
  if (target_captured) start_focus_return(app, target_pid);
  return published;
}

Result<AppState> end_dictation(Runtime& runtime, const shell::App& app, const SessionClaim& claim) {
  const SnapshotSources sources = snapshot_sources(runtime);
  std::optional<LockGuard<DictationSlot>> held;
  held.emplace(MURMLET_TRY(lock_or_fail(runtime.dictation.slot)));
  DictationSlot& control = **held;
  AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));

  if (control.final_text_copying || snapshot.state == DictationState::Cleaning || !control.session_active ||
      !claim_matches(claim, control)) {
    return snapshot;
  }

  std::shared_ptr<DictationEngine> engine = runtime.dictation.engine;
  if (!engine) return fail(std::string(kNoDictationActiveMessage));
  {
    auto slot = lock(*engine->session);
    if (!slot) return fail(std::string(kDictationStateLockFailedMessage));
    if (!(*slot)->has_value()) return fail(std::string(kNoDictationActiveMessage));
    const ActiveSession& active = ***slot;
    mark_capture_stopped(active.capture, engine->audio.clock);
    if (active.stop_requested && !active.stop_requested->exchange(true, std::memory_order_acq_rel)) {
      mark_stop_requested(active.stop);
      send_dictation_event(engine->events, DictationStopRequested{active.session});
    }
  }
  {
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    state->state = DictationState::Finishing;
  }
  held.reset();

  if (snapshot.settings.audio_cues) play_audio_cue(engine->audio.backend, "stop", std::nullopt);
  return publish_and_answer_snapshot(sources, shell::event_sink(app));
}

bool claim_matches(const SessionClaim& claim, const DictationSlot& control) {
  return claim.engine_session ? *claim.engine_session == control.engine_session
                              : claim.session_id == control.session_id;
}

Result<AppState> discard_current_dictation(Runtime& runtime, const shell::App& app, const SessionClaim& claim) {
  const SnapshotSources sources = snapshot_sources(runtime);
  // Let go of only after both locks are released: the busy token takes the resource-state lock,
  // which comes before the application state, and the identity thread is joined.
  std::optional<BusyToken> busy;
  std::shared_ptr<TargetIdentity> identity;
  {
    auto control = MURMLET_TRY(lock_or_fail(runtime.dictation.slot));
    bool named = false;
    {
      auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
      named = control->session_active && claim_matches(claim, *control);
      // A finished text on its way to the clipboard cannot be taken back, whether or not the
      // claim names its dictation.
      if (control->final_text_copying && (named || !control->session_active)) {
        return fail(std::string(kFinalTextBeingCopiedMessage));
      }
      if (named) {
        control->session_active = false;
        control->target_captured = false;
        control->target_pid = 0;
        identity = std::move(control->target_identity);
        busy = std::exchange(control->busy, std::nullopt);
        reset_for_discard(*state);
      }
    }
    // Nothing to discard: the snapshot as it stands, while the control record still holds off
    // every start.
    if (!named) return build_app_snapshot(sources);
    // Under the control record, so that no start can launch a session before this one is gone.
    if (runtime.dictation.engine) shutdown_dictation_session(*runtime.dictation.engine);
  }
  busy.reset();
  identity.reset();
  hide_cursor_window(app);
  return publish_and_answer_snapshot(sources, shell::event_sink(app));
}

bool main_window_focused(const shell::App& app) {
  std::optional<shell::Window> window = shell::find_window(app, kMainWindowLabel);
  if (!window) return false;
  Result<shell::WindowState> state = shell::window_state(*window);
  return state && state->focused;
}

std::optional<pid_t> choose_screen_tab_target(bool main_window_focused, pid_t last_activated_pid) {
  std::optional<pid_t> frontmost = frontmost_other_app_pid();
  if (main_window_focused || frontmost) return frontmost;
  if (last_activated_pid >= 1 && last_activated_pid != platform::current_process_id() &&
      platform::is_app_running(last_activated_pid)) {
    return last_activated_pid;
  }
  return std::nullopt;
}

Result<AppState> toggle_dictation_from_screen_tab(const std::shared_ptr<Runtime>& runtime, const shell::App& app,
                                                  DictationState seen, const std::optional<SessionClaim>& claim,
                                                  std::optional<pid_t> target, std::uint64_t session_id) {
  switch (seen) {
    case DictationState::Loading:
    case DictationState::Listening:
      if (claim) return end_dictation(*runtime, app, *claim);
      break;
    case DictationState::Idle:
    case DictationState::Error:
      return begin_dictation(runtime, app, target.has_value(), target.value_or(0), session_id,
                             DictationPurpose::Dictation);
    case DictationState::Finishing:
    case DictationState::Cleaning: break;
  }
  return build_app_snapshot(snapshot_sources(*runtime));
}

std::string describe_paste_target(std::optional<pid_t> target_pid) {
  const std::optional<pid_t> frontmost = platform::frontmost_app_pid();
  std::string_view kind = !frontmost                                     ? "no_foreground"
                          : *frontmost == platform::current_process_id() ? "own_app"
                                                                         : "external_target";
  std::string target = target_pid
                           ? "target_pid=" + std::to_string(*target_pid) +
                                 " target_running=" + std::string(boolean_text(platform::is_app_running(*target_pid)))
                           : std::string("target=none");
  std::string text(kind);
  text += " observed_pid=" + std::to_string(frontmost.value_or(0));
  text += " capture_status=" + target;
  text += " accessibility=" + std::string(boolean_text(accessibility_trusted()));
  text += " modifiers_held=" + std::string(boolean_text(platform::modifier_keys_held()));
  return text;
}

}  // namespace murmlet
