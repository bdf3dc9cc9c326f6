#pragma once
// The repair, at start-up, of meetings that an earlier run left in a busy status: a recording
// that was cut off keeps the audio it saved, every other interrupted operation says so, so that
// no meeting stays busy for good.
#include <optional>
#include <string>
#include <string_view>

namespace murmlet {

struct MeetingLibraryContext;

inline constexpr std::string_view kRecoveredRecordingWarning = "Recording was interrupted; saved audio was recovered.";
inline constexpr std::string_view kInterruptedOperationError =
    "The previous operation was interrupted. Saved audio and completed text were preserved; retry to continue.";

// Repairs every meeting stored in a busy status: a recording (or finalising) one whose mixed
// track holds audio becomes `ready` with its duration, any other becomes `interrupted`. A record
// that cannot be read or written is skipped so that the others are still repaired; the answer is
// the first such failure's sentence, none when every busy meeting was repaired.
std::optional<std::string> recover_interrupted_meetings(const MeetingLibraryContext& meetings);

}  // namespace murmlet
