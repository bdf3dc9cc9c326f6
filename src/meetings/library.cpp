#include "meetings/library.h"

#include <algorithm>
#include <array>

#include "base/text_utf8.h"
#include "meetings/meeting_record.h"

namespace murmlet {

namespace fs = std::filesystem;

bool is_busy_meeting_status(std::string_view status) {
  static constexpr std::array<std::string_view, 6> kBusy = {
      meeting_status::kRecording,    meeting_status::kImporting,       meeting_status::kFinalizing,
      meeting_status::kTranscribing, meeting_status::kProcessingNotes, meeting_status::kGeneratingTitle};
  return std::ranges::find(kBusy, status) != kBusy.end();
}

Result<std::vector<std::string>> list_meeting_ids(const DataStore& store, MeetingIdListing listing) {
  std::error_code error;
  fs::directory_iterator it(data_root(store) / "meetings", error);
  if (error) return fail("Cannot list meetings: " + error.message());
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail("Cannot inspect meeting: " + error.message());
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    std::string stem = path.stem().native();
    if (!is_valid_utf8(stem)) {
      if (listing.skip_invalid_names) continue;
      return fail("A meeting filename is invalid.");
    }
    ids.push_back(std::move(stem));
    if (listing.capped && ids.size() > kMeetingLibraryMaxRecords) {
      return fail("The meeting library exceeds the 20,000-record limit.");
    }
  }
  if (error) return fail("Cannot inspect meeting: " + error.message());
  std::ranges::sort(ids);
  return ids;
}

Result<std::vector<MeetingSummary>> list_meetings(const DataStore& store) {
  auto held = MURMLET_TRY(lock_data_store(store));
  std::vector<std::string> ids = MURMLET_TRY(list_meeting_ids(store));
  std::vector<MeetingSummary> rows;
  rows.reserve(ids.size());
  for (const std::string& id : ids) {
    MeetingRecord record = MURMLET_TRY(read_meeting_record(store, id));
    const MeetingDetail& d = record.detail;
    rows.push_back(
        MeetingSummary{d.id, d.title, d.created_at, d.duration_seconds, d.status, d.has_audio, d.has_transcript});
  }
  return rows;
}

}  // namespace murmlet
