/*
 * Brackets a meeting's long work between a begin and a finish, with a cancel possible in between.
 * Begin writes the busy status and puts a flag into the operations table; the work carries that
 * flag, and the finish stores its result only if the table still holds the same one. Cancel raises
 * the flag and rewrites the record but leaves the entry, which the finish removes. Begin, finish
 * and cancel take the store lock first and the table lock inside it; reversing the two in one
 * place could deadlock.
 */
#include "meetings/meeting_operations.h"

#include <utility>

#include "base/text_utf8.h"
#include "meetings/library.h"
#include "meetings/meeting_ai.h"

namespace murmlet {

namespace {

constexpr std::string_view kOperationLockFailed = "Meeting operation lock failed.";

// Notes and titles are made from the transcript, so they are held back when recognition stopped
// early; a transcription or an import is not, since a retry must be able to start.
bool recognition_gate_applies(std::string_view status) {
  return status == meeting_status::kProcessingNotes || status == meeting_status::kGeneratingTitle;
}

}  // namespace

// Steps over whole encoded characters, so the cut never splits one: "aéb" with a count of 2 moves
// the offset to 1, then to 3, and returns the three bytes of "aé". A text shorter than the count
// comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
    offset += decode_utf8_char(text, offset).length;
  }
  return std::string(text.substr(0, offset));
}

Result<BegunMeetingOperation> begin_meeting_operation(const MeetingLibraryContext& meetings, std::string_view id,
                                                      std::string_view status) {
  // Foreground work gets the local model before a background title; the title slot's lock is
  // never taken inside the store lock.
  if (meetings.titles) interrupt_automatic_titles(*meetings.titles);

  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  MeetingDetail& detail = record.detail;
  if (recognition_gate_applies(status) &&
      recognition_stopped_early(detail.recognition_completeness, detail.recognition_warnings)) {
    return fail("Recognition is incomplete. Retry transcription before generating notes or a title.");
  }
  // An import may find its record already stored as importing, so that one busy status may be
  // begun again. A second import that is really running is still caught by the table check below.
  const bool import_over_its_own_record =
      status == meeting_status::kImporting && detail.status == meeting_status::kImporting;
  if (is_busy_meeting_status(detail.status) && !import_over_its_own_record) {
    return fail("This meeting already has an active operation.");
  }
  // A cancel can reach an import's record before its operation begins; starting anyway would
  // overwrite that cancel. Other kinds of work may start on a cancelled meeting.
  if (status == meeting_status::kImporting && detail.status == meeting_status::kCancelled) {
    return fail("Media import cancelled.");
  }

  auto table = lock(*meetings.operations);
  if (!table) return fail(std::string(kOperationLockFailed));
  // After a cancel the record is no longer busy while the old work may still be running. Its entry
  // stays until its finish, and this check keeps new work out until then.
  if ((*table)->contains(std::string(id))) return fail("The previous meeting operation is still stopping.");

  MeetingCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  detail.status = std::string(status);
  detail.error.reset();
  // Saved before the flag is registered: if the write fails, no entry is left behind to block
  // every later begin for this meeting.
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  (*table)->emplace(std::string(id), cancel);
  note_meeting_operation_begun(*meetings.begins, id);
  return BegunMeetingOperation{std::move(record), std::move(cancel)};
}

// The part of every finishing step that decides whether the operation may still write: under
// both locks, the table must still hold this very flag for the meeting (the entry then goes),
// and neither the flag nor the record may show a cancel. The record comes back for the write.
Result<MeetingRecord> take_current_operation_record(const MeetingLibraryContext& meetings, std::string_view id,
                                                    const MeetingCancelFlag& cancel, std::string_view cancelled_text) {
  auto table = lock(*meetings.operations);
  if (!table) return fail(std::string(kOperationLockFailed));
  auto entry = (*table)->find(std::string(id));
  // The flag object itself, never its value: an older operation's finish must not end a newer
  // operation that happens to hold an equal flag.
  if (entry == (*table)->end() || entry->second.get() != cancel.get()) {
    return fail("The meeting operation is no longer current.");
  }
  (*table)->erase(entry);

  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  // Both signs are needed: a cancel raises the flag before it touches the record, so the flag can
  // be up although the record was refused or could not be written.
  if (cancel->load(std::memory_order_seq_cst) || record.detail.status == meeting_status::kCancelled) {
    return fail(std::string(cancelled_text));
  }
  return record;
}

Result<MeetingRecord> finish_meeting_operation(const MeetingLibraryContext& meetings, std::string_view id,
                                               const MeetingCancelFlag& cancel, Result<std::string> outcome,
                                               ModelTextKind kind) {
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record =
      MURMLET_TRY(take_current_operation_record(meetings, id, cancel, "Meeting operation cancelled."));
  MeetingDetail& detail = record.detail;

  // Acceptance can turn the text into a failure, which is why the outcome is tested again below
  // and then falls through to the error path.
  if (outcome && kind == ModelTextKind::Notes) outcome = accept_model_text(std::move(outcome), kind);
  if (outcome && kind == ModelTextKind::Notes) {
    detail.notes = std::move(*outcome);
    detail.status = std::string(meeting_status_name(record));
    detail.error.reset();
    MURMLET_TRY_VOID(write_meeting_record(meetings, record));
    return record;
  }

  // A transcript outcome that arrives here as a text is not a result this step stores: the
  // transcription applies its texts itself.
  std::string message =
      outcome ? std::string("The meeting operation finished without a result.") : outcome.error().message;
  // Failed notes leave the earlier content valid, so the status follows from it. A failed
  // transcription does so only if an older transcript exists; with a blank one the meeting is
  // marked failed, even where its audio alone would give ready.
  const bool keeps_derived_status = kind == ModelTextKind::Notes || !is_unicode_blank(detail.transcript);
  detail.status =
      keeps_derived_status ? std::string(meeting_status_name(record)) : std::string(meeting_status::kFailed);
  detail.error = first_characters(message, kMeetingErrorMaxChars);
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return fail(std::move(message));
}

Result<MeetingRecord> finish_meeting_cleanup(const MeetingLibraryContext& meetings, std::string_view id,
                                             const MeetingCancelFlag& cancel, Result<std::string> cleaned) {
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(take_current_operation_record(meetings, id, cancel, kMeetingCleanupCancelledText));
  MeetingDetail& detail = record.detail;
  // The derived status does not depend on the cleaned transcript, so it can be set here for
  // success and failure alike.
  detail.status = std::string(meeting_status_name(record));
  if (cleaned) {
    detail.cleaned_transcript = std::move(*cleaned);
    detail.error.reset();
    MURMLET_TRY_VOID(write_meeting_record(meetings, record));
    return record;
  }
  std::string message = std::move(cleaned).error().message;
  detail.error = first_characters(message, kMeetingErrorMaxChars);
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return fail(std::move(message));
}

Result<void> cancel_meeting_operation(const MeetingLibraryContext& meetings, std::string_view id) {
  MURMLET_TRY_VOID(validate_record_id(id));
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  {
    auto table = lock(*meetings.operations);
    if (!table) return fail(std::string(kOperationLockFailed));
    auto entry = (*table)->find(std::string(id));
    // Raised before the record is read, so the work is told to stop even if the steps below fail.
    if (entry != (*table)->end()) entry->second->store(true, std::memory_order_seq_cst);
  }
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  MeetingDetail& detail = record.detail;
  if (detail.status == meeting_status::kRecording || detail.status == meeting_status::kFinalizing) {
    return fail("Wait for the recording to finish saving before cancelling or deleting it.");
  }
  // A meeting at rest is left unwritten, so a repeated cancel succeeds and changes nothing.
  if (!is_busy_meeting_status(detail.status)) return ok();
  detail.status = std::string(meeting_status::kCancelled);
  detail.error = std::string(kOperationCancelledNotice);
  return write_meeting_record(meetings, record);
}

}  // namespace murmlet
