/*
 * Delivers the finished text of a dictation: copies it to the clipboard and, if asked and allowed,
 * pastes it into the target application with a synthetic keystroke. deliver_dictation_text holds
 * the clipboard lock from the copy to the end of the paste attempt, while a polling loop waits for
 * the target to come to the front and rechecks the clipboard on each pass. The outcome becomes a
 * code in the delivery trace. Every path ends in close_delivered_session, which returns the
 * dictation to idle and publishes the state, so text, notice and trace have to be stored before
 * it.
 */
#include "features/dictation/paste_delivery.h"

#include <atomic>
#include <fmt/format.h>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "audio/cue_tone.h"
#include "base/text_utf8.h"
#include "dictation/focus_return.h"
#include "features/dictation/copy_commands.h"
#include "features/dictation/dictation_start.h"
#include "platform/accessibility_trust.h"
#include "platform/clipboard.h"
#include "platform/displays.h"
#include "platform/paste_keys.h"
#include "platform/process.h"
#include "platform/workspace.h"
#include "shell/async_runtime.h"
#include "shell/clipboard_writer.h"

namespace murmlet {

namespace {

// The key of V found last; 0 until a lookup found one.
std::atomic<std::uint16_t> last_v_key_code{0};

constexpr DeliveryOutcome outcome(std::string_view code) { return DeliveryOutcome{code, code == "paste_sent"}; }

std::string with_policy(const std::string& trace, const DeliveryJob& job) {
  return fmt::format(
      "{} | cleanupPolicyVersion={} cleanupPolicyHash={} recognitionCompleteness={} recognitionWarnings={}", trace,
      job.cleanup_policy_version, job.cleanup_policy_hash, job.incomplete ? "incomplete" : "complete",
      job.recognition_warnings);
}

bool target_in_front(pid_t target) { return focus_state(target) == FocusState::TargetInFront; }

// The seven checks right before the keys, in order; the first that fails gives the outcome.
DeliveryOutcome final_attempt(const shell::App& app, pid_t target, std::uint32_t change_count,
                              const std::string& text) {
  if (FocusState state = focus_state(target); state != FocusState::TargetInFront) return focus_outcome(state);
  // The count notices that something wrote to the clipboard since the copy, even the same text;
  // the comparison after it makes sure that what would be pasted is this dictation.
  if (!pasteboard_change_count(change_count)) return outcome("clipboard_changed");
  std::optional<std::string> on_clipboard = platform::read_general_pasteboard();
  if (!on_clipboard || *on_clipboard != text) return outcome("clipboard_payload_changed");
  if (platform::modifier_keys_held()) return outcome("modifiers_held");
  if (!accessibility_trusted()) return outcome("permission_missing");
  // Focus is looked at once more because the clipboard read and the checks since the first look
  // took time, and the keys go to whatever is in front.
  if (!target_in_front(target)) return focus_outcome(focus_state(target));
  return outcome(post_paste_keystroke(app) ? "paste_sent" : "input_rejected");
}

// What the wait reports for the trace. Both flags stay false when the paste is never tried or the
// focus never had to be handed back.
struct FocusPhase {
  DeliveryOutcome result;
  bool restore_attempted = false;
  bool restore_accepted = false;
};

// Waits at most a second for the target to be in front, stable and with no modifier held, and
// then runs the final attempt.
asio::awaitable<FocusPhase> await_focus_and_paste(const shell::App& app, const Clock& clock, pid_t target,
                                                  std::uint32_t change_count, const std::string& text) {
  FocusPhase phase;
  const Instant deadline = now(clock) + kFocusDeadline;
  std::optional<Instant> stable_since;
  for (;;) {
    FocusState state = focus_state(target);
    // Focus is handed back at most once. If this application is still in front on later passes,
    // the loop just keeps polling until the deadline.
    if (state == FocusState::SelfInFront && !phase.restore_attempted) {
      phase.restore_attempted = true;
      phase.restore_accepted = restore_previous_focus(app, target);
    } else if (state == FocusState::OtherInFront || state == FocusState::TargetGone) {
      phase.result = focus_outcome(state);
      co_return phase;
    }
    if (!pasteboard_change_count(change_count)) {
      phase.result = outcome("clipboard_changed");
      co_return phase;
    }
    bool ready = false;
    if (state == FocusState::TargetInFront) {
      // Marks the first poll of an unbroken run with the target in front; any other state seen by
      // a poll resets it. Without a restore the target is ready on that same pass.
      if (!stable_since) stable_since = now(clock);
      // After handing the focus back, the desktop may still be moving it: the target has to stay
      // in front for a while before it gets keys.
      ready = !phase.restore_attempted || now(clock) - *stable_since >= kFocusStability;
    } else {
      stable_since.reset();
    }
    if (ready && !platform::modifier_keys_held()) {
      DeliveryOutcome attempted = final_attempt(app, target, change_count, text);
      // Held modifiers are the one outcome worth another try, since the user may let go of the
      // keys; any other result of the attempt is final.
      if (attempted.code != "modifiers_held" || now(clock) >= deadline) {
        phase.result = attempted;
        co_return phase;
      }
    }
    if (now(clock) >= deadline) {
      phase.result = focus_outcome(focus_state(target));
      co_return phase;
    }
    // The reference parameters are used again after this suspension, so they must outlive the
    // wait. The caller keeps them in its own coroutine frame while it awaits this one.
    co_await shell::sleep_for(app, clock, kFocusPollInterval);
  }
}

// Ends the dictation `engine_session` once its delivery is over: the state goes back to idle and
// the busy token is given back, by dropping it, exactly once.
void close_delivered_session(const shell::App& app, Runtime& runtime, std::uint64_t engine_session) {
  const shell::EventSink sink = shell::event_sink(app);
  {
    auto control = lock_or_fail(runtime.dictation.slot);
    if (control) {
      DictationSlot& slot = **control;
      // All three conditions must hold, so a late close cannot end a newer dictation or one
      // already closed.
      if (slot.session_active && slot.engine_session == engine_session && slot.final_text_copying) {
        bool audio_cues = false;
        bool changed = false;
        // The slot is changed only with the application state locked as well, so the two go idle
        // together. The state lock is released before the cue plays; the slot's lock is still held
        // then.
        if (auto state = lock_app_state(runtime.app_state)) {
          slot.session_active = false;
          slot.final_text_copying = false;
          (*state)->state = DictationState::Idle;
          (*state)->running_session_id.reset();
          (*state)->session_id.reset();
          slot.busy.reset();
          audio_cues = (*state)->settings.audio_cues;
          changed = true;
        }
        // The cursor window follows the published end of the dictation.
        if (changed && audio_cues && runtime.dictation.engine) {
          play_audio_cue(runtime.dictation.engine->audio.backend, "complete", std::nullopt);
        }
      }
    }
  }
  // Published after the slot's lock is released, and also when nothing was closed, so changes made
  // earlier in the delivery still go out.
  publish_app_state(snapshot_sources(runtime), sink);
}

}  // namespace

// The order of the checks matters: a target that has quit is gone whatever is in front, and this
// process is tested before the target, so a pid equal to its own never counts as a target in
// front.
FocusState focus_state(pid_t pid) {
  if (!platform::is_app_running(pid)) return FocusState::TargetGone;
  std::optional<pid_t> front = platform::frontmost_app_pid();
  if (!front) return FocusState::NoneInFront;
  if (*front == platform::current_process_id()) return FocusState::SelfInFront;
  if (*front == pid) return FocusState::TargetInFront;
  return FocusState::OtherInFront;
}

DeliveryOutcome focus_outcome(FocusState state) {
  switch (state) {
    // Asked for a target in front when the wait runs out without a paste, which is reported as
    // held modifiers.
    case FocusState::TargetInFront: return outcome("modifiers_held");
    case FocusState::SelfInFront: return outcome("restore_not_completed");
    case FocusState::NoneInFront: return outcome("focus_not_ready");
    case FocusState::OtherInFront: return outcome("external_focus_changed");
    case FocusState::TargetGone: return outcome("target_invalid");
  }
  return outcome("target_invalid");
}

// A count that cannot be read is treated as changed, so no paste goes ahead on an unknown
// clipboard.
bool pasteboard_change_count(std::uint32_t expected) {
  std::optional<std::uint32_t> count = platform::pasteboard_change_count_now();
  return count && *count == expected;
}

bool post_paste_keystroke(const shell::App& app) {
  std::optional<std::uint16_t> found;
  // On the main thread the lookup runs directly, since waiting there for the main thread would
  // block the very thread that has to answer. Elsewhere no answer within kVKeyLookupWait leaves
  // found empty.
  if (shell::is_main_thread(app)) {
    found = platform::find_v_key_code();
  } else if (auto answer = shell::run_on_main_and_wait(
                 app, [] { return platform::find_v_key_code(); }, kVKeyLookupWait)) {
    found = *answer;
  }
  std::uint16_t code = 0;
  if (found) {
    last_v_key_code.store(*found);
    code = *found;
  } else {
    // A failed lookup reuses the key found by an earlier paste; the platform's fallback is asked
    // only if no lookup has stored one yet.
    code = last_v_key_code.load();
    if (code == 0) code = platform::fallback_v_key_code().value_or(0);
  }
  return platform::post_paste_chord(code);
}

// The arguments are taken by value so that they live in the coroutine frame across every
// suspension.
asio::awaitable<void> deliver_dictation_text(shell::App app, std::shared_ptr<Runtime> runtime, DeliveryJob job,
                                             Clock clock) {
  const shell::EventSink sink = shell::event_sink(app);
  std::optional<std::string> early_trace;
  // Incomplete text is blocked even when it is also blank. Neither case touches the clipboard or
  // the copy-last text.
  if (job.incomplete) {
    early_trace = "delivery_blocked_incomplete";
  } else if (trim_unicode_white_space(job.text).empty()) {
    early_trace = "delivery_skipped_empty";
  }
  if (early_trace) {
    set_last_delivery_trace(*runtime, with_policy(*early_trace, job));
    close_delivered_session(app, *runtime, job.engine_session);
    co_return;
  }

  // Taken before the wait for the clipboard lock, so elapsed_ms includes the time spent queueing
  // for it.
  const Instant start = now(clock);
  shell::AsyncMutex::Guard clipboard_held = co_await clipboard_lock().lock();
  const std::string initial = describe_paste_target(job.target);

  Result<ClipboardCopy> copied = co_await copy_text_to_clipboard(app, job.text);
  if (!copied) {
    clipboard_held.release();
    set_last_delivery_trace(*runtime, with_policy("delivery_error: " + copied.error().message, job));
    set_app_message_and_publish(snapshot_sources(*runtime), sink, copied.error().message);
    close_delivered_session(app, *runtime, job.engine_session);
    co_return;
  }

  FocusPhase phase;
  // The first reason that applies names the outcome: with automatic paste off the code is
  // "disabled", even if the permission or the target is missing too. The text is on the clipboard
  // in all of these cases.
  if (!job.auto_paste) {
    phase.result = outcome("disabled");
  } else if (!accessibility_trusted()) {
    phase.result = outcome("permission_missing");
  } else if (!job.target) {
    phase.result = outcome("target_missing");
  } else {
    phase = co_await await_focus_and_paste(app, clock, *job.target, copied->change_count, job.text);
  }

  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now(clock) - start).count();
  const std::string final_description = describe_paste_target(job.target);
  const std::string trace = fmt::format(
      "code={} elapsed_ms={} clipboard_attempts={} restore_attempted={} restore_accepted={} initial=[{}] "
      "final=[{}]",
      phase.result.code, elapsed_ms, copied->attempts, phase.restore_attempted, phase.restore_accepted, initial,
      final_description);
  clipboard_held.release();

  // Kept whether or not the paste went through, so the text can be copied again later.
  if (auto last = lock_or_fail(runtime->dictation.last_text)) **last = job.text;
  if (auto state = lock_app_state(runtime->app_state)) {
    (*state)->can_copy_last = true;
    // The notice is for a paste that was wanted and not sent; with automatic paste off, the copy
    // alone is the expected result.
    if (job.auto_paste && !phase.result.sent) (*state)->delivery_notice = std::string(kDeliveryNotice);
  }
  // Stored before the session is closed. While final_text_copying is set a delete is refused;
  // closing first would let a delete clear the trace and this line bring it back.
  set_last_delivery_trace(*runtime, with_policy(trace, job));
  close_delivered_session(app, *runtime, job.engine_session);
}

}  // namespace murmlet
