/*
 * Stores each meeting as one JSON file and brings a loaded one up to date. A read decodes the
 * file, checks it, then recomputes values that the disk or other fields can tell better than the
 * stored ones, such as the audio's presence, old outages and the stop point. These corrections
 * stay in memory until a caller writes the record. A write validates, saves, then raises the
 * change counter and wakes the title worker. read_meeting_record and write_meeting_record take no
 * lock, so a load, change and save must hold the data-store lock throughout.
 */
#include "meetings/meeting_record.h"

#include <array>
#include <cmath>

#include "audio/saved_wav.h"
#include "base/text_utf8.h"
#include "meetings/meeting_ai.h"
#include "meetings/transcript_text.h"
#include "platform/files.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Used for writing and for reading the detail, so both directions agree on the words; a new value
// needs an entry here.
constexpr std::array<json::EnumName<RecognitionCompleteness>, 2> kMeetingCompletenessNames = {{
    {"complete", RecognitionCompleteness::Complete},
    {"incomplete", RecognitionCompleteness::Incomplete},
}};

// An absent value still gets its key in the file; the decoders allow null for the keys written
// this way.
template <class T>
json::Record optional_value(const std::optional<T>& value) {
  return value ? json::Record(*value) : json::Record();
}

// Paths are written as their bytes; one that is not UTF-8 makes the whole encoding fail.
json::Record optional_path(const std::optional<fs::path>& path) {
  return path ? json::Record(path->native()) : json::Record();
}

std::string_view completeness_text(RecognitionCompleteness completeness) {
  return json::enum_text<RecognitionCompleteness>(completeness, kMeetingCompletenessNames);
}

json::Record outage_to_json(const AudioOutage& outage) {
  json::Record value;
  value["source"] = outage.source;
  value["startSeconds"] = outage.start_seconds;
  value["endSeconds"] = outage.end_seconds;
  value["reason"] = outage.reason;
  return value;
}

// Checks only that the four keys are there with the right types. Ranges and source names are left
// to validate_audio_outages.
json::Decoded<AudioOutage> decode_outage(const json::Value& value) {
  AudioOutage outage;
  json::ObjectReader reader(value);
  reader.required("source", outage.source);
  reader.required("startSeconds", outage.start_seconds);
  reader.required("endSeconds", outage.end_seconds);
  reader.required("reason", outage.reason);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return outage;
}

// The finite test also turns away NaN and infinity, which would otherwise spread into sums and
// durations.
bool is_finite_non_negative(double value) { return std::isfinite(value) && value >= 0; }  // -0 passes

bool has_visible_character(std::string_view text) {
  for (char32_t c : code_points(text)) {
    if (!is_unicode_white_space(c)) return true;
  }
  return false;
}

// Links are followed, so a link to a regular file counts. A folder, a missing file and a failed
// status query all give false.
bool is_existing_regular_file(const fs::path& path) {
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Regular;
}

}  // namespace

Result<MeetingTrack> parse_meeting_track(std::string_view text) {
  if (text == "mixed") return MeetingTrack::Mixed;
  if (text == "microphone") return MeetingTrack::Microphone;
  if (text == "system") return MeetingTrack::System;
  return fail("Unknown meeting audio source.");
}

json::Record meeting_detail_to_json(const MeetingDetail& detail) {
  json::Record outages = json::Record::array();
  for (const AudioOutage& outage : detail.audio_outages) outages.push_back(outage_to_json(outage));
  json::Record value;
  value["recognitionCompleteness"] = completeness_text(detail.recognition_completeness);
  value["recognitionWarnings"] = detail.recognition_warnings;
  value["recordingWarnings"] = detail.recording_warnings;
  value["audioOutages"] = std::move(outages);
  value["missingSeconds"] = detail.missing_seconds;
  value["cleanedTranscript"] = optional_value(detail.cleaned_transcript);
  value["transcriptionStoppedAtSeconds"] = optional_value(detail.transcription_stopped_at_seconds);
  value["id"] = detail.id;
  value["title"] = detail.title;
  value["createdAt"] = detail.created_at;
  value["durationSeconds"] = detail.duration_seconds;
  value["status"] = detail.status;
  value["hasAudio"] = detail.has_audio;
  value["hasTranscript"] = detail.has_transcript;
  value["transcript"] = detail.transcript;
  value["notes"] = detail.notes;
  value["source"] = detail.source;
  value["audioPath"] = optional_value(detail.audio_path);
  value["error"] = optional_value(detail.error);
  value["transcriptionModel"] = optional_value(detail.transcription_model);
  value["speakerCount"] = detail.speaker_count;
  value["speakerLabels"] = detail.speaker_labels;
  return value;
}

// A save rebuilds the whole file from the struct. A new field therefore needs a line here and in
// decode_meeting_record, or its value is lost at the next load and save.
json::Record meeting_record_to_json(const MeetingRecord& record) {
  json::Record value;
  value["schemaVersion"] = record.schema_version;
  value["detail"] = meeting_detail_to_json(record.detail);
  value["rawTranscript"] = optional_value(record.raw_transcript);
  value["titleUserEdited"] = record.title_user_edited;
  value["automaticTitlePending"] = record.automatic_title_pending;
  value["legacyAudio"] = optional_path(record.legacy_audio);
  value["legacyMicrophoneAudio"] = optional_path(record.legacy_microphone_audio);
  value["legacySystemAudio"] = optional_path(record.legacy_system_audio);
  value["sourceMedia"] = optional_path(record.source_media);
  value["recognitionFile"] = optional_value(record.recognition_file);
  value["outagesRecorded"] = record.outages_recorded;
  return value;
}

// Keys read as optional may be missing from a file, and those with Null::Allowed may also be null.
// A new key should be optional too, since existing files do not have it and a missing required key
// makes the record unreadable.
json::Decoded<MeetingDetail> decode_meeting_detail(const json::Value& value) {
  MeetingDetail detail;
  json::ObjectReader reader(value);
  reader.optional("recognitionCompleteness", detail.recognition_completeness, kMeetingCompletenessNames);
  reader.optional("recognitionWarnings", detail.recognition_warnings);
  reader.optional("recordingWarnings", detail.recording_warnings);
  reader.optional("audioOutages", detail.audio_outages, json::array_of(decode_outage));
  reader.optional("missingSeconds", detail.missing_seconds);
  reader.optional("cleanedTranscript", detail.cleaned_transcript, json::Null::Allowed);
  reader.optional("transcriptionStoppedAtSeconds", detail.transcription_stopped_at_seconds, json::Null::Allowed);
  reader.required("id", detail.id);
  reader.required("title", detail.title);
  reader.required("createdAt", detail.created_at);
  reader.required("durationSeconds", detail.duration_seconds);
  reader.required("status", detail.status);
  reader.required("hasAudio", detail.has_audio);
  reader.required("hasTranscript", detail.has_transcript);
  reader.required("transcript", detail.transcript);
  reader.required("notes", detail.notes);
  reader.required("source", detail.source);
  reader.optional("audioPath", detail.audio_path, json::Null::Allowed);
  reader.optional("error", detail.error, json::Null::Allowed);
  reader.optional("transcriptionModel", detail.transcription_model, json::Null::Allowed);
  reader.optional("speakerCount", detail.speaker_count);
  reader.optional("speakerLabels", detail.speaker_labels);
  // The reader lines above do not report problems one by one; a bad or missing key surfaces here,
  // and the half-filled detail is then dropped.
  if (auto error = reader.finish()) return std::unexpected(*error);
  return detail;
}

json::Decoded<MeetingRecord> decode_meeting_record(const json::Value& value) {
  MeetingRecord record;
  json::ObjectReader reader(value);
  reader.required("schemaVersion", record.schema_version);
  reader.required("detail", record.detail, decode_meeting_detail);
  reader.optional("rawTranscript", record.raw_transcript, json::Null::Allowed);
  reader.optional("titleUserEdited", record.title_user_edited);
  reader.optional("automaticTitlePending", record.automatic_title_pending);
  reader.optional("legacyAudio", record.legacy_audio, json::decode_path, json::Null::Allowed);
  reader.optional("legacyMicrophoneAudio", record.legacy_microphone_audio, json::decode_path, json::Null::Allowed);
  reader.optional("legacySystemAudio", record.legacy_system_audio, json::decode_path, json::Null::Allowed);
  reader.optional("sourceMedia", record.source_media, json::decode_path, json::Null::Allowed);
  reader.optional("recognitionFile", record.recognition_file, json::Null::Allowed);
  reader.optional("outagesRecorded", record.outages_recorded);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return record;
}

json::Value meeting_recognition_file_to_json(const MeetingRecognitionFile& file) {
  json::Value value;
  value["completeness"] = completeness_json_value(file.completeness);
  value["createdAt"] = file.created_at;
  // Unlike the empty fields of a meeting record, an unset value leaves its key out altogether.
  if (file.guarded) value["guarded"] = *file.guarded;
  value["model"] = file.model;
  value["raw"] = file.raw;
  value["segments"] = segments_to_json(file.segments);
  value["warnings"] = file.warnings;
  return value;
}

// The id becomes a file name, so it is validated before it is joined to the folder. The file
// itself need not exist.
Result<fs::path> meeting_record_path(const DataStore& store, std::string_view id) {
  MURMLET_TRY_VOID(validate_record_id(id));
  return data_root(store) / "meetings" / (std::string(id) + ".json");
}

// Builds the three standard names from the id: `<id>.wav`, `<id>.mic.wav` and `<id>.system.wav`.
// Each must pass the confinement check, and one refusal fails the whole call. Whether the files
// exist is not looked at.
Result<MeetingAudioPaths> meeting_audio_paths(const DataStore& store, std::string_view id) {
  MURMLET_TRY_VOID(validate_record_id(id));
  fs::path folder = data_root(store) / "meetings";
  std::string name(id);
  MeetingAudioPaths paths{folder / (name + ".wav"), folder / (name + ".mic.wav"), folder / (name + ".system.wav")};
  for (const fs::path* path : {&paths.mixed, &paths.microphone, &paths.system}) {
    MURMLET_TRY_VOID(confine_data_path(store, *path));
  }
  return paths;
}

// Picks a track's file in three steps: the standard path if a regular file is there, else the
// legacy path stored in the record, else the standard path again. The answer can thus name a file
// that does not exist, and a caller that needs the audio must check.
Result<fs::path> meeting_source_audio_path(const DataStore& store, const MeetingRecord& record, MeetingTrack track) {
  MeetingAudioPaths paths = MURMLET_TRY(meeting_audio_paths(store, record.detail.id));
  const fs::path* standard = &paths.mixed;
  const std::optional<fs::path>* legacy = &record.legacy_audio;
  switch (track) {
    case MeetingTrack::Mixed: break;
    case MeetingTrack::Microphone:
      standard = &paths.microphone;
      legacy = &record.legacy_microphone_audio;
      break;
    case MeetingTrack::System:
      standard = &paths.system;
      legacy = &record.legacy_system_audio;
      break;
  }
  if (is_existing_regular_file(*standard)) return *standard;
  if (*legacy) return **legacy;
  return *standard;
}

Result<double> inspect_meeting_wav(const fs::path& path) {
  MeetingWavLayout layout = MURMLET_TRY(open_meeting_wav(path));
  // The layout check guarantees a non-zero block align and sample rate.
  std::uint64_t frames = layout.data_length / layout.block_align;
  // The whole-number division above drops a partial last frame: 64,001 data bytes with a block
  // align of 2 make 32,000 frames, which at 16,000 Hz are 2.0 seconds.
  return static_cast<double>(frames) / static_cast<double>(layout.sample_rate);
}

// Folds a missing path and an unreadable file into "none", for callers to whom the length is a
// bonus and not a condition.
std::optional<double> meeting_audio_duration(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  auto seconds = inspect_meeting_wav(*path);
  if (!seconds) return std::nullopt;
  return *seconds;
}

// Looks in the meeting's `<id>.asr` folder. No name, an unreadable file, a missing list or one
// that does not decode all give none, so callers cannot tell these cases apart and must manage
// without segments.
std::optional<std::vector<Segment>> read_recognition_segments(const std::optional<std::string>& name,
                                                              const DataStore& store, std::string_view id) {
  if (!name) return std::nullopt;
  fs::path path = data_root(store) / "meetings" / (std::string(id) + ".asr") / *name;
  auto file = read_confined_data_file(store, path);
  if (!file) return std::nullopt;
  json::Value segments;  // a missing key counts as null, which is no list
  if (file->is_object() && file->contains("segments")) segments = (*file)["segments"];
  auto list = json::decode_array(segments, decode_segment);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// The limit counts bytes, not characters: under the 1,024 bytes the message names, 341 three-byte
// characters (1,023 bytes) pass and 342 (1,026) do not. A title of white space alone fails, and so
// does one with a control character anywhere in it.
Result<void> validate_meeting_title(std::string_view title) {
  bool valid = title.size() <= kMeetingTitleMaxBytes && has_visible_character(title);
  for (char32_t c : code_points(title)) valid = valid && !is_control_character(c);
  if (!valid) return fail("Meeting titles must contain 1\u20131,024 bytes without control characters.");
  return ok();
}

bool validate_audio_outages(const std::vector<AudioOutage>& outages) {
  for (const AudioOutage& outage : outages) {
    bool known_source = outage.source == outage_source::kMicrophone || outage.source == outage_source::kSystem ||
                        outage.source == outage_source::kRecording || outage.source == outage_source::kRecognition;
    // The end is tested for being finite on its own, because a comparison with NaN is false and
    // would let it through. An outage of no length passes (5 to 5), a reversed one does not (5 to
    // 4). An end not below a non-negative start needs no sign test.
    if (!is_finite_non_negative(outage.start_seconds) || !std::isfinite(outage.end_seconds) ||
        outage.end_seconds < outage.start_seconds || !known_source ||
        outage.reason.size() > kAudioOutageReasonMaxBytes || outage.reason.find('\0') != std::string::npos) {
      return false;
    }
  }
  return true;
}

// Runs on both reading and writing, so a record that breaks these rules is not saved and then
// refused at the next load. On a read it comes before the recomputed values are filled in; those
// are checked when the record is next written.
Result<void> validate_meeting_record(const MeetingRecord& record) {
  const MeetingDetail& detail = record.detail;
  MURMLET_TRY_VOID(validate_record_id(detail.id));
  MURMLET_TRY_VOID(validate_meeting_title(detail.title));
  MURMLET_TRY_VOID(check_text_limit(detail.transcript, "Transcript"));
  MURMLET_TRY_VOID(check_text_limit(detail.notes, "Notes"));
  if (detail.cleaned_transcript) MURMLET_TRY_VOID(check_text_limit(*detail.cleaned_transcript, "Cleaned transcript"));
  bool stop_valid =
      !detail.transcription_stopped_at_seconds || is_finite_non_negative(*detail.transcription_stopped_at_seconds);
  if (!is_finite_non_negative(detail.missing_seconds) || !stop_valid || !validate_audio_outages(detail.audio_outages)) {
    return fail("The meeting outage data is invalid.");
  }
  if (record.raw_transcript) MURMLET_TRY_VOID(check_text_limit(*record.raw_transcript, "Raw transcript"));
  if (!is_finite_non_negative(detail.duration_seconds)) return fail("The meeting duration is invalid.");
  return ok();
}

// Derives the resting status from content, the first match winning. A stop point gives interrupted
// even when notes exist; then visible notes give processed, a visible transcript transcribed,
// audio alone ready, and nothing at all failed. Callers must update those fields first, since a
// status taken before new notes are stored would ignore them.
std::string_view meeting_status_name(const MeetingRecord& record) {
  const MeetingDetail& detail = record.detail;
  if (detail.transcription_stopped_at_seconds) return meeting_status::kInterrupted;
  if (has_visible_character(detail.notes)) return meeting_status::kProcessed;
  if (has_visible_character(detail.transcript)) return meeting_status::kTranscribed;
  if (detail.has_audio) return meeting_status::kReady;
  return meeting_status::kFailed;
}

Result<MeetingRecord> read_meeting_record(const DataStore& store, std::string_view id) {
  fs::path path = MURMLET_TRY(meeting_record_path(store, id));
  MeetingRecord record = MURMLET_TRY(read_confined_data_file<MeetingRecord>(store, path, &decode_meeting_record));
  // The identifier inside must match the one asked for. A write takes its path from the inner one,
  // so a file copied under another name would otherwise be saved over a different meeting.
  if (record.schema_version != kMeetingRecordSchemaVersion || record.detail.id != id) {
    return fail("The meeting record has an unsupported schema or mismatched identifier.");
  }
  MURMLET_TRY_VOID(validate_meeting_record(record));
  MeetingDetail& detail = record.detail;

  // The stored path and audio flag are replaced by what is on disk now, so a track that was
  // removed or moved shows at the next read. This comes before any derived status, which depends
  // on the audio flag.
  fs::path mixed = MURMLET_TRY(meeting_source_audio_path(store, record, MeetingTrack::Mixed));
  detail.audio_path = lossy_utf8(mixed.native());
  detail.has_audio = is_existing_regular_file(mixed);

  // A failed meeting may have audio but no stored length, so the length is taken from the file. If
  // it cannot be measured or comes out as zero, the stored 0 stays.
  if (detail.status == meeting_status::kFailed && detail.duration_seconds == 0) {
    auto measured = meeting_audio_duration(mixed);
    if (measured && std::isfinite(*measured) && *measured > 0) detail.duration_seconds = *measured;
  }

  detail.has_transcript = has_visible_character(detail.transcript);

  // The flag is not set here, so this repeats at every read while it is false. Because the source
  // gaps are dropped before the rebuilt ones are added, a saved rebuild is not added a second
  // time.
  if (!record.outages_recorded) {
    // Records from before outages were stored keep only their recognition gaps; the source gaps
    // are rebuilt from the recording warnings.
    keep_recognition_outages(detail.audio_outages);
    std::vector<AudioOutage> rebuilt =
        outages_from_recording_warnings(detail.recording_warnings, detail.duration_seconds);
    double missing = 0;
    for (const AudioOutage& outage : rebuilt) missing += outage.end_seconds - outage.start_seconds;
    // Overlapping gaps are each counted in full, so the sum can exceed the meeting: 0 to 30 and 10
    // to 40 seconds add up to 60, which a 50-second meeting caps at 50.
    detail.missing_seconds = rebuilt.empty() ? 0 : std::min(missing, detail.duration_seconds);
    detail.audio_outages.insert(detail.audio_outages.end(), rebuilt.begin(), rebuilt.end());
  }

  bool at_rest_with_transcript = detail.status == meeting_status::kProcessed ||
                                 detail.status == meeting_status::kInterrupted ||
                                 detail.status == meeting_status::kTranscribed;
  // Settles incomplete recognition only for meetings at rest, so the status of running work is not
  // replaced. Once a stop point is saved, later reads skip this block.
  if (at_rest_with_transcript && detail.recognition_completeness == RecognitionCompleteness::Incomplete &&
      !detail.transcription_stopped_at_seconds) {
    // An unreadable recognition file does not fail the read; the steps below then work with an
    // empty list.
    std::vector<Segment> segments =
        read_recognition_segments(record.recognition_file, store, id).value_or(std::vector<Segment>{});
    if (recognition_stopped_early(RecognitionCompleteness::Incomplete, detail.recognition_warnings)) {
      double stop = transcription_stop_point(segments, detail.duration_seconds);
      // From here on meeting_status_name answers interrupted for this record, whatever notes or
      // transcript it has.
      detail.transcription_stopped_at_seconds = stop;
      detail.error =
          "Transcription stopped at " + format_timecode(stop) + ". Saved audio is available to transcribe again.";
    } else {
      if (incomplete_only_by_repetition(RecognitionCompleteness::Incomplete, detail.recognition_warnings)) {
        detail.recognition_completeness = RecognitionCompleteness::Complete;
      }
      // Added only when no recognition gap is there yet; a record that stays incomplete comes
      // through here at each read and would otherwise collect the same gaps again.
      if (!has_recognition_outage(detail.audio_outages)) {
        std::vector<AudioOutage> gaps =
            recognition_outages_from_warnings(segments, detail.recognition_warnings, detail.duration_seconds);
        detail.audio_outages.insert(detail.audio_outages.end(), gaps.begin(), gaps.end());
      }
      // Without a stop point the status follows from the content: a record stored as interrupted
      // that has visible notes becomes processed, and the error kept with it is cleared.
      detail.status = std::string(meeting_status_name(record));
      detail.error.reset();
    }
  }
  return record;
}

// The caller holds the data-store lock. The counter and the wake-up come only after a successful
// save, so a refused or failed write announces nothing. The title doorbell runs inside this call,
// with the store lock still held, and must therefore return quickly.
Result<void> write_meeting_record(const MeetingLibraryContext& meetings, const MeetingRecord& record) {
  MURMLET_TRY_VOID(validate_meeting_record(record));
  fs::path path = MURMLET_TRY(meeting_record_path(meetings.store, record.detail.id));
  MURMLET_TRY_VOID(write_json_record_file(meetings.store, path, meeting_record_to_json(record)));
  // The library list and the title worker notice changed meetings by this count.
  meetings.counter->fetch_add(1);
  // Rung after the count is raised, so a title worker woken by it finds the new count.
  if (meetings.titles) ring_title_wakeup(meetings.titles->wakeup);
  return ok();
}

// The lock ends with the return, so the result is a snapshot. Code that means to change and save
// the record must hold the lock itself and call read_meeting_record instead, or it can overwrite a
// change made in between.
Result<MeetingRecord> load_meeting_record(const MeetingLibraryContext& meetings, std::string_view id) {
  auto guard = MURMLET_TRY(lock_data_store(meetings.store));
  return read_meeting_record(meetings.store, id);
}

// The file is written in one step at the end, after every check, so a failure before it leaves no
// record behind. The returned detail is the one just saved, without the corrections a read would
// make.
Result<MeetingDetail> create_meeting_record(const MeetingLibraryContext& meetings, std::string_view title,
                                            std::string_view source, std::string_view status,
                                            const std::optional<fs::path>& source_media, bool title_user_edited) {
  // Tested as given, before the trim below, so surrounding white space counts toward the byte
  // limit and a tab at either end is refused, not trimmed away.
  MURMLET_TRY_VOID(validate_meeting_title(title));
  auto guard = MURMLET_TRY(lock_data_store(meetings.store));
  MeetingRecord record;
  record.schema_version = kMeetingRecordSchemaVersion;
  MeetingDetail& detail = record.detail;
  detail.id = new_random_id();
  detail.title = std::string(trim_unicode_white_space(title));
  detail.created_at = utc_timestamp_now();
  detail.status = std::string(status);
  detail.source = std::string(source);
  MeetingAudioPaths paths = MURMLET_TRY(meeting_audio_paths(meetings.store, detail.id));
  // Names the place of the mixed track whether or not audio exists there yet; each read works the
  // path out again.
  detail.audio_path = lossy_utf8(paths.mixed.native());
  record.title_user_edited = title_user_edited;
  record.automatic_title_pending = false;
  record.outages_recorded = false;
  record.source_media = source_media;
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return detail;
}

}  // namespace murmlet
