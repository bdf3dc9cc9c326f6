/*
 * Exercises the meeting record functions against real files in a temporary folder: writing,
 * reading, checking, creating, locating tracks and repairing older or interrupted records. A
 * typical test starts from a valid sample record, changes the fields under test, saves it, then
 * reads it back by id and compares. What comes back is not always what was stored, because reading
 * derives the audio path, the audio and transcript flags and some durations, outages and errors
 * from the files around the record. Tests that save or create records also watch a shared counter,
 * which rises by one for a successful write and stays put for a refused one.
 */
#include "meetings/meeting_record.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One isolated library per instance. Members are destroyed in reverse order, so `temp` outlives
// `meetings`, whose store is built from its path.
struct LibraryFixture {
  TempDir temp;
  MeetingLibraryContext meetings;

  // The store is rooted at the temporary directory itself, while records live one level down in
  // "meetings", the folder the tests look into directly.
  LibraryFixture() {
    fs::create_directories(temp / "meetings");
    meetings.store = make_data_store(temp.path());
  }

  const DataStore& store() const { return meetings.store; }
  fs::path folder() const { return temp / "meetings"; }
};

// Builds a record that passes every check on saving, so a test that alters one field sees the
// effect of that field alone. `has_transcript` agrees with the non-blank transcript because the
// reader recomputes that flag, and a mismatch would break whole-record comparisons.
MeetingRecord sample_record(std::string id = "m1") {
  MeetingRecord record;
  record.detail.id = std::move(id);
  record.detail.title = "Weekly sync";
  record.detail.created_at = "2026-01-05T09:03:07Z";
  record.detail.duration_seconds = 61.25;
  record.detail.status = "transcribed";
  record.detail.transcript = "Hello there.";
  record.detail.has_transcript = true;
  record.detail.source = "both";
  // Marks the outage list as final, so reading returns it as stored. With false, the reader
  // rebuilds outages from the warning texts.
  record.outages_recorded = true;
  return record;
}

// A mono 16-bit PCM file of `seconds` seconds at 100 frames per second.
std::string wav_of_seconds(int seconds) {
  // 100 frames of 2 bytes make 200 bytes of silence per second, so 90 seconds gives 18,000 bytes.
  std::string data(static_cast<std::size_t>(seconds) * 200, '\0');
  // Emits the low byte first, as WAV requires. 18,000 is 0x4650, which becomes the bytes 50 46 00
  // 00; the zero bytes stay in the string because it is built from a list of chars, not from a C
  // string.
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The explicit length of 4 keeps the embedded zero bytes, which would otherwise end each literal
  // early. The fields are PCM format 1, one channel, 100 frames and 200 bytes per second, 2 bytes
  // per frame and 16 bits per sample.
  std::string format = std::string("\1\0\1\0", 4) + u32(100) + u32(200) + std::string("\2\0\x10\0", 4);
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk with its
  // header, 8 for the data header, then the samples. For 90 seconds that is 18,036.
  return "RIFF" + u32(static_cast<std::uint32_t>(4 + 24 + 8 + data.size())) + "WAVEfmt " + u32(16) + format + "data" +
         u32(static_cast<std::uint32_t>(data.size())) + data;
}

// Returns the reader's message, or an empty string when the record loads, so an unexpected success
// shows up as a mismatch with the expected text.
std::string read_error(const LibraryFixture& fixture, std::string_view id) {
  auto record = read_meeting_record(fixture.store(), id);
  return record ? "" : record.error().message;
}

TEST(MeetingRecord, WritesKeysInDeclaredOrderAndReadsThemBack) {
  LibraryFixture fixture;
  MeetingRecord record = sample_record();
  record.detail.recording_warnings = {"Levels were low"};
  // The outage runs from 1.5 to 3, which agrees with the 1.5 missing seconds set next.
  record.detail.audio_outages = {{"microphone", 1.5, 3, "Microphone did not recover before recording ended"}};
  record.detail.missing_seconds = 1.5;
  record.detail.speaker_count = 2;
  record.raw_transcript = "hello there";
  record.legacy_audio = "/old/a.wav";
  ASSERT_TRUE(write_meeting_record(fixture.meetings, record));
  // One successful save moves the counter from 0 to 1.
  EXPECT_EQ(fixture.meetings.counter->load(), 1u);

  // The file name is the record id plus ".json", directly inside the meetings folder.
  std::string text = read_file(fixture.folder() / "m1.json");
  // Pins the exact layout: two-space indentation, the schema version first, and the completeness
  // written as a word instead of a number.
  EXPECT_TRUE(
      text.starts_with("{\n  \"schemaVersion\": 1,\n  \"detail\": {\n    \"recognitionCompleteness\": \"complete\",\n"))
      << text;
  EXPECT_FALSE(text.ends_with("\n"));
  // Collects keys in iteration order. The order checks below work because the parsed record keeps
  // the order of the file; a JSON type that sorts its keys would make them fail.
  auto keys = [](const json::Record& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
  };
  json::Record stored = json::Record::parse(text);
  EXPECT_EQ(keys(stored),
            (std::vector<std::string>{"schemaVersion", "detail", "rawTranscript", "titleUserEdited",
                                      "automaticTitlePending", "legacyAudio", "legacyMicrophoneAudio",
                                      "legacySystemAudio", "sourceMedia", "recognitionFile", "outagesRecorded"}));
  EXPECT_EQ(keys(stored["detail"]), (std::vector<std::string>{"recognitionCompleteness",
                                                              "recognitionWarnings",
                                                              "recordingWarnings",
                                                              "audioOutages",
                                                              "missingSeconds",
                                                              "cleanedTranscript",
                                                              "transcriptionStoppedAtSeconds",
                                                              "id",
                                                              "title",
                                                              "createdAt",
                                                              "durationSeconds",
                                                              "status",
                                                              "hasAudio",
                                                              "hasTranscript",
                                                              "transcript",
                                                              "notes",
                                                              "source",
                                                              "audioPath",
                                                              "error",
                                                              "transcriptionModel",
                                                              "speakerCount",
                                                              "speakerLabels"}));
  EXPECT_EQ(keys(stored["detail"]["audioOutages"][0]),
            (std::vector<std::string>{"source", "startSeconds", "endSeconds", "reason"}));
  // Compares the serialized text, so a change in how the number is printed is caught as well as a
  // change in its value.
  EXPECT_EQ(stored["detail"]["durationSeconds"].dump(), "61.25");

  MeetingRecord read = read_meeting_record(fixture.store(), "m1").value();
  // The reader derives the audio path and flags; everything else comes back as written.
  EXPECT_EQ(read.detail.audio_path, "/old/a.wav");  // no mixed track of its own
  // The fallback path alone does not count as having audio: nothing in this test creates a track
  // file.
  EXPECT_FALSE(read.detail.has_audio);
  // The written record had no audio path, so the derived one is cleared before comparing all
  // remaining fields at once.
  read.detail.audio_path.reset();
  EXPECT_EQ(read, record);
}

TEST(MeetingRecord, ReadsMissingKeysAsTheirDefaults) {
  LibraryFixture fixture;
  // The text starts with a UTF-8 byte order mark and holds two unknown keys, "other" and "extra";
  // neither stops the load. The stored "hasAudio" and "hasTranscript" are both true on purpose, to
  // show that the reader replaces them.
  write_file(fixture.folder() / "m1.json",
             "\xEF\xBB\xBF{\"schemaVersion\": 1, \"other\": true, \"detail\": {\"id\": \"m1\", \"title\": \"T\", "
             "\"createdAt\": \"x\", \"durationSeconds\": 3, \"status\": \"ready\", \"hasAudio\": true, "
             "\"hasTranscript\": true, \"transcript\": \" \", \"notes\": \"\", \"source\": \"import\", \"extra\": 1}}");
  MeetingRecord record = read_meeting_record(fixture.store(), "m1").value();
  // A record without this key counts as having a title chosen by the user.
  EXPECT_TRUE(record.title_user_edited);
  EXPECT_TRUE(record.detail.speaker_labels);
  EXPECT_EQ(record.detail.recognition_completeness, RecognitionCompleteness::Complete);
  EXPECT_FALSE(record.detail.has_audio);       // no track
  EXPECT_FALSE(record.detail.has_transcript);  // only white space
  EXPECT_EQ(record.detail.duration_seconds, 3);
  EXPECT_EQ(record.detail.status, "ready");
}

TEST(MeetingRecord, RefusesRecordsThatCannotBeLoaded) {
  struct Case {
    std::string name;
    std::string contents;
    std::string expected;
  };
  const std::string detail =
      R"("detail": {"id": "m1", "title": "T", "createdAt": "x", "durationSeconds": 3, "status": "ready",
      "hasAudio": false, "hasTranscript": false, "transcript": "", "notes": "", "source": "import")";
  const std::vector<Case> cases = {
      {"no schema", "{" + detail + "}}",
       "Invalid data in m1.json at line 1, column 1. The original file was preserved."},
      {"schema 2", R"({"schemaVersion": 2, )" + detail + "}}",
       "The meeting record has an unsupported schema or mismatched identifier."},
      {"other id", R"({"schemaVersion": 1, "detail": {"id": "m2", "title": "T", "createdAt": "x", "durationSeconds": 3,
          "status": "ready", "hasAudio": false, "hasTranscript": false, "transcript": "", "notes": "", "source": ""}})",
       "The meeting record has an unsupported schema or mismatched identifier."},
      {"unknown completeness", R"({"schemaVersion": 1, )" + detail + R"(, "recognitionCompleteness": "partial"}})",
       "Invalid data in m1.json at line 2, column 128. The original file was preserved."},
      {"negative duration", R"({"schemaVersion": 1, "detail": {"id": "m1", "title": "T", "createdAt": "x",
          "durationSeconds": -1, "status": "ready", "hasAudio": false, "hasTranscript": false, "transcript": "",
          "notes": "", "source": ""}})",
       "The meeting duration is invalid."},
  };
  for (const Case& c : cases) {
    LibraryFixture fixture;
    write_file(fixture.folder() / "m1.json", c.contents);
    EXPECT_EQ(read_error(fixture, "m1"), c.expected) << c.name;
  }
  LibraryFixture fixture;
  // An id containing path characters gets the identifier message, although no such record exists
  // to be read.
  EXPECT_EQ(read_error(fixture, "../m1"), "Invalid record identifier.");
}

TEST(MeetingRecord, ChecksRecordsBeforeSaving) {
  struct Case {
    std::string name;
    std::function<void(MeetingRecord&)> change;
    std::string expected;  // empty: saved
  };
  const std::string title_message = "Meeting titles must contain 1\u20131,024 bytes without control characters.";
  const std::string outage_message = "The meeting outage data is invalid.";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Limits are tested from both sides where that matters: 1,024 title bytes pass and 1,025 fail,
  // and 2,048 bytes of outage reason pass and 2,049 fail. 2,097,153 is one byte over 2 MiB.
  // Strings with a NUL are built with an explicit length, or they would stop at it. A duration of
  // -0.0 is accepted because it compares equal to zero.
  const std::vector<Case> cases = {
      {"title of 1,025 bytes", [](MeetingRecord& r) { r.detail.title = std::string(1'025, 't'); }, title_message},
      {"title of 1,024 bytes with a leading space",
       [](MeetingRecord& r) { r.detail.title = " " + std::string(1'023, 't'); }, ""},
      {"title of spaces", [](MeetingRecord& r) { r.detail.title = "   "; }, title_message},
      {"title with a tab", [](MeetingRecord& r) { r.detail.title = "a\tb"; }, title_message},
      {"bad id", [](MeetingRecord& r) { r.detail.id = "a.b"; }, "Invalid record identifier."},
      {"transcript with NUL", [](MeetingRecord& r) { r.detail.transcript = std::string("a\0b", 3); },
       "Transcript exceeds the 2 MiB text limit or contains a null character."},
      {"cleaned transcript too long",
       [](MeetingRecord& r) { r.detail.cleaned_transcript = std::string(2'097'153, 'c'); },
       "Cleaned transcript exceeds the 2 MiB text limit or contains a null character."},
      {"raw transcript with NUL", [](MeetingRecord& r) { r.raw_transcript = std::string("\0", 1); },
       "Raw transcript exceeds the 2 MiB text limit or contains a null character."},
      {"outage ending before it starts",
       [](MeetingRecord& r) {
         r.detail.audio_outages = {{"system", 5, 4, "r"}};
       },
       outage_message},
      {"outage with a negative start",
       [](MeetingRecord& r) {
         r.detail.audio_outages = {{"system", -1, 4, "r"}};
       },
       outage_message},
      {"outage of a speaker",
       [](MeetingRecord& r) {
         // The times are valid here; it is the source name that is refused.
         r.detail.audio_outages = {{"speaker", 1, 4, "r"}};
       },
       outage_message},
      {"outage reason of 2,049 bytes",
       [](MeetingRecord& r) {
         r.detail.audio_outages = {{"recording", 1, 4, std::string(2'049, 'r')}};
       },
       outage_message},
      {"outage reason of 2,048 bytes",
       [](MeetingRecord& r) {
         r.detail.audio_outages = {{"recording", 1, 4, std::string(2'048, 'r')}};
       },
       ""},
      {"negative missing seconds", [](MeetingRecord& r) { r.detail.missing_seconds = -0.5; }, outage_message},
      {"infinite stop point", [=](MeetingRecord& r) { r.detail.transcription_stopped_at_seconds = infinity; },
       outage_message},
      {"duration of -0", [](MeetingRecord& r) { r.detail.duration_seconds = -0.0; }, ""},
      {"duration NaN", [=](MeetingRecord& r) { r.detail.duration_seconds = nan; }, "The meeting duration is invalid."},
      {"duration infinite", [=](MeetingRecord& r) { r.detail.duration_seconds = infinity; },
       "The meeting duration is invalid."},
      {"duration negative", [](MeetingRecord& r) { r.detail.duration_seconds = -2; },
       "The meeting duration is invalid."},
      {"path not UTF-8", [](MeetingRecord& r) { r.source_media = fs::path("/media/\xFF.mp4"); },
       "Could not serialize app data."},
  };
  for (const Case& c : cases) {
    // A new library for each case, so neither a file nor a count left by an earlier case can
    // affect the checks below.
    LibraryFixture fixture;
    MeetingRecord record = sample_record();
    c.change(record);
    auto saved = write_meeting_record(fixture.meetings, record);
    EXPECT_EQ(saved ? "" : saved.error().message, c.expected) << c.name;
    // The message, the file and the counter have to agree: a refused record leaves no file behind
    // and is not counted. This includes the path that fails only when it is turned into JSON.
    EXPECT_EQ(fs::exists(fixture.folder() / "m1.json"), c.expected.empty()) << c.name;
    EXPECT_EQ(fixture.meetings.counter->load(), c.expected.empty() ? 1u : 0u) << c.name;
  }
}

TEST(MeetingRecord, ResolvesTracksAndMeasuresFailedRecordings) {
  LibraryFixture fixture;
  MeetingRecord record = sample_record();
  // Only the microphone has an older path. The system track has neither that nor a file, so it
  // resolves to the place in the meetings folder where its own file would be.
  record.legacy_microphone_audio = "/old/mic.wav";
  EXPECT_EQ(meeting_source_audio_path(fixture.store(), record, MeetingTrack::Microphone).value(),
            fs::path("/old/mic.wav"));
  EXPECT_EQ(meeting_source_audio_path(fixture.store(), record, MeetingTrack::System).value(),
            fixture.folder() / "m1.system.wav");
  // A track file in the meetings folder takes precedence over the older path. One byte that is no
  // valid WAV is enough, so the choice does not depend on the contents.
  write_file(fixture.folder() / "m1.mic.wav", "x");
  EXPECT_EQ(meeting_source_audio_path(fixture.store(), record, MeetingTrack::Microphone).value(),
            fixture.folder() / "m1.mic.wav");
  EXPECT_EQ(parse_meeting_track("speakers").error().message, "Unknown meeting audio source.");

  write_file(fixture.folder() / "m1.wav", wav_of_seconds(90));
  // 18,000 data bytes at 200 bytes per second give 90.
  EXPECT_DOUBLE_EQ(inspect_meeting_wav(fixture.folder() / "m1.wav").value(), 90);
  // Both rounds save over the same record with a duration of 0 beside the same 90-second file.
  // Only the failed recording takes its length from the audio; the ready one keeps its stored 0.
  for (std::string status : {"failed", "ready"}) {
    record.detail.status = status;
    record.detail.duration_seconds = 0;
    record.detail.transcript.clear();
    ASSERT_TRUE(write_meeting_record(fixture.meetings, record));
    MeetingRecord read = read_meeting_record(fixture.store(), "m1").value();
    EXPECT_TRUE(read.detail.has_audio);
    EXPECT_EQ(read.detail.duration_seconds, status == "failed" ? 90 : 0) << status;
  }
}

TEST(MeetingRecord, RebuildsOutagesOfOlderRecords) {
  LibraryFixture fixture;
  MeetingRecord record = sample_record();
  // Makes the reader derive the outages again, as for records saved before they were stored.
  record.outages_recorded = false;
  record.detail.duration_seconds = 600;
  // 2:05 is 125 seconds. With no reconnection, the outage runs to the end of the recording at 600.
  record.detail.recording_warnings = {"Microphone disconnected at 2:05 and never reconnected."};
  // The system outage is discarded because no warning supports it, while the recognition outage
  // survives the rebuild and comes first in the result.
  record.detail.audio_outages = {{"system", 1, 2, "dropped"}, {"recognition", 10, 20, "kept"}};
  ASSERT_TRUE(write_meeting_record(fixture.meetings, record));
  MeetingRecord read = read_meeting_record(fixture.store(), "m1").value();
  EXPECT_EQ(read.detail.audio_outages,
            (std::vector<AudioOutage>{{"recognition", 10, 20, "kept"},
                                      {"microphone", 125, 600, "Microphone did not recover before recording ended"}}));
  // 600 - 125 = 475. The 10 seconds of the recognition outage are not added.
  EXPECT_EQ(read.detail.missing_seconds, 475);
}

TEST(MeetingRecord, RepairsAnIncompleteRecognitionOnRead) {
  LibraryFixture fixture;
  // Recognition results sit in a folder named after the record id, and the record stores only the
  // file name within it.
  fs::create_directories(fixture.folder() / "m1.asr");
  write_file(fixture.folder() / "m1.asr" / "r.json",
             R"({"segments": [{"id": 1, "start_seconds": 0, "end_seconds": 40.5, "text": "a", "complete": true},
                              {"id": 2, "start_seconds": 41, "end_seconds": null, "text": "b", "complete": false,
                               "speaker": "Speaker 1"}]})");
  MeetingRecord record = sample_record();
  record.detail.duration_seconds = 120;
  record.detail.recognition_completeness = RecognitionCompleteness::Incomplete;
  record.recognition_file = "r.json";
  ASSERT_TRUE(write_meeting_record(fixture.meetings, record));
  MeetingRecord stopped = read_meeting_record(fixture.store(), "m1").value();
  // 41 is the start of the segment marked incomplete; the finished segment ends earlier, at 40.5.
  // The message below shows the same point as 0:41.
  EXPECT_EQ(stopped.detail.transcription_stopped_at_seconds, 41);
  EXPECT_EQ(stopped.detail.error, "Transcription stopped at 0:41. Saved audio is available to transcribe again.");
  // The stop is reported through the error and the stop point; the status is left as it was.
  EXPECT_EQ(stopped.detail.status, "transcribed");

  EXPECT_EQ(read_recognition_segments("r.json", fixture.store(), "m1")->size(), 2u);
  // A file that is not there and a record that names none both come back without a value.
  EXPECT_FALSE(read_recognition_segments("missing.json", fixture.store(), "m1").has_value());
  EXPECT_FALSE(read_recognition_segments(std::nullopt, fixture.store(), "m1").has_value());

  // The segments file is unchanged and still holds an incomplete segment. With this warning
  // present, the record reads as complete, with no stop point, and the old error set below is
  // dropped.
  record.detail.recognition_warnings = {"Repeated text was reduced to its first occurrence"};
  record.detail.error = "old error";
  ASSERT_TRUE(write_meeting_record(fixture.meetings, record));
  MeetingRecord repeated = read_meeting_record(fixture.store(), "m1").value();
  EXPECT_EQ(repeated.detail.recognition_completeness, RecognitionCompleteness::Complete);
  EXPECT_FALSE(repeated.detail.transcription_stopped_at_seconds.has_value());
  EXPECT_FALSE(repeated.detail.error.has_value());
  EXPECT_EQ(repeated.detail.status, "transcribed");
  EXPECT_TRUE(repeated.detail.audio_outages.empty());
}

TEST(MeetingRecord, WritesRecognitionSegmentsWithSortedKeys) {
  // The first segment has no end and the second has no usable start and no speaker. A missing end
  // or a NaN is written as null, whereas a missing speaker leaves its key out altogether.
  std::vector<Segment> segments = {{7, 1.1f, std::nullopt, "hi", "You", false},
                                   {8, std::numeric_limits<float>::quiet_NaN(), 2.5f, "x", std::nullopt, true}};
  // The float 1.1f has to print as 1.1, not as the longer decimal it turns into when widened to
  // double.
  EXPECT_EQ(segments_to_json(segments).dump(),
            R"([{"complete":false,"end_seconds":null,"id":7,"speaker":"You","start_seconds":1.1,"text":"hi"},)"
            R"({"complete":true,"end_seconds":2.5,"id":8,"start_seconds":null,"text":"x"}])");
  // Only the first segment is decoded and compared, since the second starts at NaN, which is
  // unequal even to itself.
  EXPECT_EQ(decode_segment(segments_to_json(segments)[0]).value(), segments[0]);
}

// Accepts exactly 32 characters from 0-9 and a-f; an uppercase digit or a hyphen fails.
bool is_lower_hex_id(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(MeetingRecord, CreatesFreshRecordsWithEveryDefault) {
  LibraryFixture fixture;
  // Leading and trailing Unicode white space (a no-break space and an ideographic space) goes.
  auto created =
      create_meeting_record(fixture.meetings, "\u00a0 Team sync\u3000", "both", "recording", std::nullopt, true);
  ASSERT_TRUE(created) << created.error().message;
  const MeetingDetail& detail = *created;
  EXPECT_TRUE(is_lower_hex_id(detail.id)) << detail.id;
  EXPECT_EQ(detail.title, "Team sync");
  EXPECT_EQ(detail.status, "recording");
  EXPECT_EQ(detail.source, "both");
  // The path of the mixed track is filled in straight away, although no file exists there yet.
  EXPECT_EQ(detail.audio_path, (fixture.folder() / (detail.id + ".wav")).string());
  // A time to the second, such as 2026-01-05T09:03:07Z, has 20 characters with the T at index 10;
  // longer forms are allowed. The size is tested first so that the index stays in range.
  EXPECT_TRUE(detail.created_at.size() >= 20 && detail.created_at[10] == 'T' && detail.created_at.ends_with("Z"))
      << detail.created_at;
  // Copies just the fields checked above into a default detail. Any other field that creation sets
  // to something else makes the comparison fail, including fields added later.
  MeetingDetail empty;
  empty.id = detail.id;
  empty.title = detail.title;
  empty.created_at = detail.created_at;
  empty.status = detail.status;
  empty.source = detail.source;
  empty.audio_path = detail.audio_path;
  EXPECT_EQ(detail, empty);  // every other field at its first value
  EXPECT_EQ(fixture.meetings.counter->load(), 1u);

  // Only the record file is created: no track is made until the recorder starts.
  EXPECT_EQ(testing::names_in(fixture.folder()), std::vector<std::string>{detail.id + ".json"});
  json::Record stored = json::Record::parse(read_file(fixture.folder() / (detail.id + ".json")));
  EXPECT_EQ(stored["schemaVersion"].dump(), "1");
  // Mirrors the last argument of the call, which the import below passes as false.
  EXPECT_EQ(stored["titleUserEdited"].dump(), "true");
  EXPECT_EQ(stored["automaticTitlePending"].dump(), "false");
  EXPECT_EQ(stored["outagesRecorded"].dump(), "false");
  EXPECT_EQ(stored["sourceMedia"].dump(), "null");
  MeetingRecord read = read_meeting_record(fixture.store(), detail.id).value();
  // Reading derives the same audio path and flags that creation returned, so callers can use
  // either copy.
  EXPECT_EQ(read.detail, detail);

  // An import keeps its source file and the flag it was given; every record gets its own id.
  auto imported =
      create_meeting_record(fixture.meetings, "Call.m4a", "import", "importing", fs::path("/media/Call.m4a"), false);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_NE(imported->id, detail.id);
  MeetingRecord read_import = read_meeting_record(fixture.store(), imported->id).value();
  EXPECT_EQ(read_import.source_media, fs::path("/media/Call.m4a"));
  EXPECT_FALSE(read_import.title_user_edited);
  EXPECT_EQ(read_import.detail.status, "importing");
}

TEST(MeetingRecord, CreatesNothingForARefusedTitleOrAFailedWrite) {
  struct Case {
    std::string name;
    std::string title;
    std::string message;
  };
  const std::string title_text = "Meeting titles must contain 1\u20131,024 bytes without control characters.";
  std::vector<Case> cases = {
      {"blank", "   ", title_text},
      {"control character", "Team\tsync", title_text},
      // The untrimmed title is checked: spaces around a title of the largest size push it over.
      {"too long untrimmed", " " + std::string(kMeetingTitleMaxBytes, 'a'), title_text},
  };
  for (const Case& c : cases) {
    LibraryFixture fixture;
    auto created = create_meeting_record(fixture.meetings, c.title, "microphone", "recording", std::nullopt, true);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().message, c.message) << c.name;
    EXPECT_TRUE(testing::names_in(fixture.folder()).empty()) << c.name;
    EXPECT_EQ(fixture.meetings.counter->load(), 0u) << c.name;
  }

  // A meetings folder that cannot hold files: the write's error comes back, nothing is counted.
  LibraryFixture fixture;
  // Works because the folder is still empty; `fs::remove` does not delete a directory that has
  // contents. An ordinary file then takes its name, so no record can be written beneath it.
  fs::remove(fixture.folder());
  write_file(fixture.folder(), "not a folder");
  auto created = create_meeting_record(fixture.meetings, "Team sync", "microphone", "recording", std::nullopt, true);
  // Only the failure is checked, not its text.
  EXPECT_FALSE(created);
  EXPECT_EQ(fixture.meetings.counter->load(), 0u);
}

}  // namespace
}  // namespace murmlet
