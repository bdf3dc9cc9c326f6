/*
 * Builds the first state record, derives small values from a record and empties one dictation's
 * result in it. Nothing here takes the state lock, so a caller working on the shared record must
 * already hold it.
 */
#include "app/app_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace murmlet {

ForegroundWork foreground_work(const AppState& state) {
  return {.meeting_recording = state.meeting_recording, .dictation_under_way = is_busy_dictation_state(state.state)};
}

float displayable_level(float level) {
  // This also turns positive infinity into 0 instead of 1. NaN compares false with both bounds, so
  // the clamp alone would let it through.
  if (!std::isfinite(level)) return 0.0F;
  return std::clamp(level, 0.0F, 1.0F);
}

AppState initial_app_state(Settings settings, std::optional<std::string> message, PermissionState system_audio_status) {
  AppState state;
  state.settings = std::move(settings);
  state.error = std::move(message);
  state.capabilities.system_audio_status = system_audio_status;
  // Derived from the same argument as the status, which keeps the flag and the status in
  // agreement.
  state.capabilities.system_audio = system_audio_status == PermissionState::Ready;
  return state;
}

void clear_dictation_result(AppState& state) {
  // clear() keeps the buffers: the next dictation refills texts of a similar size.
  state.original_text.clear();
  state.output_text.clear();
  state.interim_text.clear();
  state.preview_text.clear();
  state.recognition_progress.reset();
  state.pre_model_text.reset();
  state.publication_stage.reset();
  state.guard_reason.reset();
  state.cleanup_status.reset();
  state.delivery_notice.reset();
  state.error.reset();
  state.result_session_id.reset();
  state.recognition_completeness.reset();
  state.recognition_warnings.clear();
  state.can_copy_last = false;
}

}  // namespace murmlet
