#pragma once
// The system-audio permission: whether this process may record what the machine plays.
//
// Two facts make the answer. The tap: whether the machine can tap its output at all, which here
// means that the default output has a loopback (monitor) source; without one the answer is
// "unsupported". Consent: this system has no consent framework for audio capture, so the
// preflight answers "ready"; tests set any other answer. The tap is looked up once per process,
// on first use, and kept.
#include <optional>

#include "audio/permission_state.h"

namespace murmlet {

// Ready, or, without a tap on this machine, Unsupported; otherwise the consent answer. Safe from
// any thread; never prompts.
PermissionState system_audio_permission_status();

// The consent answer alone, asked without prompting; never Unsupported.
PermissionState preflight_system_audio_permission();

// Starts the consent prompt when consent is not determined, and returns at once with the status
// read before the request; callers learn the answer by asking for the status again.
PermissionState request_system_audio_permission();

// Whether the machine can tap its output; looked up once per process.
bool process_tap_available();

// For tests: the consent answer (Ready, NotDetermined or Denied) and the presence of the tap, in
// place of what the system reports, until set again; a tap presence of nothing gives the
// system's answer back.
void set_system_audio_consent(PermissionState answer);
void set_process_tap_available(std::optional<bool> available);

}  // namespace murmlet
