#include "app/app_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace murmlet {

namespace {

constexpr std::array<std::string_view, 6> kDictationStateNames = {
    "idle", "loading", "listening", "finishing", "cleaning", "error"};

}  // namespace

bool is_busy_dictation_state(DictationState state) {
  switch (state) {
    case DictationState::Loading:
    case DictationState::Listening:
    case DictationState::Finishing:
    case DictationState::Cleaning:
      return true;
    case DictationState::Idle:
    case DictationState::Error:
      return false;
  }
  return false;
}

float displayable_level(float level) {
  if (!std::isfinite(level)) return 0.0F;
  return std::clamp(level, 0.0F, 1.0F);
}

std::string_view dictation_state_name(DictationState state) {
  return kDictationStateNames[static_cast<std::size_t>(state)];
}

std::optional<DictationState> parse_dictation_state(std::string_view name) {
  for (std::size_t i = 0; i < kDictationStateNames.size(); ++i) {
    if (kDictationStateNames[i] == name) return static_cast<DictationState>(i);
  }
  return std::nullopt;
}

std::string_view model_kind_name(ModelKind kind) {
  return kind == ModelKind::Asr ? "asr" : "cleanup";
}

std::optional<ModelKind> parse_model_kind(std::string_view name) {
  if (name == "asr") return ModelKind::Asr;
  if (name == "cleanup") return ModelKind::Cleanup;
  return std::nullopt;
}

std::string_view permission_state_name(PermissionState state) {
  switch (state) {
    case PermissionState::Ready:
      return "ready";
    case PermissionState::NotDetermined:
      return "notDetermined";
    case PermissionState::Denied:
      return "denied";
    case PermissionState::Unsupported:
      return "unsupported";
  }
  return "unsupported";
}

AppState initial_app_state(Settings settings, std::optional<std::string> message,
                           PermissionState system_audio_status) {
  AppState state;
  state.settings = std::move(settings);
  state.error = std::move(message);
  state.capabilities.system_audio_status = system_audio_status;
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
