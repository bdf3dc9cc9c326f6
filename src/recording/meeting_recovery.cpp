#include "recording/meeting_recovery.h"

#include <vector>

#include "meetings/library.h"
#include "meetings/meeting_record.h"
#include "store/store.h"

namespace murmlet {

namespace {

// Repairs one busy meeting under the store lock.
Result<void> recover_meeting(const MeetingLibraryContext& meetings, const std::string& id) {
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  MeetingDetail& detail = record.detail;
  if (!is_busy_meeting_status(detail.status)) return ok();
  std::optional<double> recovered_seconds;
  if (detail.status == meeting_status::kRecording || detail.status == meeting_status::kFinalizing) {
    MeetingAudioPaths paths = MURMLET_TRY(meeting_audio_paths(meetings.store, id));
    if (auto seconds = inspect_meeting_wav(paths.mixed); seconds && *seconds > 0) recovered_seconds = *seconds;
  }
  if (recovered_seconds) {
    detail.status = std::string(meeting_status::kReady);
    detail.duration_seconds = *recovered_seconds;
    detail.has_audio = true;
    detail.error.reset();
    detail.recording_warnings.emplace_back(kRecoveredRecordingWarning);
  } else {
    detail.status = std::string(meeting_status::kInterrupted);
    detail.error = std::string(kInterruptedOperationError);
  }
  return write_meeting_record(meetings, record);
}

}  // namespace

std::optional<std::string> recover_interrupted_meetings(const MeetingLibraryContext& meetings) {
  std::vector<std::string> ids;
  {
    auto held = lock_data_store(meetings.store);
    if (!held) return std::nullopt;
    auto listed = list_meeting_ids(meetings.store);
    // A library that cannot be listed is left as it is; the meetings page reports it.
    if (!listed) return std::nullopt;
    ids = std::move(*listed);
  }
  std::optional<std::string> first_failure;
  for (const std::string& id : ids) {
    // One record that cannot be repaired must not leave the others busy for good.
    if (auto recovered = recover_meeting(meetings, id); !recovered && !first_failure) {
      first_failure = recovered.error().message;
    }
  }
  return first_failure;
}

}  // namespace murmlet
