#include "audio/system_audio.h"

#include <atomic>
#include <mutex>

#include "platform/system_audio_tap.h"

namespace murmlet {

namespace {

constexpr std::uint8_t kNoOverride = 0xff;

// The consent answer: no consent framework here, so Ready unless a test set another.
std::atomic<std::uint8_t> consent_answer{static_cast<std::uint8_t>(PermissionState::Ready)};
// The tap's presence set by a test, or kNoOverride.
std::atomic<std::uint8_t> tap_override{kNoOverride};

bool resolve_process_tap() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(
      once, [] { available = platform::loopback_tap_backend(platform::pulse_audio_backend()).interface_available(); });
  return available;
}

}  // namespace

bool process_tap_available() {
  std::uint8_t set = tap_override.load();
  if (set != kNoOverride) return set != 0;
  return resolve_process_tap();
}

PermissionState preflight_system_audio_permission() {
  auto answer = static_cast<PermissionState>(consent_answer.load());
  return answer == PermissionState::Unsupported ? PermissionState::NotDetermined : answer;
}

PermissionState system_audio_permission_status() {
  if (!process_tap_available()) return PermissionState::Unsupported;
  return preflight_system_audio_permission();
}

PermissionState request_system_audio_permission() {
  // Without a consent framework there is no prompt to show: the status is the answer.
  return system_audio_permission_status();
}

void set_system_audio_consent(PermissionState answer) { consent_answer.store(static_cast<std::uint8_t>(answer)); }

void set_process_tap_available(std::optional<bool> available) {
  tap_override.store(!available ? kNoOverride : *available ? 1 : 0);
}

}  // namespace murmlet
