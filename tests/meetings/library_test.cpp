/*
 * Exercises the meeting library on real folders: listing, saving edits, speaker names and labels,
 * and deletion. Most tests store a record through MeetingLibraryFolder, call one operation and
 * load the record again, so that the saved file is checked and not only the returned value.
 * Refused operations must leave the file byte for byte as it was. The deletion tests also fix the
 * order of removals, with the record last, so that a meeting whose deletion failed can still be
 * loaded and deleted again.
 */
#include "meetings/library.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "meetings/meeting_operations.h"
#include "support/meeting_library.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// By default one name that is not UTF-8 fails the whole listing; with skip_invalid_names it is
// passed over.
TEST(MeetingIds, ListingsRefuseOrPassOverANameThatIsNotUtf8) {
  testing::TempDir temp;
  DataStore store = make_data_store(temp.path());
  fs::create_directories(temp / "meetings");
  // Only names ending in .json count, so notes.txt and c.json.tmp are ignored in both listings.
  // "b" is written before "a" to show that the ids come back sorted.
  for (const char* name : {"b.json", "a.json", "\xff\xfe.json", "notes.txt", "c.json.tmp"}) {
    std::ofstream(temp / "meetings" / name) << "{}";
  }

  auto strict = list_meeting_ids(store);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "A meeting filename is invalid.");

  auto lenient = list_meeting_ids(store, MeetingIdListing{.skip_invalid_names = true});
  ASSERT_TRUE(lenient.has_value()) << lenient.error().message;
  EXPECT_EQ(*lenient, (std::vector<std::string>{"a", "b"}));
}

// The files are empty, because listing ids looks at names and not at contents.
TEST(MeetingIds, OnlyTheCappedListingRefusesALibraryOverItsLimit) {
  testing::TempDir temp;
  DataStore store = make_data_store(temp.path());
  fs::create_directories(temp / "meetings");
  // The <= is deliberate: it writes one file more than the limit, 20,001 in all.
  for (std::size_t i = 0; i <= kMeetingLibraryMaxRecords; ++i) {
    std::ofstream(temp / "meetings" / (std::to_string(i) + ".json"));
  }

  auto capped = list_meeting_ids(store);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message, "The meeting library exceeds the 20,000-record limit.");

  auto uncapped = list_meeting_ids(store, MeetingIdListing{.capped = false});
  ASSERT_TRUE(uncapped.has_value()) << uncapped.error().message;
  EXPECT_EQ(uncapped->size(), kMeetingLibraryMaxRecords + 1);
}

using testing::MeetingLibraryFolder;

MeetingRecord meeting_created_at(std::string id, std::string time) {
  MeetingRecord record = testing::meeting_in_status(std::move(id), "ready");
  record.detail.created_at = std::move(time);
  return record;
}

std::vector<std::string> listed_meeting_ids(const MeetingListing& listing) {
  std::vector<std::string> ids;
  for (const MeetingSummary& row : listing.rows) ids.push_back(row.id);
  return ids;
}

// The record's file text with another id in it, for libraries too large to save one by one.
std::string meeting_record_text(const std::string& id) {
  return json::write_pretty(meeting_record_to_json(testing::meeting_in_status(id, "ready"))).value();
}

// Newest creation time first; the two records of 09:00 share a time and fall back to their ids,
// "a-same" before "b-same", although they were stored the other way round.
TEST(MeetingLibraryList, ListsNewestFirstThenByIdAndSkipsWhatIsNoRecord) {
  MeetingLibraryFolder library;
  library.store(meeting_created_at("b-same", "2026-03-02T09:00:00Z"));
  library.store(meeting_created_at("a-same", "2026-03-02T09:00:00Z"));
  library.store(meeting_created_at("c-later", "2026-03-02T10:30:00Z"));
  library.store(meeting_created_at("d-earlier", "2026-01-15T08:00:00Z"));
  // Only this meeting gets a track, so its summary has to say that it has audio.
  library.write_track("c-later", 1.5);
  // None of these four may appear as a row or as a message: a foreign file, a file inside a
  // history folder, and two temporary files with unfinished JSON.
  testing::write_file(library.folder() / "notes.txt", "not a record");
  testing::write_file(library.folder() / "a-same.asr" / "0123.json", "{}");
  testing::write_file(library.folder() / ".murmlet-0123456789abcdef0123456789abcdef.tmp", "{");
  testing::write_file(library.folder() / "c-later.json.tmp", "{");

  auto listing = list_meetings(library.meetings);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  EXPECT_EQ(listed_meeting_ids(*listing), (std::vector<std::string>{"c-later", "a-same", "b-same", "d-earlier"}));
  // The duration is the record's own 0, although the track lasts 1.5 s: the listing does not
  // measure the audio.
  EXPECT_EQ(listing->rows[0],
            (MeetingSummary{"c-later", "Weekly planning", "2026-03-02T10:30:00Z", 0, "ready", true, false}));
  EXPECT_TRUE(listing->unlisted_messages.empty());

  // Both doors' result: one summary's seven keys, in record order.
  EXPECT_EQ(json::write_compact(write_meeting_summary_json(listing->rows[0])),
            R"({"id":"c-later","title":"Weekly planning","createdAt":"2026-03-02T10:30:00Z","durationSeconds":0.0,)"
            R"("status":"ready","hasAudio":true,"hasTranscript":false})");
}

// The limit is inclusive: 20,000 records are listed in full, and one more refuses the whole
// listing instead of cutting it short.
TEST(MeetingLibraryList, HoldsTwentyThousandRecordsAndRefusesOneMore) {
  MeetingLibraryFolder library;
  for (std::size_t i = 0; i < kMeetingLibraryMaxRecords; ++i) {
    const std::string id = "m" + std::to_string(i);
    // Written directly as text, since saving this many records through the library one by one
    // would be slow.
    std::ofstream(library.folder() / (id + ".json")) << meeting_record_text(id);
  }
  auto full = list_meetings(library.meetings);
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->rows.size(), kMeetingLibraryMaxRecords);

  std::ofstream(library.folder() / "one-more.json") << meeting_record_text("one-more");
  auto over = list_meetings(library.meetings);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "The meeting library exceeds the 20,000-record limit.");
}

// One damaged file must not hide the other meetings. It is left out and left alone, and reported
// once, both in the listing's messages and on standard error.
TEST(MeetingLibraryList, LeavesOutUnreadableRecordsUntouchedAndReportsEachOnce) {
  MeetingLibraryFolder library;
  library.store(meeting_created_at("kept", "2026-03-02T09:00:00Z"));
  struct Unreadable {
    std::string name;
    std::string bytes;
  };
  // Four different reasons: JSON that breaks off, a record whose id is not its file's name, a name
  // that is no valid identifier although the id inside agrees with it, and a name that is not
  // UTF-8.
  const std::vector<Unreadable> unreadable = {
      {"broken.json", "{\"schemaVersion\":1,"},
      {"mismatched.json", meeting_record_text("someone-else")},
      {"with space.json", meeting_record_text("with space")},
      {"\xff\xfe.json", meeting_record_text("kept")},
  };
  for (const Unreadable& file : unreadable) testing::write_file(library.folder() / file.name, file.bytes);

  ::testing::internal::CaptureStderr();
  // Two listings of the same unchanged folder, with one capture around both, so that the line
  // count below covers the two together.
  auto first = list_meetings(library.meetings);
  auto second = list_meetings(library.meetings);
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(listed_meeting_ids(*first), std::vector<std::string>{"kept"});
  EXPECT_EQ(listed_meeting_ids(*second), std::vector<std::string>{"kept"});

  // Each file once, with the reader's own text; the second listing tells nothing new.
  std::multiset<std::string> messages(first->unlisted_messages.begin(), first->unlisted_messages.end());
  std::multiset<std::string> expected;
  for (const char* id : {"mismatched", "with space"}) {
    // The expected text is taken from read_meeting_record() itself, so the test holds the listing
    // to the reader's wording without repeating it here.
    std::string reader = read_meeting_record(library.meetings.store, id).error().message;
    expected.insert(std::string(kUnlistedMeetingPrefix) + reader);
  }
  expected.insert(std::string(kUnlistedMeetingPrefix) + "A meeting filename is invalid.");
  std::string broken_text = read_meeting_record(library.meetings.store, "broken").error().message;
  expected.insert(std::string(kUnlistedMeetingPrefix) + broken_text);
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(read_meeting_record(library.meetings.store, "with space").error().message, "Invalid record identifier.");
  EXPECT_TRUE(second->unlisted_messages.empty());
  // Four files make four lines over both listings. Eight would mean that the second one had told
  // everything again.
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 4) << told;
  EXPECT_NE(told.find("broken.json"), std::string::npos) << told;

  for (const Unreadable& file : unreadable) {
    EXPECT_EQ(testing::read_file(library.folder() / file.name), file.bytes) << "never touched: " << file.name;
  }
  // A file that changes is told again.
  testing::write_file(library.folder() / "broken.json", "{\"schemaVersion\":");
  auto third = list_meetings(library.meetings);
  ASSERT_TRUE(third.has_value()) << third.error().message;
  ASSERT_EQ(third->unlisted_messages.size(), 1u);
  EXPECT_TRUE(third->unlisted_messages[0].starts_with(kUnlistedMeetingPrefix));
}

// The meetings folder is never created here. That is a failure of the listing as a whole, unlike
// an unreadable record, which is only left out.
TEST(MeetingLibraryList, AMissingFolderStillFailsTheWholeListing) {
  testing::TempDir temp;
  MeetingLibraryContext meetings{.store = make_data_store(temp.path())};
  auto listing = list_meetings(meetings);
  ASSERT_FALSE(listing.has_value());
  EXPECT_TRUE(listing.error().message.starts_with("Cannot list meetings: ")) << listing.error().message;
}

// ---- save_meeting ----------------------------------------------------------------------------

TEST(MeetingLibrarySave, StoresTheEditsAndDerivesTitleFlagAndStatus) {
  struct Case {
    std::string name;
    MeetingRecord start;
    bool with_audio;
    MeetingEdit edit;
    std::string error;  // empty: saved
    std::string title;
    bool title_user_edited;
    std::string status;
    bool has_transcript;
    std::optional<std::string> cleaned;
  };
  // The title is marked as not edited by the user, so the cases can show which edits set that
  // flag: a new title does, the same title with spaces around it does not.
  MeetingRecord untitled = testing::meeting_in_status("m", "transcribed");
  untitled.title_user_edited = false;
  untitled.detail.transcript = "Hello.";
  untitled.detail.cleaned_transcript = "Hello, cleaned.";
  // One byte above the cap, the smallest text that has to be refused.
  const std::string too_long(kTextFieldCapBytes + 1, 'a');
  // An edit lists title, transcript, notes and cleaned transcript. A cleaned transcript of nullopt
  // keeps the stored one, whereas an empty string replaces it, as the case with audio shows.
  const std::vector<Case> cases = {
      {"an unchanged title with spaces",
       untitled,
       false,
       {"  Weekly planning  ", "Hello.", "", std::nullopt},
       "",
       "Weekly planning",
       false,
       "transcribed",
       true,
       "Hello, cleaned."},
      {"a new title",
       untitled,
       false,
       {"  Retro  ", "Hello.", "", std::nullopt},
       "",
       "Retro",
       true,
       "transcribed",
       true,
       "Hello, cleaned."},
      {"empty texts on a meeting with audio",
       untitled,
       true,
       {"Weekly planning", "", "", std::string()},
       "",
       "Weekly planning",
       false,
       "ready",
       false,
       ""},
      {"notes",
       untitled,
       false,
       {"Weekly planning", "Hello.", "- Decide.", "New cleaned."},
       "",
       "Weekly planning",
       false,
       "processed",
       true,
       "New cleaned."},
      {"a busy meeting",
       testing::meeting_in_status("m", "transcribing"),
       false,
       {"Retro", "", "", std::nullopt},
       "Finish or cancel the current meeting operation before editing.",
       "Weekly planning",
       true,
       "transcribing",
       false,
       std::nullopt},
      {"a blank title",
       untitled,
       false,
       {"   ", "", "", std::nullopt},
       "Meeting titles must contain 1\u20131,024 bytes without control characters.",
       "Weekly planning",
       false,
       "transcribed",
       true,
       "Hello, cleaned."},
      {"a transcript over the limit",
       untitled,
       false,
       {"Retro", too_long, "", std::nullopt},
       "Transcript exceeds the 2 MiB text limit or contains a null character.",
       "Weekly planning",
       false,
       "transcribed",
       true,
       "Hello, cleaned."},
      {"notes with a null character",
       untitled,
       false,
       {"Retro", "", std::string("a\0b", 3), std::nullopt},
       "Notes exceeds the 2 MiB text limit or contains a null character.",
       "Weekly planning",
       false,
       "transcribed",
       true,
       "Hello, cleaned."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    MeetingLibraryFolder library;
    library.store(item.start);
    // The audio decides between statuses only when no text is left, so just one case needs a
    // track.
    if (item.with_audio) library.write_track("m", 1.0);
    auto saved = save_meeting(library.meetings, "m", item.edit);
    // A saved edit counts as an empty message, so one comparison covers success, failure and the
    // exact text.
    EXPECT_EQ(saved ? std::string() : saved.error().message, item.error);
    MeetingRecord stored = library.load("m");
    EXPECT_EQ(stored.detail.title, item.title);
    EXPECT_EQ(stored.title_user_edited, item.title_user_edited);
    EXPECT_EQ(stored.detail.status, item.status);
    EXPECT_EQ(stored.detail.has_transcript, item.has_transcript);
    EXPECT_EQ(stored.detail.cleaned_transcript, item.cleaned);
    if (saved) {
      // The returned detail must be what was stored, with the trimmed title and the derived
      // status, and not an echo of the edit.
      EXPECT_EQ(*saved, stored.detail);
    }
  }
}

// The id does not exist, so a message about the text proves that the check comes first. The load
// would have failed with another one.
TEST(MeetingLibrarySave, RefusesAnOversizedTextBeforeReadingTheRecord) {
  MeetingLibraryFolder library;
  // No such record: the text check answers before the load would.
  auto saved =
      save_meeting(library.meetings, "missing", MeetingEdit{"Retro", "", "", std::string(kTextFieldCapBytes + 1, 'x')});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "Cleaned transcript exceeds the 2 MiB text limit or contains a null character.");
}

// ---- Speakers --------------------------------------------------------------------------------

constexpr std::string_view kLabelledTranscript =
    "[0:01] Speaker 1: Hello.\n"
    "[0:05] Speaker 2: Hi there: all.\n"
    "\n"
    "[1:02:03]   Speaker 2  : Bye.\n"
    "Speaker 2: no time code.\n"
    "[0:x] Speaker 4: not a time code.\n"
    "[] Speaker 5: empty brackets.\n"
    "[0:09]Speaker 3:x";

// A line counts when it begins with a time code in brackets, followed by a label and a colon. The
// text after that colon may hold further colons, spaces around the label are dropped, and the
// space after the bracket may be missing, as in the last line.
TEST(MeetingSpeakers, CountsLabelledLinesByLabelInOrderOfFirstAppearance) {
  EXPECT_EQ(count_speaker_passages(kLabelledTranscript),
            (std::vector<SpeakerPassages>{{"Speaker 1", 1}, {"Speaker 2", 2}, {"Speaker 3", 1}}));
  // The longest label is 64 bytes. The line with 65 is not counted at all, rather than counted
  // under a shortened label.
  const std::string long_label = "[0:01] " + std::string(65, 'a') + ": text\n[0:02] " + std::string(64, 'b') + ": x";
  EXPECT_EQ(count_speaker_passages(long_label), (std::vector<SpeakerPassages>{{std::string(64, 'b'), 1}}));
  // A colon alone makes no label; without a time code the line is plain text.
  EXPECT_TRUE(count_speaker_passages("Plain text: with a colon.").empty());

  MeetingLibraryFolder library;
  MeetingRecord record = testing::meeting_in_status("m", "transcribed");
  // The same text again through a stored meeting, to check that the saved transcript is read and
  // how the counts are written as JSON.
  record.detail.transcript = std::string(kLabelledTranscript);
  library.store(record);
  auto speakers = meeting_speakers(library.meetings, "m");
  ASSERT_TRUE(speakers.has_value()) << speakers.error().message;
  EXPECT_EQ(json::write_compact(write_speaker_passages_json(*speakers)),
            R"([{"label":"Speaker 1","passages":1},{"label":"Speaker 2","passages":2},)"
            R"({"label":"Speaker 3","passages":1}])");
}

// Both the transcript and the cleaned transcript are changed. A line without a time code keeps
// "Speaker 2", since the count does not treat it as labelled either.
TEST(MeetingSpeakers, RenamesEveryLineOfALabelAfterItsTimeCode) {
  MeetingLibraryFolder library;
  MeetingRecord record = testing::meeting_in_status("m", "transcribed");
  record.detail.transcript = std::string(kLabelledTranscript);
  record.detail.cleaned_transcript = "[0:05] Speaker 2: Hi there, all.\n[0:07] Speaker 1: Yes.";
  library.store(record);

  // The spaces around the new name are trimmed before it is written.
  auto renamed = rename_meeting_speaker(library.meetings, "m", "Speaker 2", "  Alice  ");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message;
  // In the third labelled line the spaces around the old label disappear too: "[1:02:03]   Speaker
  // 2  : Bye." becomes "[1:02:03] Alice: Bye." All other lines stay as they were, down to the
  // missing space in the last one.
  const std::string expected =
      "[0:01] Speaker 1: Hello.\n"
      "[0:05] Alice: Hi there: all.\n"
      "\n"
      "[1:02:03] Alice: Bye.\n"
      "Speaker 2: no time code.\n"
      "[0:x] Speaker 4: not a time code.\n"
      "[] Speaker 5: empty brackets.\n"
      "[0:09]Speaker 3:x";
  MeetingDetail stored = library.load("m").detail;
  EXPECT_EQ(stored.transcript, expected);
  EXPECT_EQ(stored.cleaned_transcript, "[0:05] Alice: Hi there, all.\n[0:07] Speaker 1: Yes.");
  // Renaming is no edit of the content, so the status does not move.
  EXPECT_EQ(stored.status, "transcribed");
  EXPECT_EQ(*renamed, stored);
}

// Covers the three kinds of refusal: a name that would not be a valid label, a label that is not
// in the transcript, and a meeting in the middle of an operation.
TEST(MeetingSpeakers, RefusesRenamesItCannotMake) {
  struct Case {
    std::string name;
    std::string transcript;
    std::string status;
    std::string id;
    std::string from;
    std::string to;
    std::string error;
  };
  const std::string bad_name = "Speaker names must be 1\u201348 bytes without colons, brackets or control characters.";
  // A colon or bracket in a name would change how the line is read the next time, since these
  // characters mark where the label begins and ends. The C1 control character takes two bytes in
  // UTF-8, so a check of single ASCII bytes would not find it.
  const std::vector<Case> cases = {
      {"an unknown label", std::string(kLabelledTranscript), "transcribed", "m", "Bob", "Alice",
       "No passages are labeled \u201cBob\u201d. Labels: Speaker 1, Speaker 2, Speaker 3."},
      {"a label compared exactly", std::string(kLabelledTranscript), "transcribed", "m", "speaker 2", "Alice",
       "No passages are labeled \u201cspeaker 2\u201d. Labels: Speaker 1, Speaker 2, Speaker 3."},
      {"no labels at all", "Plain text.\nMore: text.", "transcribed", "m", "Speaker 1", "Alice",
       "This transcript has no speaker labels."},
      {"a busy meeting", std::string(kLabelledTranscript), "processingNotes", "m", "Speaker 1", "Alice",
       "Finish or cancel the current meeting operation before editing."},
      // The name is checked before the record is read: no record of this id exists.
      {"a 49-byte name", "", "", "missing", "Speaker 1", std::string(49, 'n'), bad_name},
      {"a colon", "", "", "missing", "Speaker 1", "Alice: Smith", bad_name},
      {"a bracket", "", "", "missing", "Speaker 1", "[Alice]", bad_name},
      {"a control character", "", "", "missing", "Speaker 1", "Ali\tce", bad_name},
      {"a C1 control character", "", "", "missing", "Speaker 1", "Ali\u0085ce", bad_name},
      {"a blank name", "", "", "missing", "Speaker 1", " \t ", bad_name},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    MeetingLibraryFolder library;
    if (item.id == "m") {
      MeetingRecord record = testing::meeting_in_status("m", item.status);
      record.detail.transcript = item.transcript;
      library.store(record);
    }
    // Kept as raw bytes, so that even a rewrite with equal meaning but another layout would be
    // noticed.
    const std::string before = item.id == "m" ? testing::read_file(library.folder() / "m.json") : "";
    auto renamed = rename_meeting_speaker(library.meetings, item.id, item.from, item.to);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().message, item.error);
    if (item.id == "m") {
      EXPECT_EQ(testing::read_file(library.folder() / "m.json"), before);
    }
  }
  MeetingLibraryFolder library;
  MeetingRecord record = testing::meeting_in_status("m", "transcribed");
  record.detail.transcript = "[0:01] Speaker 1: Hello.";
  library.store(record);
  // The other side of the limit: 48 bytes are accepted where 49 are refused above.
  EXPECT_TRUE(rename_meeting_speaker(library.meetings, "m", "Speaker 1", std::string(48, 'n')).has_value());
}

// ---- Speaker labels ------------------------------------------------------------------------

Segment spoken_segment(std::uint64_t id, float start, std::string text, std::optional<std::string> speaker) {
  // Every segment lasts one second; the cases depend on the start, which becomes the time code,
  // and on the label.
  return Segment{.id = id,
                 .start_seconds = start,
                 .end_seconds = start + 1,
                 .text = std::move(text),
                 .speaker = std::move(speaker)};
}

// What two_voice_segments() looks like with labels on: starts of 1 and 5 s become [0:01] and
// [0:05], with a blank line between the voices. A transcript that differs from this by more than
// white space counts as edited.
constexpr std::string_view kLabelledRendering = "[0:01] Speaker 1: Hello there.\n\n[0:05] Speaker 2: Hi.";

// Holds the one meeting "m" together with the saved recognition from which its transcript can be
// rendered again.
struct LabelledMeetingFolder {
  MeetingLibraryFolder library;

  // A meeting transcribed with labels on, whose saved_recognition file is `file`.
  void store(const json::Value& file, std::string transcript = std::string(kLabelledRendering),
             std::optional<std::string> cleaned = std::nullopt, std::string status = "transcribed") {
    MeetingRecord record = testing::meeting_in_status("m", std::move(status));
    record.detail.transcript = std::move(transcript);
    record.detail.cleaned_transcript = std::move(cleaned);
    record.detail.speaker_labels = true;
    record.recognition_file = "r1.json";
    library.store(record);
    std::filesystem::create_directories(library.folder() / "m.asr");
    ASSERT_TRUE(write_json_value_file(library.meetings.store, library.folder() / "m.asr" / "r1.json", file));
  }
};

// Goes through the encoder of the application, so the cases begin with a valid file and damage
// only the one key they are about.
json::Value saved_recognition(std::vector<Segment> segments, std::string raw = "Hello there. Hi.",
                              std::optional<std::string> guarded = std::nullopt) {
  MeetingRecognitionFile file;
  file.created_at = "2026-03-02T09:10:00Z";
  file.model = "whisper-small";
  file.raw = std::move(raw);
  file.guarded = std::move(guarded);
  file.segments = std::move(segments);
  return meeting_recognition_file_to_json(file);
}

// Two segments with different detected voices, the least that labels need.
std::vector<Segment> two_voice_segments() {
  return {spoken_segment(0, 1, "Hello there.", "Speaker 1"), spoken_segment(1, 5, "Hi.", "Speaker 2")};
}

// Rendering replaces the transcript and drops the cleaned one. If that would lose something, an
// edit or a cleaned text, the change needs a confirmation; without it the call fails and the
// record stays as it is.
TEST(MeetingSpeakerLabels, RendersTheSavedRecognitionAgainOrSaysWhyNot) {
  const std::string rebuilds = "Changing speaker labels rebuilds the transcript and replaces your edits.";
  // Three damaged copies of a good file: the text missing, the text a number, and the segments
  // missing. The first two share a message, and the third is tried after the table because its
  // message ends in the reader's own text.
  json::Value without_text = saved_recognition(two_voice_segments());
  without_text.erase("raw");
  json::Value numeric_text = saved_recognition(two_voice_segments());
  numeric_text["raw"] = 5;
  json::Value without_segments = saved_recognition(two_voice_segments());
  without_segments.erase("segments");
  struct Case {
    std::string name;
    json::Value file;
    std::string transcript;
    std::optional<std::string> cleaned;
    std::string status;
    bool enabled;
    bool confirmed;
    std::string error;  // empty: changed
    std::string transcript_after;
  };
  const std::string labelled(kLabelledRendering);
  // With labels off the transcript becomes the guarded text if there is one, otherwise the raw
  // text. The confirmed flag helps only against lost edits: the last four cases pass it and are
  // refused nevertheless. In "one voice" the label Alice does not count as a detected voice.
  const std::vector<Case> cases = {
      {"labels off", saved_recognition(two_voice_segments()), labelled, std::nullopt, "transcribed", false, false, "",
       "Hello there. Hi."},
      {"the guarded text over the raw one", saved_recognition(two_voice_segments(), "Raw words.", "Guarded words."),
       labelled, std::nullopt, "transcribed", false, false, "", "Guarded words."},
      {"white space alone is no edit", saved_recognition(two_voice_segments()),
       "[0:01]  Speaker 1: Hello there.\n[0:05] Speaker 2: Hi.", std::nullopt, "transcribed", false, false, "",
       "Hello there. Hi."},
      {"an edited transcript", saved_recognition(two_voice_segments()),
       "[0:01] Speaker 1: Hello everyone.\n\n[0:05] Speaker 2: Hi.", std::nullopt, "transcribed", false, false,
       rebuilds, ""},
      {"an edited transcript, confirmed", saved_recognition(two_voice_segments()), "[0:01] Speaker 1: Hello everyone.",
       std::nullopt, "transcribed", false, true, "", "Hello there. Hi."},
      {"a stored cleaned transcript", saved_recognition(two_voice_segments()), labelled, "Hello there, hi.",
       "transcribed", false, false, rebuilds, ""},
      {"a stored cleaned transcript, confirmed", saved_recognition(two_voice_segments()), labelled, "Hello there, hi.",
       "transcribed", false, true, "", "Hello there. Hi."},
      {"one voice",
       saved_recognition({spoken_segment(0, 1, "Hello there.", "Speaker 1"), spoken_segment(1, 5, "Hi.", "Alice")}),
       labelled, std::nullopt, "transcribed", false, true, "Speaker labels need at least two detected voices.", ""},
      {"no text in the file", without_text, labelled, std::nullopt, "transcribed", false, true,
       "Cannot read saved recognition text.", ""},
      {"a text that is no string", numeric_text, labelled, std::nullopt, "transcribed", false, true,
       "Cannot read saved recognition text.", ""},
      {"a busy meeting", saved_recognition(two_voice_segments()), labelled, std::nullopt, "transcribing", false, true,
       "Finish or cancel the current meeting operation first.", ""},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    LabelledMeetingFolder meeting;
    meeting.store(item.file, item.transcript, item.cleaned, item.status);
    // Read before the change, to compare the file byte for byte after a refusal.
    const std::string before = testing::read_file(meeting.library.folder() / "m.json");
    auto changed = set_meeting_speaker_labels(meeting.library.meetings, "m", item.enabled, item.confirmed);
    MeetingDetail stored = meeting.library.load("m").detail;
    if (!item.error.empty()) {
      // A case that succeeds where it should not ends the whole test, since there is no error to
      // read.
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(changed.error().message, item.error);
      EXPECT_EQ(testing::read_file(meeting.library.folder() / "m.json"), before);
      continue;
    }
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(stored.transcript, item.transcript_after);
    // Gone also in the confirmed case that stored one, because it belonged to the transcript that
    // has just been replaced.
    EXPECT_EQ(stored.cleaned_transcript, std::nullopt);
    EXPECT_FALSE(stored.speaker_labels);
    EXPECT_TRUE(stored.has_transcript);
    EXPECT_EQ(stored.status, item.status);
    EXPECT_EQ(*changed, stored);
  }

  LabelledMeetingFolder unreadable;
  // The text is intact and only the segments are missing, so this failure belongs to the labels
  // and has its own beginning.
  unreadable.store(without_segments);
  auto segments = set_meeting_speaker_labels(unreadable.library.meetings, "m", false, true);
  ASSERT_FALSE(segments.has_value());
  EXPECT_TRUE(segments.error().message.starts_with("Cannot read saved speaker labels: ")) << segments.error().message;
}

// Asking for the setting the meeting already has is a success that changes nothing. The transcript
// here is edited and the call unconfirmed, so a rebuild would have been refused.
TEST(MeetingSpeakerLabels, AnUnchangedSettingOrAMissingRecognitionFile) {
  LabelledMeetingFolder meeting;
  meeting.store(saved_recognition(two_voice_segments()), "Edited by hand.");
  const std::string before = testing::read_file(meeting.library.folder() / "m.json");
  auto unchanged = set_meeting_speaker_labels(meeting.library.meetings, "m", true, false);
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message;
  EXPECT_EQ(unchanged->transcript, "Edited by hand.");
  EXPECT_EQ(testing::read_file(meeting.library.folder() / "m.json"), before);

  // Back on again after turning them off renders the labelled paragraphs.
  ASSERT_TRUE(set_meeting_speaker_labels(meeting.library.meetings, "m", false, true).has_value());
  // No confirmation this time: the transcript is now exactly what turning the labels off produced,
  // so nothing of the user's would be lost.
  auto on = set_meeting_speaker_labels(meeting.library.meetings, "m", true, false);
  ASSERT_TRUE(on.has_value()) << on.error().message;
  EXPECT_EQ(on->transcript, kLabelledRendering);

  MeetingLibraryFolder library;
  // This record names no recognition file, so there is nothing to render from, and the user is
  // told to transcribe again.
  library.store(testing::meeting_in_status("m", "transcribed"));
  auto missing = set_meeting_speaker_labels(library.meetings, "m", false, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "This meeting has no saved speaker labels. Transcribe it again first.");
}

// ---- delete_meeting --------------------------------------------------------------------------

struct StoredMeetingFiles {
  MeetingLibraryFolder library;
  std::filesystem::path legacy;
  std::filesystem::path source;

  StoredMeetingFiles() {
    MeetingRecord record = testing::meeting_in_status("m", "ready");
    legacy = library.data / "elsewhere" / "legacy.wav";
    source = library.data / "elsewhere" / "source.mp4";
    // The legacy track and the source media lie in another folder under the data path. The record
    // holds their paths but does not own them.
    library.write_track_file(legacy, 0.5);
    testing::write_file(source, "media");
    record.legacy_audio = legacy;
    record.source_media = source;
    library.store(record);
    // The four names a track can have beside its record, in the order in which they are removed.
    for (const char* suffix : {".wav", ".mic.wav", ".system.wav", ".import.wav"}) {
      library.write_track_file(library.folder() / (std::string("m") + suffix), 0.5);
    }
    testing::write_file(library.folder() / "m.asr" / "r1.json", "{}");
    testing::write_file(library.folder() / "m.asr" / "r2.json", "{}");
    // Left in the folder so that a deletion reaching too far would show in the list of names.
    library.store(testing::meeting_in_status("other", "ready"));
  }

  std::vector<std::string> meeting_files() const { return testing::names_in(library.folder()); }
};

// Owned files are those named after the meeting in the library's folder; paths written in the
// record are left alone even when they exist.
TEST(MeetingLibraryDelete, RemovesEveryOwnedFileAndLeavesTheLegacyAndSourcePaths) {
  StoredMeetingFiles stored;
  const auto before = stored.library.meetings.counter->load();
  auto deleted = delete_meeting(stored.library.meetings, "m");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(stored.meeting_files(), (std::vector<std::string>{"other.json"}));
  EXPECT_TRUE(std::filesystem::exists(stored.legacy));
  EXPECT_TRUE(std::filesystem::exists(stored.source));
  // A deletion raises the library's change counter by exactly one, not once per removed file.
  EXPECT_EQ(stored.library.meetings.counter->load(), before + 1);

  // The record is gone, so a second deletion fails instead of passing as a success.
  auto again = delete_meeting(stored.library.meetings, "m");
  EXPECT_FALSE(again.has_value());
}

// While an operation runs, deleting only asks it to stop, because it may still be using the files.
// They can go once the operation has reported its end.
TEST(MeetingLibraryDelete, ARunningTranscriptionIsCancelledFirstAndRemovedOnTheSecondDelete) {
  StoredMeetingFiles stored;
  // Puts the meeting into the "transcribing" status and hands back the cancel flag that the
  // deletion is expected to raise.
  auto begun = begin_meeting_operation(stored.library.meetings, "m", "transcribing");
  ASSERT_TRUE(begun.has_value()) << begun.error().message;
  const auto files = stored.meeting_files();

  auto first = delete_meeting(stored.library.meetings, "m");
  ASSERT_FALSE(first.has_value());
  // The call counts as failed although it did something: the flag is up and the status is
  // "cancelled", but each file is still there.
  EXPECT_EQ(first.error().message, "The meeting is still stopping. Delete it again after the operation finishes.");
  EXPECT_TRUE(begun->cancel->load());
  EXPECT_EQ(stored.library.load("m").detail.status, "cancelled");
  EXPECT_EQ(stored.meeting_files(), files);

  // Plays the part of the worker that ends after the cancel. The answer is the general text for a
  // cancelled operation and not the failure passed in, and from here on the meeting is no longer
  // held.
  auto finished = finish_meeting_operation(stored.library.meetings, "m", begun->cancel,
                                           fail("Transcription cancelled."), ModelTextKind::Transcript);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message, "Meeting operation cancelled.");
  auto second = delete_meeting(stored.library.meetings, "m");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(stored.meeting_files(), (std::vector<std::string>{"other.json"}));
}

// A recording that is still being saved is not even cancelled. The second half shows that the
// history folder is removed only when it is empty, so files of unknown origin survive.
TEST(MeetingLibraryDelete, RefusesAFinalizingRecordAndStopsAtAForeignHistoryFile) {
  MeetingLibraryFolder library;
  library.store(testing::meeting_in_status("f", "finalizing"));
  auto finalizing = delete_meeting(library.meetings, "f");
  ASSERT_FALSE(finalizing.has_value());
  EXPECT_EQ(finalizing.error().message, "Wait for the recording to finish saving before cancelling or deleting it.");

  StoredMeetingFiles stored;
  testing::write_file(stored.library.folder() / "m.asr" / "notes.txt", "mine");
  // A folder whose name ends like a history file, with something in it. It is not taken for one
  // and stays where it is.
  testing::write_file(stored.library.folder() / "m.asr" / "folder.json" / "inner", "x");
  auto deleted = delete_meeting(stored.library.meetings, "m");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().message.starts_with("Cannot remove transcript history directory: "))
      << deleted.error().message;
  // The tracks and the two history files were removed before the folder refused. The record is
  // still there, as it comes after the folder, so the meeting remains visible and can be deleted
  // again.
  EXPECT_EQ(stored.meeting_files(), (std::vector<std::string>{"m.asr", "m.json", "other.json"}));
  EXPECT_EQ(testing::names_in(stored.library.folder() / "m.asr"),
            (std::vector<std::string>{"folder.json", "notes.txt"}));
  EXPECT_EQ(stored.library.load("m").detail.id, "m");
}

// Repeats the deletion eight times and lets another step fail each time. The steps before it are
// done, the failing one and all later ones are not, and the record can be loaded in every case.
TEST(MeetingLibraryDelete, AFailedRemovalKeepsTheRecordAndEveryLaterFile) {
  // The removals in their order, and the text of a failure at each.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"m.wav", "Cannot remove owned meeting audio: "},
      {"m.mic.wav", "Cannot remove owned meeting audio: "},
      {"m.system.wav", "Cannot remove owned meeting audio: "},
      {"m.import.wav", "Cannot remove owned meeting audio: "},
      {"m.asr/r1.json", "Cannot remove transcript history: "},
      {"m.asr/r2.json", "Cannot remove transcript history: "},
      {"m.asr", "Cannot remove transcript history directory: "},
      {"m.json", "Cannot remove the meeting record: "},
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    SCOPED_TRACE(order[k].first);
    StoredMeetingFiles stored;
    std::vector<std::string> removed;
    // Notes each path relative to the library and removes the file for real, except in call k + 1,
    // which reports a refusal and touches nothing. With k = 0 the first removal fails already;
    // with k = 7 only the record is left.
    library_detail::RemoveFile remove = [&](const std::filesystem::path& path) -> std::error_code {
      removed.push_back(std::filesystem::relative(path, stored.library.folder()).string());
      if (removed.size() == k + 1) return std::make_error_code(std::errc::permission_denied);
      std::error_code error;
      std::filesystem::remove(path, error);
      return error;
    };
    auto deleted = library_detail::delete_meeting(stored.library.meetings, "m", remove);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message, order[k].second + std::make_error_code(std::errc::permission_denied).message());
    // The failing path is included and nothing after it, which proves that the deletion stops at
    // the first error.
    std::vector<std::string> expected_order;
    for (std::size_t i = 0; i <= k; ++i) expected_order.push_back(order[i].first);
    EXPECT_EQ(removed, expected_order);
    // Starts at k, so the file whose removal failed is itself expected to be there.
    for (std::size_t i = k; i < order.size(); ++i) {
      EXPECT_TRUE(std::filesystem::exists(stored.library.folder() / order[i].first)) << order[i].first;
    }
    EXPECT_EQ(stored.library.load("m").detail.id, "m");
  }
}

// Two things that can stand where a track should be. A folder is passed over and the deletion goes
// on; a symbolic link refuses it as a whole.
TEST(MeetingLibraryDelete, SkipsTracksThatAreNoRegularFilesAndRefusesLinkedOnes) {
  MeetingLibraryFolder library;
  library.store(testing::meeting_in_status("m", "ready"));
  std::filesystem::create_directories(library.folder() / "m.mic.wav");
  auto deleted = delete_meeting(library.meetings, "m");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  // The folder with the track's name is all that remains: it did not keep the record from being
  // removed.
  EXPECT_EQ(testing::names_in(library.folder()), (std::vector<std::string>{"m.mic.wav"}));

  library.store(testing::meeting_in_status("n", "ready"));
  testing::write_file(library.data / "outside.wav", "RIFF");
  // The link has an owned name, but its target lies outside the meetings folder.
  std::filesystem::create_symlink(library.data / "outside.wav", library.folder() / "n.system.wav");
  auto linked = delete_meeting(library.meetings, "n");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message, "Linked files cannot be modified through the app data store.");
  // Neither the record nor the target may be affected by the refusal.
  EXPECT_TRUE(std::filesystem::exists(library.folder() / "n.json"));
  EXPECT_TRUE(std::filesystem::exists(library.data / "outside.wav"));
}

}  // namespace
}  // namespace murmlet
