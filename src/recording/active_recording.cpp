/*
 * Turns system-audio issues into words and guards the recording's fault text with a poisonable
 * lock, a broken one reading as no fault.
 */
#include "recording/active_recording.h"

namespace murmlet {

std::optional<std::string> system_audio_issue_word(SystemAudioIssue issue) {
  switch (issue) {
    case SystemAudioIssue::PermissionMissing: return "permission";
    case SystemAudioIssue::DeviceLost: return "lost";
    case SystemAudioIssue::Unsupported: return "unsupported";
    case SystemAudioIssue::None: break;
  }
  return std::nullopt;
}

std::optional<std::string> read_capture_fault_text(PoisonableMutex<std::optional<std::string>>& fault) {
  auto slot = lock(fault);
  if (!slot) return std::nullopt;
  return **slot;
}

Result<LockGuard<std::optional<BusyToken>>> lock_meeting_recorder_slot(RecordingTokenSlot& slot) {
  return lock_or_fail(slot);
}

void set_fault_text(PoisonableMutex<std::optional<std::string>>& fault, std::string text) {
  auto slot = lock(fault);
  // The first test covers a broken lock, the second a text already kept; either way the slot stays
  // as it was.
  if (!slot || **slot) return;
  **slot = std::move(text);
}

}  // namespace murmlet
