#pragma once
// The running meeting recording as the rest of the core sees it: the record the Runtime keeps in
// its recorder slot while a meeting records, the live values the capture shares with it, and the
// recorder thread whose answer the stop waits for.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "meetings/recording_issue.h"
#include "resources/resource_state.h"

namespace murmlet {

// What is wrong with the system-audio source, if anything.
enum class SystemAudioIssue : std::uint8_t { None, PermissionMissing, DeviceLost, Unsupported };

// "permission", "lost" or "unsupported"; none for None.
std::optional<std::string> system_audio_issue_word(SystemAudioIssue issue);

// A notice about one source, shown until it expires (never, without an expiry).
struct RecordingNotice {
  std::string text;
  std::optional<Instant> expires_at;
};

// The recorder's shared status: a notice per source (microphone, then system audio), what is
// wrong with the system audio, and, written once when the recording ends, its issues and their
// messages as warnings, in start order.
struct RecordingIssueState {
  std::array<std::optional<RecordingNotice>, 2> notices;
  SystemAudioIssue system_audio = SystemAudioIssue::None;
  std::vector<RecordingIssue> final_issues;
  std::vector<std::string> final_warnings;
};

// The per-source levels of a recording of both sources.
struct SourceLevels {
  std::atomic<float> microphone{0.0F};
  std::atomic<float> system{0.0F};
};

struct RecorderRun;  // the recorder thread and its answer (recording/recorder_start.h)

struct ActiveRecording {
  std::string meeting_id;
  // Raised to end the recording; the recorder thread checks it on every pass.
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecorderRun> run;  // none for a handle without a recorder thread
  // A capture source that failed leaves its reason here; the recording is then stopped.
  std::shared_ptr<PoisonableMutex<std::optional<std::string>>> capture_fault =
      std::make_shared<PoisonableMutex<std::optional<std::string>>>();
  std::shared_ptr<std::atomic<float>> live_level = std::make_shared<std::atomic<float>>(0.0F);
  std::shared_ptr<SourceLevels> source_levels;  // none for a recording of one source
  std::shared_ptr<PoisonableMutex<RecordingIssueState>> issues =
      std::make_shared<PoisonableMutex<RecordingIssueState>>();
};

using RecorderSlot = PoisonableMutex<std::shared_ptr<ActiveRecording>>;

// The busy token of the running recording, from its start until its finishing lets it go.
using RecordingTokenSlot = PoisonableMutex<std::optional<BusyToken>>;

// Locks the recording token slot; a broken lock answers "An operation was interrupted. Restart
// Murmlet before continuing.".
Result<LockGuard<std::optional<BusyToken>>> lock_meeting_recorder_slot(RecordingTokenSlot& slot);

// A copy of the fault text a capture source left; none when there is none or the slot is broken.
std::optional<std::string> read_capture_fault_text(PoisonableMutex<std::optional<std::string>>& fault);

// Keeps `text` unless the slot already holds one: the first fatal error of a recording is the
// one it ends with, and later ones are only its consequences.
void set_fault_text(PoisonableMutex<std::optional<std::string>>& fault, std::string text);

inline constexpr std::string_view kNoMeetingRecordingMessage = "No meeting is recording.";
inline constexpr std::string_view kMeetingNoLongerRecordingMessage = "This meeting is no longer recording.";

}  // namespace murmlet
