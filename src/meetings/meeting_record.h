#pragma once
// The meeting record file: every meeting of the library is one `<id>.json` in the data folder's
// "meetings" folder, beside its audio tracks and its transcript history folder `<id>.asr`. This
// module owns the file format, the checks a record passes before it is saved, and the reader
// with what it derives and repairs when a record is loaded. Reader and writer take no lock: the
// caller holds the store lock around its whole load, change and save.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "meetings/operations.h"
#include "recognition/shared/segment.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::uint32_t kMeetingRecordSchemaVersion = 1;
inline constexpr std::size_t kMeetingTitleMaxBytes = 1'024;
inline constexpr std::size_t kAudioOutageReasonMaxBytes = 2'048;

// Status words, stored as they are. Busy while an operation runs: recording, finalizing,
// importing, transcribing, processingNotes, generatingTitle. At rest: the others.
namespace meeting_status {
inline constexpr std::string_view kRecording = "recording";
inline constexpr std::string_view kFinalizing = "finalizing";
inline constexpr std::string_view kImporting = "importing";
inline constexpr std::string_view kTranscribing = "transcribing";
inline constexpr std::string_view kProcessingNotes = "processingNotes";
inline constexpr std::string_view kGeneratingTitle = "generatingTitle";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kTranscribed = "transcribed";
inline constexpr std::string_view kProcessed = "processed";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace meeting_status

// Sources of an audio gap.
namespace outage_source {
inline constexpr std::string_view kMicrophone = "microphone";  // that source was lost
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kRecording = "recording";      // the whole recording ended early
inline constexpr std::string_view kRecognition = "recognition";  // recognition left the span out
}  // namespace outage_source

// One gap of a source or of recognition; keys in this order.
struct AudioOutage {
  std::string source;  // one of outage_source; any other text fails the save checks
  double start_seconds = 0;
  double end_seconds = 0;
  std::string reason;  // one sentence for the user, at most 2,048 bytes

  bool operator==(const AudioOutage&) const = default;
};

// Everything the front end shows of a meeting, in the writer's key order. The seven fields from
// `id` to `has_transcript` are also the meeting's summary in the library list.
struct MeetingDetail {
  RecognitionCompleteness recognition_completeness = RecognitionCompleteness::Complete;
  std::vector<std::string> recognition_warnings;
  std::vector<std::string> recording_warnings;
  std::vector<AudioOutage> audio_outages;
  double missing_seconds = 0;
  std::optional<std::string> cleaned_transcript;
  std::optional<double> transcription_stopped_at_seconds;
  std::string id;
  std::string title;
  std::string created_at;  // RFC 3339 UTC
  double duration_seconds = 0;
  std::string status;  // a meeting_status word
  bool has_audio = false;
  bool has_transcript = false;
  std::string transcript;
  std::string notes;
  std::string source;  // "microphone", "system", "both", "import" (or "legacy")
  std::optional<std::string> audio_path;
  std::optional<std::string> error;
  std::optional<std::string> transcription_model;
  std::uint32_t speaker_count = 0;
  bool speaker_labels = true;

  bool operator==(const MeetingDetail&) const = default;
};

// The object stored in `<id>.json`, in the writer's key order.
struct MeetingRecord {
  std::uint32_t schema_version = kMeetingRecordSchemaVersion;
  MeetingDetail detail;
  std::optional<std::string> raw_transcript;
  bool title_user_edited = true;
  bool automatic_title_pending = false;
  std::optional<std::filesystem::path> legacy_audio;
  std::optional<std::filesystem::path> legacy_microphone_audio;
  std::optional<std::filesystem::path> legacy_system_audio;
  std::optional<std::filesystem::path> source_media;
  std::optional<std::string> recognition_file;  // file name inside `<id>.asr`
  // False for records from before outages were stored: the reader rebuilds them.
  bool outages_recorded = false;

  bool operator==(const MeetingRecord&) const = default;
};

// One applied transcription result in the history folder; written with sorted keys.
struct MeetingRecognitionFile {
  RecognitionCompleteness completeness = RecognitionCompleteness::Complete;
  std::string created_at;
  std::optional<std::string> guarded;  // the guarded text, when a guard changed `raw`
  std::string model;
  std::string raw;
  std::vector<Segment> segments;
  std::vector<std::string> warnings;
};

enum class MeetingTrack { Mixed, Microphone, System };

struct MeetingAudioPaths {
  std::filesystem::path mixed;       // <id>.wav
  std::filesystem::path microphone;  // <id>.mic.wav
  std::filesystem::path system;      // <id>.system.wav
};

// "mixed", "microphone" or "system"; anything else is "Unknown meeting audio source.".
Result<MeetingTrack> parse_meeting_track(std::string_view text);

json::Record meeting_detail_to_json(const MeetingDetail& detail);
json::Record meeting_record_to_json(const MeetingRecord& record);
json::Decoded<MeetingDetail> decode_meeting_detail(const json::Value& value);
json::Decoded<MeetingRecord> decode_meeting_record(const json::Value& value);

json::Value meeting_recognition_file_to_json(const MeetingRecognitionFile& file);

// `<data>/meetings/<id>.json` for a valid record id.
Result<std::filesystem::path> meeting_record_path(const DataStore& store, std::string_view id);

// The three track paths, each confined to the data folder.
Result<MeetingAudioPaths> meeting_audio_paths(const DataStore& store, std::string_view id);

// The track's standard file when it exists, else the record's legacy file of that track when it
// has one, else the (missing) standard file.
Result<std::filesystem::path> meeting_source_audio_path(const DataStore& store, const MeetingRecord& record,
                                                        MeetingTrack track);

// Seconds of audio in a saved meeting WAV: its frames divided by its sample rate.
Result<double> inspect_meeting_wav(const std::filesystem::path& path);
std::optional<double> meeting_audio_duration(const std::optional<std::filesystem::path>& path);

// The segments of a recognition file in `<id>.asr`; none without a name or for any failure.
std::optional<std::vector<Segment>> read_recognition_segments(const std::optional<std::string>& name,
                                                              const DataStore& store, std::string_view id);

// The title exactly as given: 1 to 1,024 bytes, not blank, no control characters.
Result<void> validate_meeting_title(std::string_view title);
bool validate_audio_outages(const std::vector<AudioOutage>& outages);
// The checks of every save (and every load): the first failing check's text.
Result<void> validate_meeting_record(const MeetingRecord& record);

// The derived status of a record at rest.
std::string_view meeting_status_name(const MeetingRecord& record);

// The record with its derived fields (audio path, audio and transcript flags, rebuilt outages,
// the repair of an incomplete recognition). Never writes.
Result<MeetingRecord> read_meeting_record(const DataStore& store, std::string_view id);

// Validates and atomically saves the record, then advances the library's meetings revision.
Result<void> write_meeting_record(const MeetingLibraryContext& meetings, const MeetingRecord& record);

// read_meeting_record under the store lock.
Result<MeetingRecord> load_meeting_record(const MeetingLibraryContext& meetings, std::string_view id);

// Writes a fresh record for a recording, an import or a join, under the store lock: a new id and
// creation time, the title trimmed (after the untrimmed title passed the title checks), the given
// status and source words, no audio, no transcript, and the mixed track's path as its audio path.
// Returns the detail as written.
Result<MeetingDetail> create_meeting_record(const MeetingLibraryContext& meetings, std::string_view title,
                                            std::string_view source, std::string_view status,
                                            const std::optional<std::filesystem::path>& source_media,
                                            bool title_user_edited);

}  // namespace murmlet
