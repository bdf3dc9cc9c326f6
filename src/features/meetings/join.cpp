/*
 * Builds one new meeting out of several stored ones, which it only reads. The request is checked,
 * the parts are read under one store lock, and their sample rates are compared before any record
 * is created, so a join refused up to then leaves nothing behind. After that the new record stands
 * as importing while the audio is copied as that meeting's operation. A last step takes the store
 * lock again, confirms that the operation is still current, and stores ready or failed. The parts
 * from the first reading are passed through the whole run, so title, source and offsets all rest
 * on the same data.
 */
#include "features/meetings/join.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/text_utf8.h"
#include "meetings/library.h"
#include "meetings/meeting_operations.h"
#include "meetings/transcript_text.h"
#include "platform/files.h"
#include "resources/resource_state.h"

namespace murmlet {

namespace {

namespace fs = std::filesystem;

// Source words this code tells apart: a part with either of the first two may bring separate
// microphone and system tracks, and the third is the fallback for a joined meeting whose parts
// give no usable common source.
constexpr std::string_view kBothSources = "both";
constexpr std::string_view kLegacySource = "legacy";
constexpr std::string_view kImportSource = "import";
constexpr std::string_view kRatesDifferText = "These recordings use different sample rates and cannot be joined.";

std::string curly_quoted(std::string_view title) { return "\u201c" + std::string(title) + "\u201d"; }

// Needs nothing but the arguments, so it can run before the store is locked or read.
Result<void> check_join_request(const std::vector<std::string>& ids, const std::optional<std::string>& title) {
  // One id fails, 2 and 32 pass, 33 fails. The upper bound in the message follows the constant,
  // but the lower one is written into the text, so a new minimum needs a new text too.
  if (ids.size() < kJoinMinMeetings || ids.size() > kJoinMaxMeetings) {
    return fail("Choose 2\u2013" + std::to_string(kJoinMaxMeetings) + " meetings to join.");
  }
  // Each id is compared only with those before it, so a first occurrence passes and the repeat is
  // caught: for a, b, a the match comes at index 2. With 32 ids that is at most 496 comparisons.
  for (std::size_t index = 0; index < ids.size(); ++index) {
    MURMLET_TRY_VOID(validate_record_id(ids[index]));
    if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(index), ids[index]) !=
        ids.begin() + static_cast<std::ptrdiff_t>(index)) {
      return fail("Each meeting can appear only once in a join.");
    }
  }
  if (title) MURMLET_TRY_VOID(validate_meeting_title(*title));
  return ok();
}

// The track a record names, when it is a regular file; none when nothing is there.
Result<std::optional<fs::path>> existing_track(const DataStore& store, const MeetingRecord& record,
                                               MeetingTrack track) {
  // A path that cannot be worked out is an error and ends the join, while an empty path or
  // something other than a regular file is a success without a value. The callers need that
  // difference to treat a missing track as optional.
  fs::path path = MURMLET_TRY(meeting_source_audio_path(store, record, track));
  if (path.empty() || !platform::is_regular_file_following_links(path)) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(path));
}

// One part as the store holds it now; the caller holds the store lock.
Result<JoinPart> read_join_part(const DataStore& store, std::string_view id) {
  MeetingRecord record = MURMLET_TRY(read_meeting_record(store, id));
  const MeetingDetail& detail = record.detail;
  // Tested before the tracks are looked at, so a meeting still at work is reported as busy and not
  // as having no audio.
  if (is_busy_meeting_status(detail.status)) {
    return fail(curly_quoted(detail.title) + " is busy. Wait for it to finish before joining.");
  }
  // The mixed track is the one every part must have; the separate tracks below are optional.
  const std::optional<fs::path> mixed = MURMLET_TRY(existing_track(store, record, MeetingTrack::Mixed));
  if (!mixed) return fail(curly_quoted(detail.title) + " has no saved audio.");

  // Only a recording of both sources has separate tracks; an import's converted track stands alone.
  std::optional<SeparateJoinTracks> separate;
  if ((detail.source == kBothSources || detail.source == kLegacySource) && !record.source_media) {
    const std::optional<fs::path> microphone = MURMLET_TRY(existing_track(store, record, MeetingTrack::Microphone));
    const std::optional<fs::path> system = MURMLET_TRY(existing_track(store, record, MeetingTrack::System));
    // One of the two alone does not count: with only a microphone file `separate` stays empty, and
    // the whole join then goes without separate tracks. When both exist but one fails the check,
    // the join fails; it does not fall back to the mixed track.
    if (microphone && system) {
      JoinTrack microphone_track = MURMLET_TRY(check_joinable_wav(*microphone));
      JoinTrack system_track = MURMLET_TRY(check_joinable_wav(*system));
      separate = SeparateJoinTracks{std::move(microphone_track), std::move(system_track)};
    }
  }
  JoinTrack mixed_track = MURMLET_TRY(check_joinable_wav(*mixed));
  // `detail` refers into `record`, so the record may be moved only here, after the last use of
  // `detail`.
  return JoinPart{.record = std::move(record), .mixed = std::move(mixed_track), .separate = std::move(separate)};
}

// One lock covers all the reads, so the parts are seen as they stand together. The result keeps
// the order of `ids`, which sets each part's place in the joined timeline, and the first part that
// cannot be read ends the join.
Result<std::vector<JoinPart>> read_join_parts(const DataStore& store, const std::vector<std::string>& ids) {
  auto held = MURMLET_TRY(lock_data_store(store));
  std::vector<JoinPart> parts;
  for (const std::string& id : ids) parts.push_back(MURMLET_TRY(read_join_part(store, id)));
  return parts;
}

// Compares every part with the first, so `parts` must not be empty; the minimum of two in
// check_join_request sees to that. Rates of 48000, 48000 and 44100 give false.
template <class Pick>
bool same_rate_everywhere(const std::vector<JoinPart>& parts, Pick pick) {
  const std::uint32_t rate = pick(parts.front()).sample_rate;
  return std::ranges::all_of(parts, [&](const JoinPart& part) { return pick(part).sample_rate == rate; });
}

// Whether the joined meeting gets separate tracks: only when every part has them.
Result<bool> check_join_rates(const std::vector<JoinPart>& parts) {
  if (!same_rate_everywhere(parts, [](const JoinPart& part) -> const JoinTrack& { return part.mixed; })) {
    return fail(std::string(kRatesDifferText));
  }
  // One part without separate tracks makes this false for the whole join, and the rates of the
  // other parts' separate tracks then no longer matter.
  const bool with_separate = std::ranges::all_of(parts, [](const JoinPart& part) { return part.separate.has_value(); });
  // `with_separate` has to be tested first, because the picks read through `part.separate`, which
  // may be empty otherwise. Microphone and system are compared each on their own: 16000 in all
  // microphone tracks and 48000 in all system tracks passes.
  if (with_separate && (!same_rate_everywhere(parts, [](const JoinPart& part) -> const JoinTrack& {
        return part.separate->microphone;
      }) || !same_rate_everywhere(parts, [](const JoinPart& part) -> const JoinTrack& {
        return part.separate->system;
      }))) {
    return fail(std::string(kRatesDifferText));
  }
  return with_separate;
}

// A source shared by all the parts is kept, so legacy parts without a full set of separate tracks
// stay legacy. Parts that are all "both" become "import" if one lacks its separate tracks, since
// the joined meeting then has none; parts with different sources become "import" too.
std::string joined_source(const std::vector<JoinPart>& parts, bool with_separate) {
  if (with_separate) return std::string(kBothSources);
  const std::string& first = parts.front().record.detail.source;
  const bool common =
      std::ranges::all_of(parts, [&](const JoinPart& part) { return part.record.detail.source == first; });
  return common && first != kBothSources ? first : std::string(kImportSource);
}

// A given title is stored without its outer white space. The default can be longer than the limit
// on the first title: 1000 characters and the 9 of the suffix make 1009.
std::string joined_title(const std::vector<JoinPart>& parts, const std::optional<std::string>& title) {
  if (title) return std::string(trim_unicode_white_space(*title));
  return first_characters(parts.front().record.detail.title, kJoinDefaultTitleMaxChars) + " (joined)";
}

// The joined record once its audio is in place: the parts' warnings, outages and missing seconds
// moved to where each part starts, and the list of where that is.
void describe_joined_meeting(MeetingRecord& record, const std::vector<JoinPart>& parts, double duration_seconds) {
  std::vector<std::string> warnings;
  std::vector<AudioOutage> outages;
  std::string labels;
  // Where the current part starts in the joined timeline, in seconds. Parts of 60, 30 and 45
  // seconds start at 0, 60 and 90, so an outage from 5 to 8 in the second one is stored as 65 to
  // 68.
  double offset = 0;
  double missing = 0;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const MeetingDetail& part = parts[index].record.detail;
    if (index > 0) labels += ", ";
    labels += curly_quoted(part.title) + " at " + format_timecode(offset);
    for (const std::string& warning : part.recording_warnings) {
      warnings.push_back("Part " + std::to_string(index + 1) + ": " + warning);
    }
    for (const AudioOutage& outage : part.audio_outages) {
      // Recognition gaps belong to a transcript, and the joined meeting has none yet.
      if (outage.source == outage_source::kRecognition) continue;
      AudioOutage shifted = outage;
      shifted.start_seconds += offset;
      shifted.end_seconds += offset;
      outages.push_back(std::move(shifted));
    }
    missing += part.missing_seconds;
    // Advanced last, because the label and the outages of this part need its own start and not its
    // end.
    offset += part_duration(parts[index]);
  }
  // Added even when no part had a warning, so a joined meeting has at least this entry, and it
  // comes last.
  warnings.push_back("Joined from " + std::to_string(parts.size()) + " recordings: " + labels + ".");

  MeetingDetail& detail = record.detail;
  detail.recording_warnings = std::move(warnings);
  detail.audio_outages = std::move(outages);
  // The first part in the order the user gave, which need not be the oldest one.
  detail.created_at = parts.front().record.detail.created_at;
  detail.status = std::string(meeting_status::kReady);
  // The length reported by the copy, not the sum of the parts kept in `offset`.
  detail.duration_seconds = duration_seconds;
  detail.has_audio = true;
  record.outages_recorded = true;
  // The parts' sum is capped so that no more can be missing than the recording is long: 40 seconds
  // missing in 30 seconds of audio is stored as 30.
  detail.missing_seconds = std::min(duration_seconds, missing);
  detail.error.reset();
}

// Stores `message` as the joined meeting's failure, unless a cancel has already marked it.
Result<MeetingDetail> store_join_failure(const MeetingLibraryContext& meetings, std::string_view id,
                                         std::string message) {
  // Returns an error on every path. It is `message` once the failure is stored, but a lock, read
  // or write that fails here gives its own error instead.
  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, id));
  if (record.detail.status == meeting_status::kCancelled) return fail(std::string(kJoinCancelledText));
  record.detail.status = std::string(meeting_status::kFailed);
  // Only the stored text is cut to the limit; the caller gets the message whole.
  record.detail.error = first_characters(message, kMeetingErrorMaxChars);
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return fail(std::move(message));
}

// The end of a join whose audio was written (or not): under the store lock, and only while the
// join is still the meeting's current operation and nobody cancelled it.
Result<MeetingDetail> finish_meeting_join(const MeetingLibraryContext& meetings, std::string_view id,
                                          const std::vector<JoinPart>& parts, const MeetingCancelFlag& cancel,
                                          Result<JoinedTracks> written) {
  // What this join has put under the meeting's names goes again on every way out but success.
  std::vector<fs::path> placed = written ? written->placed : std::vector<fs::path>{};
  // May itself be an error. The temporary files cannot be named then, and only the placed ones are
  // removed.
  Result<JoinedTrackSet> paths = joined_track_paths(meetings.store, id);
  // Works on `placed` and `paths` by reference and adds to `placed`, so it is called once on a way
  // out, just before the record is marked or the error returned.
  auto discard_audio = [&] {
    if (paths) {
      for (const JoinedTrackPaths& pair : *paths) placed.push_back(pair.temporary);
    }
    remove_files_quietly(placed);
  };

  // Not MURMLET_TRY, whose early return would skip the removal and leave the copied tracks on
  // disk. The same holds for the next step.
  auto held = lock_data_store(meetings.store);
  if (!held) {
    discard_audio();
    return std::unexpected(std::move(held).error());
  }
  // An error here means that this join no longer owns the meeting's state, so its files go and the
  // record is not written.
  Result<MeetingRecord> current = take_current_operation_record(meetings, id, cancel, kJoinCancelledText);
  if (!current) {
    discard_audio();
    return std::unexpected(std::move(current).error());
  }
  MeetingRecord& record = *current;
  if (!written) {
    discard_audio();
    std::string message = std::move(written).error().message;
    record.detail.status = std::string(meeting_status::kFailed);
    record.detail.error = first_characters(message, kMeetingErrorMaxChars);
    MURMLET_TRY_VOID(write_meeting_record(meetings, record));
    return fail(std::move(message));
  }

  // Copied before the joined details are filled in, so that a failed record does not carry the
  // ready status, warnings, outages and duration of a meeting whose audio is gone.
  MeetingRecord failed = record;
  describe_joined_meeting(record, parts, written->duration_seconds);
  if (Result<void> saved = write_meeting_record(meetings, record); !saved) {
    // A record that cannot say `ready` must not leave its tracks behind as if it did.
    discard_audio();
    // The caller gets the error of the first write, even if this second write fails as well.
    failed.detail.status = std::string(meeting_status::kFailed);
    failed.detail.error = first_characters(saved.error().message, kMeetingErrorMaxChars);
    (void)write_meeting_record(meetings, failed);
    return std::unexpected(std::move(saved).error());
  }
  return std::move(record.detail);
}

Result<MeetingDetail> join_into_new_meeting(const MeetingLibraryContext& meetings, const std::vector<JoinPart>& parts,
                                            const std::string& id, bool with_separate, const JoinFileCalls& calls) {
  // Registered as the meeting's operation, so the cancel command stops the copy instead of
  // marking a record that the join would then overwrite.
  Result<BegunMeetingOperation> begun = begin_meeting_operation(meetings, id, meeting_status::kImporting);
  // The record already exists as importing. Returning the error alone would leave it in that state
  // with no operation behind it.
  if (!begun) return store_join_failure(meetings, id, std::move(begun).error().message);
  Result<JoinedTracks> written = write_joined_tracks(meetings.store, id, parts, with_separate, *begun->cancel, calls);
  // Success and failure of the copy are both handed on, because the files, the record and a cancel
  // have to be settled in one place under the lock.
  return finish_meeting_join(meetings, id, parts, begun->cancel, std::move(written));
}

}  // namespace

// Up to the creation of the record every failure returns at once and publishes nothing. From then
// on the result is kept in `joined`, so that the state is published for a failed or cancelled join
// as well as for a ready one.
Result<MeetingDetail> run_meeting_join(Runtime& runtime, const shell::EventSink& events,
                                       const std::vector<std::string>& ids, const std::optional<std::string>& title,
                                       const JoinFileCalls& calls) {
  // Keeps an update restart from interrupting the copy; released last.
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::MediaSupport));
  MURMLET_TRY_VOID(check_join_request(ids, title));
  const std::vector<JoinPart> parts = MURMLET_TRY(read_join_parts(runtime.meetings.store, ids));
  const bool with_separate = MURMLET_TRY(check_join_rates(parts));
  const MeetingDetail created = MURMLET_TRY(create_meeting_record(runtime.meetings, joined_title(parts, title),
                                                                  joined_source(parts, with_separate),
                                                                  meeting_status::kImporting, std::nullopt, true));
  Result<MeetingDetail> joined = join_into_new_meeting(runtime.meetings, parts, created.id, with_separate, calls);
  publish_app_state(snapshot_sources(runtime), events);
  return joined;
}

}  // namespace murmlet
