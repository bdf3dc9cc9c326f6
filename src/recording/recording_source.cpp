#include "recording/recording_source.h"

namespace murmlet {

Result<std::string> confirm_meeting_source_unchanged(const Settings& settings, std::string_view requested) {
  MURMLET_TRY_VOID(validate_settings(settings));
  // Byte for byte: a word that differs only in case was not what the person saw.
  if (requested != settings.meeting_source) {
    return fail("Meeting audio source changed. Review Record from before starting.");
  }
  return settings.meeting_source;
}

Result<std::string> resolve_recording_source(std::string_view source, PermissionState permission) {
  const bool unsupported = permission == PermissionState::Unsupported;
  if (source == "both") return std::string(unsupported ? "microphone" : "both");
  if (source == "system") {
    if (unsupported) return fail(std::string(kSystemAudioSourceUnsupportedText));
    return std::string("system");
  }
  if (source == "microphone") return std::string("microphone");
  return fail("Choose a meeting audio source.");
}

}  // namespace murmlet
