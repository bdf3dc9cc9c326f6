#pragma once
// The one long operation a meeting runs at a time (a transcription, a cleanup, notes or a media
// import): its beginning, which writes the busy status and registers a fresh cancel flag; the
// finishing step of notes and of every failure, which stores a result only while its flag is
// still the registered one; and the cancel behind the cancel command. Locks are taken in one
// order: the data-store lock, then the operations table.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "meetings/meeting_record.h"
#include "meetings/operations.h"
#include "meetings/transcript_text.h"

namespace murmlet {

// A failure text stored in a record's `error` keeps this many characters; callers get it whole.
inline constexpr std::size_t kMeetingErrorMaxChars = 2'048;

inline constexpr std::string_view kOperationCancelledNotice =
    "Operation cancelled. Saved audio and completed text were preserved.";

struct BegunMeetingOperation {
  MeetingRecord record;  // saved in the operation's status, `error` cleared
  MeetingCancelFlag cancel;
};

// Writes `status` ("transcribing", "processingNotes", "importing") and registers a new cancel
// flag for the meeting. Running titles are interrupted first, before any lock is taken.
Result<BegunMeetingOperation> begin_meeting_operation(const MeetingLibraryContext& meetings, std::string_view id,
                                                      std::string_view status);

// Ends the operation that `cancel` belongs to: removes its entry and stores `outcome` (notes
// text, or a failure of either kind). An operation whose flag is no longer the registered one
// changes nothing; a cancelled one keeps what the cancel wrote.
Result<MeetingRecord> finish_meeting_operation(const MeetingLibraryContext& meetings, std::string_view id,
                                               const MeetingCancelFlag& cancel, Result<std::string> outcome,
                                               ModelTextKind kind);

inline constexpr std::string_view kMeetingCleanupCancelledText = "Meeting cleanup cancelled.";

// Ends a cleanup operation as finish_meeting_operation ends the others, storing `cleaned` as the
// cleaned transcript (the recognized one is never touched) or its failure in `error`, where the
// old cleaned transcript stays. A cancelled cleanup answers "Meeting cleanup cancelled.".
Result<MeetingRecord> finish_meeting_cleanup(const MeetingLibraryContext& meetings, std::string_view id,
                                             const MeetingCancelFlag& cancel, Result<std::string> cleaned);

// The finishing steps' common start, with the data-store lock held: removes the operation's entry
// when `cancel` is still the registered flag and reads the record. An operation no longer current
// fails, and so does a cancelled one, with `cancelled_text`.
Result<MeetingRecord> take_current_operation_record(const MeetingLibraryContext& meetings, std::string_view id,
                                                    const MeetingCancelFlag& cancel, std::string_view cancelled_text);

// Sets the flag of the meeting's running operation and marks a busy record "cancelled"; a
// recording or finalizing record is refused (its flag, if any, stays set).
Result<void> cancel_meeting_operation(const MeetingLibraryContext& meetings, std::string_view id);

// The first `count` characters (code points) of `text`; an invalid byte counts as one.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace murmlet
