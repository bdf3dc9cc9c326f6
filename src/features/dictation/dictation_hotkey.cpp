/*
 * Works in two steps: the handler settles on the calling thread what the event means and which
 * target or dictation it concerns, then a job on the blocking pool carries it out. The session
 * counter ties the two together. A start carries the value read at the press, each stop claim
 * advances it, and begin_dictation leaves a start alone once the values differ, so a quick release
 * overtakes a start that is still queued.
 */
#include "features/dictation/dictation_hotkey.h"

#include <atomic>
#include <memory>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "dictation/focus_return.h"
#include "dictation/global_shortcut.h"
#include "shell/async_runtime.h"

namespace murmlet {

namespace {

// Filled when the event arrives, since the front application and the running dictation may have
// changed by the time the pool runs the job.
struct HotkeyJob {
  HotkeyAction action;
  std::optional<pid_t> target;
  std::uint64_t counter = 0;
  std::optional<SessionClaim> claim;
};

void run_hotkey_job(const shell::App& app, const std::shared_ptr<Runtime>& shared_runtime, const HotkeyJob& job) {
  Runtime& runtime = *shared_runtime;
  // Begins as a success, so a stop that got no claim ends without a message.
  Result<AppState> done = AppState{};
  switch (job.action) {
    case HotkeyAction::StartDictation:
      done = begin_dictation(shared_runtime, app, job.target.has_value(), job.target.value_or(0), job.counter,
                             DictationPurpose::Dictation);
      break;
    case HotkeyAction::StopDictation:
      if (job.claim) done = end_dictation(runtime, app, *job.claim);
      break;
    case HotkeyAction::StopCleanup:
      if (job.claim) done = stop_dictation_cleanup(runtime, *job.claim);
      break;
  }
  if (!done) set_app_message_and_publish(snapshot_sources(runtime), shell::event_sink(app), done.error().message);
}

}  // namespace

std::optional<HotkeyAction> choose_hotkey_action(DictationState state, HotkeyMode mode, platform::HotkeyAction event) {
  const bool pressed = event == platform::HotkeyAction::Pressed;
  // Tested before the mode: in both modes a press during cleanup stops it and a release means
  // nothing.
  if (state == DictationState::Cleaning) return pressed ? std::optional(HotkeyAction::StopCleanup) : std::nullopt;
  const bool at_rest = state == DictationState::Idle || state == DictationState::Error;
  if (mode == HotkeyMode::Hold) {
    // A release stops in every state but cleaning, also when nothing runs: the stop then finds
    // nothing to stop.
    if (!pressed) return HotkeyAction::StopDictation;
    return at_rest ? std::optional(HotkeyAction::StartDictation) : std::nullopt;
  }
  // Outside Hold only presses count: one in Idle starts, one in Listening stops, one in Finishing
  // does nothing.
  if (!pressed) return std::nullopt;
  if (at_rest) return HotkeyAction::StartDictation;
  if (state == DictationState::Loading || state == DictationState::Listening) return HotkeyAction::StopDictation;
  return std::nullopt;
}

Result<SessionClaim> claim_dictation_session_id(Runtime& runtime) {
  auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
  // With the counter at 7, a start queued with 7 is overtaken once this makes it 8. If that start
  // had already passed its check, the claim still says 7 and matches its control record.
  const std::uint64_t before = runtime.dictation.session_counter.fetch_add(1, std::memory_order_acq_rel);
  SessionClaim claim;
  claim.session_id = state->running_session_id.value_or(before);
  claim.engine_session = state->session_id;
  return claim;
}

Result<AppState> stop_dictation_cleanup(Runtime& runtime, const SessionClaim& claim) {
  const SnapshotSources sources = snapshot_sources(runtime);
  AppState snapshot;
  {
    // Held until the flag is raised, so the publisher cannot finish this dictation between the
    // check and the store.
    auto control = MURMLET_TRY(lock_or_fail(runtime.dictation.slot));
    snapshot = MURMLET_TRY(build_app_snapshot(sources));
    if (!control->final_text_copying && snapshot.state == DictationState::Cleaning && control->session_active &&
        claim_matches(claim, *control) && runtime.dictation.engine) {
      auto slot = lock(*runtime.dictation.engine->session);
      if (!slot) return fail(std::string(kDictationStateLockFailedMessage));
      if ((*slot)->has_value() && (**slot)->cleanup_stop)
        (**slot)->cleanup_stop->store(true, std::memory_order_release);
    }
  }
  // Raising the stop flag changes no state: the answer is the snapshot the check read.
  return snapshot;
}

void handle_dictation_hotkey(const shell::App& app, const std::weak_ptr<Runtime>& weak_runtime,
                             platform::HotkeyAction event) {
  std::shared_ptr<Runtime> runtime = weak_runtime.lock();
  if (!runtime) return;
  Result<AppState> snapshot = build_app_snapshot(snapshot_sources(*runtime));
  if (!snapshot) return;
  std::optional<HotkeyAction> action = choose_hotkey_action(snapshot->state, snapshot->settings.hotkey_mode, event);
  if (!action) return;
  HotkeyJob job{*action, std::nullopt, 0, std::nullopt};
  if (*action == HotkeyAction::StartDictation) {
    // Read now, before the start brings up windows of its own.
    job.target = frontmost_other_app_pid();
    job.counter = runtime->dictation.session_counter.load(std::memory_order_acquire);
  } else {
    job.counter = runtime->dictation.session_counter.load(std::memory_order_acquire);
    // Claimed now rather than in the job, which might otherwise name a newer dictation.
    if (auto claim = claim_dictation_session_id(*runtime)) job.claim = *claim;
  }
  (void)shell::spawn_blocking(app, [app, runtime, job] { run_hotkey_job(app, runtime, job); });
}

// The stored handler has only a weak reference, so the listener does not keep the runtime alive.
void install_dictation_hotkey_listener(const shell::App& app, std::weak_ptr<Runtime> runtime) {
  dictation_hotkey_listener_slot().replace(
      [app, runtime](platform::HotkeyAction event) { handle_dictation_hotkey(app, runtime, event); });
}

}  // namespace murmlet
