#pragma once
// The meeting library: the records of the data folder's "meetings" folder as a list.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace murmlet {

// One row of the library list: the record's detail from `id` to `hasTranscript`.
struct MeetingSummary {
  std::string id;
  std::string title;
  std::string created_at;
  double duration_seconds = 0;
  std::string status;
  bool has_audio = false;
  bool has_transcript = false;
  bool operator==(const MeetingSummary&) const = default;
};

inline constexpr std::size_t kMeetingLibraryMaxRecords = 20'000;

// recording, importing, finalizing, transcribing, processingNotes, generatingTitle.
bool is_busy_meeting_status(std::string_view status);

// How a listing treats what a library list would refuse.
struct MeetingIdListing {
  bool skip_invalid_names = false;  // else a name that is not UTF-8 fails the listing
  bool capped = true;               // more than kMeetingLibraryMaxRecords fails the listing
};

// The ids of the record files (`<id>.json`) in the "meetings" folder, in name order. The caller
// holds the store lock.
Result<std::vector<std::string>> list_meeting_ids(const DataStore& store, MeetingIdListing listing = {});

// Every record's summary, in name order, under the store lock. One unreadable record fails the
// whole listing: the library never shows a partial list.
Result<std::vector<MeetingSummary>> list_meetings(const DataStore& store);

}  // namespace murmlet
