/*
 * Hands out one process-wide lock for model changes, by waiting or by trying, and separately
 * checks whether recording or local inference forbids a change. That check takes the resource lock
 * only briefly and does not touch the selection lock.
 */
#include "resources/model_selection.h"

#include "resources/resource_state.h"

namespace murmlet {

namespace {

PoisonableMutex<>& selection_state() {
  static PoisonableMutex<> mutex;
  return mutex;
}

}  // namespace

Result<SelectionGuard> lock_selection_state() {
  auto guard = lock(selection_state());
  if (!guard) return fail(std::string(kSelectionStateLockFailedMessage));
  return std::move(*guard);
}

Result<SelectionGuard> try_lock_selection_state() {
  auto guard = try_lock(selection_state());
  if (!guard) return fail(std::string(kModelBeingInstalledMessage));
  return std::move(*guard);
}

bool is_local_inference_busy() {
  auto state = lock_resource_state();
  // A record that cannot be read counts as busy, so the change is refused.
  if (!state) return true;
  return (*state)->active_speech_job.has_value() || (*state)->active_text_job.has_value();
}

Result<void> refuse_model_change_while_busy(ForegroundWork work) {
  if (work.meeting_recording || work.dictation_under_way) {
    return fail(std::string(kFinishRecordingBeforeModelChangeMessage));
  }
  if (is_local_inference_busy()) return fail(std::string(kLocalInferenceBusyMessage));
  return ok();
}

}  // namespace murmlet
