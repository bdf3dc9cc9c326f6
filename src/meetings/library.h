#pragma once
// The meeting library: the records of the data folder's "meetings" folder as a list, and the
// commands that show, edit and delete stored meetings and their speaker labels. Each takes the
// data-store lock around its load, change and save; none publishes the application state, which
// the command rows do once the locks are released.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "meetings/meeting_record.h"
#include "meetings/operations.h"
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
inline constexpr std::string_view kUnlistedMeetingPrefix = "A saved meeting could not be listed: ";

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

struct MeetingListing {
  // Newest `createdAt` first; equal times by ascending id.
  std::vector<MeetingSummary> rows;
  // One application message per record file that was left out and not yet reported in this
  // run: kUnlistedMeetingPrefix + the reader's text. Each also went to the standard error.
  std::vector<std::string> unlisted_messages;
};

// Every readable record's summary, under the store lock for the whole scan. A record file that
// cannot be read (or whose name is not UTF-8) is left out, untouched, so that one damaged or
// foreign file does not hide the library; the folder, its entries, the lock and the record
// limit still fail the whole listing.
Result<MeetingListing> list_meetings(const MeetingLibraryContext& meetings);

json::Record write_meeting_summary_json(const MeetingSummary& summary);
// The stored detail, key for key.
json::Record write_meeting_detail_json(const MeetingDetail& detail);

// ---- Edits --------------------------------------------------------------------------------

struct MeetingEdit {
  std::string title;
  std::string transcript;
  std::string notes;
  std::optional<std::string> cleaned_transcript;  // none leaves the stored one alone
};

Result<MeetingDetail> save_meeting(const MeetingLibraryContext& meetings, std::string_view id, const MeetingEdit& edit);

// Cancels the meeting's operation, then removes its audio tracks, its converted import, the
// recognition files of its history folder, the folder and, last, the record. A meeting whose
// operation has not stopped yet stays (cancelled).
Result<void> delete_meeting(const MeetingLibraryContext& meetings, std::string_view id);

// ---- Speakers ------------------------------------------------------------------------------

struct SpeakerPassages {
  std::string label;
  std::size_t passages = 0;
  bool operator==(const SpeakerPassages&) const = default;
};

// The labels of the transcript's "[time] label: text" lines in order of first appearance, each
// with its number of lines.
std::vector<SpeakerPassages> count_speaker_passages(std::string_view transcript);
Result<std::vector<SpeakerPassages>> meeting_speakers(const MeetingLibraryContext& meetings, std::string_view id);
json::Record write_speaker_passages_json(const std::vector<SpeakerPassages>& speakers);

Result<MeetingDetail> rename_meeting_speaker(const MeetingLibraryContext& meetings, std::string_view id,
                                             std::string_view from, std::string_view to);

// Turns speaker labels on or off by rendering the saved recognition again. A change that would
// replace edited text needs `confirmed`.
Result<MeetingDetail> set_meeting_speaker_labels(const MeetingLibraryContext& meetings, std::string_view id,
                                                 bool enabled, bool confirmed);

// The source of a control-socket meeting start that names none.
std::string meeting_source_or_both(const std::optional<std::string>& source);

// Not part of the interface: the removal step of delete_meeting, replaceable where a test must
// show a removal failing, which the file system cannot be made to do for every user.
namespace library_detail {
using RemoveFile = std::function<std::error_code(const std::filesystem::path&)>;
Result<void> delete_meeting(const MeetingLibraryContext& meetings, std::string_view id, const RemoveFile& remove);
}  // namespace library_detail

}  // namespace murmlet
