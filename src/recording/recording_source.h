#pragma once
// Which source a meeting records from: the word the person confirmed against the saved settings,
// then what this machine can actually record of it.

#include <string>
#include <string_view>

#include "audio/permission_state.h"
#include "base/result.h"
#include "store/settings.h"

namespace murmlet {

inline constexpr std::string_view kSystemAudioNotRecordedText = "System audio isn't recorded on this computer";
inline constexpr std::string_view kSystemAudioSourceUnsupportedText =
    "Recording system audio is not supported on this computer. Choose Microphone only in Meetings.";

// The settings' meeting source when it is exactly the requested word (and the settings are
// valid); a changed source asks the person to look at the choice again.
Result<std::string> confirm_meeting_source_unchanged(const Settings& settings, std::string_view requested);

// The source recorded: "both" becomes the microphone alone where system audio cannot be recorded
// at all (permission Unsupported), and "system" is refused there.
Result<std::string> resolve_recording_source(std::string_view source, PermissionState permission);

}  // namespace murmlet
