/*
 * Checks the export of a meeting's audio from the whole operation down to its parts: the export by
 * meeting id, the rules for a destination, the identity of two files, and the copy through a
 * temporary file. Most tests are tables whose rows hold a function that arranges files in a fresh
 * fixture and returns the paths to use. The loop then makes the call and compares its error text,
 * where an empty text means success. After a refusal or failure the tests also look at what is on
 * disk, because an earlier export and the original recording must survive.
 */
#include "meeting_export/audio_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "meetings/meeting_record.h"
#include "platform/file_reading.h"
#include "support/error_text.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kStopText = "Stop the recording before exporting its audio.";
constexpr std::string_view kNoAudioText = "This meeting has no saved audio for the selected source.";
constexpr std::string_view kNotWavText =
    "The saved audio for this meeting is not in WAV format, so it cannot be exported as an original WAV recording.";
// Expected for a destination that is one of the meeting's own files, by whatever name it is
// reached.
constexpr std::string_view kOwnMediaText =
    "The export destination is original meeting media. Choose a different filename.";
// Expected for a symbolic link that does not lead to the meeting's own media, including one that
// leads nowhere.
constexpr std::string_view kLinkedText = "Cannot overwrite a linked destination file.";
constexpr std::string_view kIncompleteText = "The exported audio is incomplete. The original recording was preserved.";

// Bytes that differ from position to position, so a copy that drops or repeats a block shows.
std::string audio_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The product repeats every 256 bytes, so the second term shifts the pattern by one for each
  // block of 65,536. Positions 0, 1 and 2 give 0, 131 and 6, while position 65,536 gives 1 and not
  // 0, so two such blocks cannot be swapped unnoticed.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 65'536) & 0xff);
  return bytes;
}

// A data folder with its meetings and migrations folders, and a folder outside it where the
// user's exports and a legacy library live.
struct ExportFixture {
  // Declared first because the paths below are built from it, and destroyed last for the same
  // reason.
  TempDir temp;
  fs::path data = temp / "data";
  fs::path outside = temp / "outside";
  MeetingLibraryContext meetings;

  ExportFixture() {
    fs::create_directories(data / "meetings");
    fs::create_directories(data / "migrations");
    fs::create_directories(outside);
    // The store is made on the data folder only, so everything under outside counts as the user's
    // own space.
    meetings.store = make_data_store(data);
  }

  const DataStore& store() const { return meetings.store; }
  fs::path track(std::string_view name) const { return data / "meetings" / name; }

  // The assertion leaves only this function, not the calling test; the failure is still recorded,
  // but the case goes on.
  void save(const MeetingRecord& record) const { ASSERT_EQ(error_of(write_meeting_record(meetings, record)), ""); }

  // The text is written as given, so a case can store a record that is malformed or has the wrong
  // shape.
  void add_migration(std::string_view name, std::string_view text) const {
    write_file(data / "migrations" / name, text);
  }
};

// The id must stay "m1": the cases name the track m1.wav after it and export by that id.
MeetingRecord meeting(std::string_view status = "ready") {
  MeetingRecord record;
  record.detail.id = "m1";
  record.detail.title = "Weekly sync";
  record.detail.created_at = "2026-01-05T09:03:07Z";
  record.detail.duration_seconds = 3;
  record.detail.status = std::string(status);
  record.detail.source = "both";
  record.outages_recorded = true;
  return record;
}

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : testing::names_in(folder)) {
    // Leftovers are recognised by this prefix alone. If the exporter named its temporaries
    // differently, the checks for an empty list would pass without proving anything.
    if (name.starts_with(".murmlet-")) found.push_back(name);
  }
  return found;
}

struct ExportCase {
  std::string name;
  // Puts the meeting and its files in place; the destination to export to.
  std::function<fs::path(const ExportFixture&)> arrange;
  // A view, so it has to refer to text that outlives the table, such as the constants above.
  std::string_view expected_error;  // empty: the export succeeds
};

TEST(MeetingAudioExport, RefusesOrExportsAsTheMeetingAndDestinationRequire) {
  // Larger than 65,536 bytes, so the content reaches the second block of the pattern.
  const std::string mixed_bytes = audio_bytes(70'000);
  auto with_mixed = [&](const ExportFixture& f, std::string_view status) {
    f.save(meeting(status));
    write_file(f.track("m1.wav"), mixed_bytes);
  };
  // Saves a record that points to a file outside the data folder and writes no m1.wav, which
  // leaves the legacy file as the only mixed track to export.
  auto with_legacy_mixed = [&](const ExportFixture& f, std::string_view file_name) {
    MeetingRecord record = meeting();
    record.legacy_audio = f.outside / "legacy" / file_name;
    write_file(*record.legacy_audio, mixed_bytes);
    f.save(record);
  };
  const std::vector<ExportCase> cases = {
      {"a recording meeting, even with no destination",
       [&](const ExportFixture& f) {
         // The audio exists and the destination is empty, yet the recording message is expected:
         // the meeting's state is judged before the destination.
         with_mixed(f, "recording");
         return fs::path();
       },
       kStopText},
      {"a finalizing meeting, even with a destination in the data folder",
       [&](const ExportFixture& f) {
         with_mixed(f, "finalizing");
         // This destination would be refused by itself, so the expected text again shows that the
         // state comes first.
         return f.data / "out.wav";
       },
       kStopText},
      {"an importing meeting exports",
       [&](const ExportFixture& f) {
         with_mixed(f, "importing");
         return f.outside / "out.wav";
       },
       ""},
      {"a legacy mixed track named .WAV exports",
       [&](const ExportFixture& f) {
         // The ending is compared without regard to case.
         with_legacy_mixed(f, "old.WAV");
         return f.outside / "out.wav";
       },
       ""},
      {"a legacy mixed track named .m4a",
       [&](const ExportFixture& f) {
         with_legacy_mixed(f, "old.m4a");
         return f.outside / "out.wav";
       },
       kNotWavText},
      {"a legacy mixed track whose name is only .wav",
       [&](const ExportFixture& f) {
         // A name that is only ".wav" has no extension by the rules of std::filesystem, so it does
         // not count as a WAV file.
         with_legacy_mixed(f, ".wav");
         return f.outside / "out.wav";
       },
       kNotWavText},
      {"no saved audio",
       [&](const ExportFixture& f) {
         f.save(meeting());
         return f.outside / "out.wav";
       },
       kNoAudioText},
      {"an empty mixed track",
       [&](const ExportFixture& f) {
         f.save(meeting());
         // A file of zero bytes is treated like a missing one, so no empty export is produced.
         write_file(f.track("m1.wav"), "");
         return f.outside / "out.wav";
       },
       kNoAudioText},
      {"a folder in the mixed track's place",
       [&](const ExportFixture& f) {
         f.save(meeting());
         fs::create_directories(f.track("m1.wav"));
         return f.outside / "out.wav";
       },
       kNoAudioText},
      {"over the legacy microphone track",
       [&](const ExportFixture& f) {
         // The track being exported is the mixed one, but the destination is another file of the
         // same meeting. Protection covers the meeting's other media as well as the file being
         // read.
         MeetingRecord record = meeting();
         record.legacy_microphone_audio = f.outside / "legacy" / "old.mic.wav";
         write_file(*record.legacy_microphone_audio, "microphone");
         f.save(record);
         write_file(f.track("m1.wav"), mixed_bytes);
         return *record.legacy_microphone_audio;
       },
       kOwnMediaText},
      {"over the imported source media",
       [&](const ExportFixture& f) {
         MeetingRecord record = meeting();
         record.source_media = f.outside / "media" / "talk.wav";
         write_file(*record.source_media, "original media");
         f.save(record);
         write_file(f.track("m1.wav"), mixed_bytes);
         return *record.source_media;
       },
       kOwnMediaText},
      {"over a hard link to the mixed track",
       [&](const ExportFixture& f) {
         with_mixed(f, "ready");
         // A hard link shares the file under a different name, so comparing paths would miss it
         // and replacing it must be refused.
         fs::create_hard_link(f.track("m1.wav"), f.outside / "linked.wav");
         return f.outside / "linked.wav";
       },
       kOwnMediaText},
      {"through a symbolic link to the legacy mixed track",
       [&](const ExportFixture& f) {
         with_legacy_mixed(f, "old.wav");
         // The link leads to the meeting's own audio, so the message about original media is
         // expected ahead of the one about linked files.
         fs::create_symlink(f.outside / "legacy" / "old.wav", f.outside / "pointer.wav");
         return f.outside / "pointer.wav";
       },
       kOwnMediaText},
      {"a new file beside the imported source media",
       [&](const ExportFixture& f) {
         MeetingRecord record = meeting();
         record.source_media = f.outside / "media" / "talk.wav";
         write_file(*record.source_media, "original media");
         f.save(record);
         write_file(f.track("m1.wav"), mixed_bytes);
         // Only the media file itself is protected, not the folder it lies in.
         return f.outside / "media" / "talk-export.wav";
       },
       ""},
      {"a symbolic link to an unrelated file",
       [&](const ExportFixture& f) {
         with_mixed(f, "ready");
         write_file(f.outside / "elsewhere.wav", "keep me");
         // The comparison after the export reads through this link, so it also proves that "keep
         // me" was not overwritten.
         fs::create_symlink(f.outside / "elsewhere.wav", f.outside / "pointer.wav");
         return f.outside / "pointer.wav";
       },
       kLinkedText},
      {"an existing regular file is replaced",
       [&](const ExportFixture& f) {
         with_mixed(f, "processed");
         write_file(f.outside / "out.wav", "an older export");
         return f.outside / "out.wav";
       },
       ""},
  };
  for (const ExportCase& test : cases) {
    SCOPED_TRACE(test.name);
    ExportFixture fixture;
    fs::path destination = test.arrange(fixture);
    // Taken after the case has arranged its files and before the export, so it holds what a
    // refusal must leave in place. A path that does not exist gives an empty text.
    std::string before = fs::exists(destination) ? read_file(destination) : "";
    auto exported = export_meeting_audio_file(fixture.meetings, "m1", destination);
    EXPECT_EQ(error_of(exported), test.expected_error);
    if (test.expected_error.empty()) {
      // Guards the dereference below; a failure ends the whole test.
      ASSERT_TRUE(exported);
      EXPECT_EQ(*exported, mixed_bytes.size());
      EXPECT_EQ(fs::file_size(destination), mixed_bytes.size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print 70,000 bytes of binary data.
      EXPECT_TRUE(read_file(destination) == mixed_bytes);
      EXPECT_EQ(temporaries_in(destination.parent_path()), std::vector<std::string>{});
    } else if (!destination.empty() && fs::exists(destination) && fs::is_regular_file(destination)) {
      EXPECT_TRUE(read_file(destination) == before) << "the refused destination was changed";
    }
  }
}

struct DestinationCase {
  std::string name;
  std::function<fs::path(const ExportFixture&)> arrange;
  std::string expected_error;  // empty: allowed
};

// Only the destination rules are called here, so no meeting is saved and nothing is written to the
// destination.
TEST(MeetingExportDestination, RefusesFoldersWithoutParentOrInsideProtectedData) {
  const std::string outside_data = "Choose an export destination outside the app data directory.";
  const std::string outside_legacy = "Choose an export destination outside the original legacy data directory.";
  auto legacy_record = [](const fs::path& root) {
    // Dumping the path as a JSON value adds its quotes and escapes, giving a record such as
    // {"schemaVersion": 1, "sourceRoot": "/old/library"}.
    return std::string("{\"schemaVersion\": 1, \"sourceRoot\": ") + json::Value(root.string()).dump() + "}";
  };
  const std::vector<DestinationCase> cases = {
      {"an empty path", [](const ExportFixture&) { return fs::path(); }, "Choose an export destination."},
      {"the root", [](const ExportFixture&) { return fs::path("/"); }, "Choose an export destination."},
      {"a bare file name", [](const ExportFixture&) { return fs::path("meeting.wav"); },
       "Cannot open export directory: No such file or directory"},
      {"a missing folder", [](const ExportFixture& f) { return f.outside / "missing" / "meeting.wav"; },
       "Cannot open export directory: No such file or directory"},
      {"a file outside", [](const ExportFixture& f) { return f.outside / "meeting.wav"; }, ""},
      {"the data folder itself", [](const ExportFixture& f) { return f.data / "meeting.wav"; }, outside_data},
      {"a folder inside the data folder", [](const ExportFixture& f) { return f.data / "meetings" / "meeting.wav"; },
       outside_data},
      {"the data folder through a link",
       [](const ExportFixture& f) {
         // The path as written lies outside the data folder; only resolving the link shows that
         // the file would land inside it.
         fs::create_directory_symlink(f.data / "meetings", f.outside / "shortcut");
         return f.outside / "shortcut" / "meeting.wav";
       },
       outside_data},
      {"a folder whose name only begins like the data folder's",
       [](const ExportFixture& f) {
         // "data2" begins with the text "data", so this passes only if whole path components are
         // compared and not a string prefix.
         fs::create_directories(f.temp / "data2");
         return f.temp / "data2" / "meeting.wav";
       },
       ""},
      {"inside a legacy root",
       [&](const ExportFixture& f) {
         // The destination is one level below the recorded root, so the protection must reach
         // subfolders too.
         fs::create_directories(f.outside / "legacy" / "sub");
         f.add_migration("legacy-v1-a.json", legacy_record(f.outside / "legacy"));
         return f.outside / "legacy" / "sub" / "meeting.wav";
       },
       outside_legacy},
      {"beside a legacy root",
       [&](const ExportFixture& f) {
         fs::create_directories(f.outside / "legacy");
         // The same prefix trap as with data2, this time for a legacy root.
         fs::create_directories(f.outside / "legacy-exports");
         f.add_migration("legacy-v1-a.json", legacy_record(f.outside / "legacy"));
         return f.outside / "legacy-exports" / "meeting.wav";
       },
       ""},
      {"inside a legacy root recorded through a link",
       [&](const ExportFixture& f) {
         // The record names the link while the destination names the real folder, so both have to
         // be resolved before they are compared.
         fs::create_directories(f.outside / "real-legacy");
         fs::create_directory_symlink(f.outside / "real-legacy", f.outside / "legacy-link");
         f.add_migration("legacy-v1-a.json", legacy_record(f.outside / "legacy-link"));
         return f.outside / "real-legacy" / "meeting.wav";
       },
       outside_legacy},
      {"a migration record that is not an object",
       [&](const ExportFixture& f) {
         // Valid JSON of the wrong shape protects nothing and does not block the export, unlike a
         // record that cannot be parsed.
         f.add_migration("legacy-v1-a.json", "[1, 2]");
         return f.outside / "meeting.wav";
       },
       ""},
      {"a migration record whose sourceRoot is not a text",
       [&](const ExportFixture& f) {
         f.add_migration("legacy-v1-a.json", "{\"sourceRoot\": 42}");
         return f.outside / "meeting.wav";
       },
       ""},
      {"a record not named exactly .json is not read",
       [&](const ExportFixture& f) {
         // Reading any of these three would change the result: the first would protect the very
         // folder being exported to, and the other two are not JSON. The name ".json" is passed
         // over because it has no extension.
         f.add_migration("legacy-v1-a.JSON", legacy_record(f.outside));
         f.add_migration("legacy-v1-b.json.bak", "not json");
         f.add_migration(".json", "not json");
         return f.outside / "meeting.wav";
       },
       ""},
      {"a linked migration record",
       [&](const ExportFixture& f) {
         // The recorded root has nothing to do with the destination, so the refusal can come only
         // from the record being a link that leaves the data folder.
         write_file(f.outside / "planted.json", legacy_record(f.temp / "nowhere"));
         fs::create_symlink(f.outside / "planted.json", f.data / "migrations" / "planted.json");
         return f.outside / "meeting.wav";
       },
       "The app data path points outside its owned directory."},
      {"no migrations folder",
       [](const ExportFixture& f) {
         // Without this folder it cannot be known which legacy roots to protect, so the export is
         // refused and the absence is not read as "none".
         fs::remove_all(f.data / "migrations");
         return f.outside / "meeting.wav";
       },
       "Cannot inspect legacy data protection: No such file or directory"},
  };
  for (const DestinationCase& test : cases) {
    SCOPED_TRACE(test.name);
    ExportFixture fixture;
    fs::path destination = test.arrange(fixture);
    EXPECT_EQ(error_of(check_export_destination(fixture.store(), destination)), test.expected_error);
  }
}

TEST(MeetingExportDestination, AnUnreadableMigrationRecordGivesItsReadFailure) {
  ExportFixture fixture;
  // The object is cut off after its key, so parsing must fail.
  fixture.add_migration("legacy-v1-a.json", "{\"sourceRoot\": ");
  // The expected text is taken from the reader itself, so the test requires the failure to be
  // passed on unchanged without fixing its wording.
  std::string read_failure =
      error_of(read_confined_data_file(fixture.store(), fixture.data / "migrations" / "legacy-v1-a.json"));
  // Without this check, a reader that accepted the record would make the comparison below succeed
  // with two empty texts.
  ASSERT_NE(read_failure, "");
  EXPECT_EQ(error_of(check_export_destination(fixture.store(), fixture.outside / "meeting.wav")), read_failure);
}

TEST(SameFile, MatchesOneFileByAnyNameAndNothingElse) {
  TempDir temp;
  write_file(temp / "a.wav", "a");
  // Holds the same byte as a.wav, so a comparison by content would wrongly match the two.
  write_file(temp / "b.wav", "a");
  fs::create_hard_link(temp / "a.wav", temp / "hard.wav");
  fs::create_symlink(temp / "a.wav", temp / "soft.wav");
  // The folder must exist, because the system resolves "sub/.." by walking through it.
  fs::create_directories(temp / "sub");
  EXPECT_TRUE(same_file(temp / "a.wav", temp / "a.wav"));
  EXPECT_TRUE(same_file(temp / "sub" / ".." / "a.wav", temp / "a.wav"));
  EXPECT_TRUE(same_file(temp / "hard.wav", temp / "a.wav"));
  EXPECT_TRUE(same_file(temp / "soft.wav", temp / "a.wav"));
  EXPECT_FALSE(same_file(temp / "b.wav", temp / "a.wav"));
  EXPECT_FALSE(same_file(temp / "missing.wav", temp / "a.wav"));
  // Even the same path twice does not match when no file is there: identity needs a file that can
  // be inspected.
  EXPECT_FALSE(same_file(temp / "missing.wav", temp / "missing.wav"));
  EXPECT_EQ(error_of(resolve_export_destination(temp / "missing.wav")),
            "Cannot resolve export destination: No such file or directory");
}

// A source of several buffers in a folder of its own, and a destination folder that already
// holds an earlier export.
struct CopyFixture {
  TempDir temp;
  fs::path source = temp / "library" / "m1.wav";
  fs::path folder = temp / "exports";
  fs::path destination = folder / "m1.wav";
  // Three full buffers and 123 bytes more, so the copy has to loop and also handle a last buffer
  // that is only partly filled.
  std::string source_bytes = audio_bytes(3 * kAudioExportBufferBytes + 123);
  fs::file_time_type source_modified;

  CopyFixture() {
    write_file(source, source_bytes);
    write_file(destination, "an earlier export");
    // Read only after the source has been written; otherwise every later comparison would fail.
    source_modified = fs::last_write_time(source);
  }

  void expect_source_untouched() const {
    EXPECT_TRUE(read_file(source) == source_bytes);
    // The time catches a rewrite with identical bytes, which the comparison of content would miss.
    EXPECT_EQ(fs::last_write_time(source), source_modified);
  }
};

TEST(CopyMeetingAudio, CopiesEveryByteWithTheUsersPermissionsAndLeavesNoTemporary) {
  // Fixes the mask for the test, as the expected permissions depend on it and it otherwise comes
  // from whoever runs the tests.
  testing::ScopedUmask mask(022);
  CopyFixture fixture;
  auto copied = copy_meeting_audio_safely(fixture.source, fixture.destination);
  ASSERT_EQ(error_of(copied), "");
  EXPECT_EQ(*copied, fixture.source_bytes.size());
  EXPECT_EQ(fs::file_size(fixture.destination), fixture.source_bytes.size());
  EXPECT_TRUE(read_file(fixture.destination) == fixture.source_bytes);
  EXPECT_EQ(temporaries_in(fixture.folder), std::vector<std::string>{});
  struct stat info {};
  ASSERT_EQ(::stat(fixture.destination.c_str(), &info), 0);
  // A new file's usual 0666 with 022 masked out gives 0644. A temporary left private at 0600 would
  // fail here. The 0777 removes the file type bits from the mode.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  fixture.expect_source_untouched();
}

struct CopyFailureCase {
  std::string name;
  // Replaces one call of the copy, given the fixture.
  std::function<void(AudioCopyCalls&, const CopyFixture&)> inject;
  std::string expected_error;
  // Set when the case itself changes the source, so that the check for an untouched source is left
  // out.
  bool source_grows = false;
};

TEST(CopyMeetingAudio, AFailureAfterTheTemporaryExistsRemovesItAndKeepsTheDestination) {
  // The replaced calls refer to this object to do the real work, so it must outlive the table.
  const AudioCopyCalls real = platform_audio_copy_calls();
  // Yields only a failure, without a value type. The functions below therefore name their return
  // type, which lets the same helper serve calls with different results.
  auto failing = [](int code) { return platform::system_failure(code); };
  const std::vector<CopyFailureCase> cases = {
      {"the source read fails on the second buffer",
       [&](AudioCopyCalls& calls, const CopyFixture&) {
         // The counter belongs to the stored function and survives between calls. The first read
         // goes through, so the failure comes when part of the audio has already been read.
         calls.read_source = [&, reads = 0](const platform::UniqueFd& file, void* buffer,
                                            std::size_t size) mutable -> platform::SystemResult<std::size_t> {
           if (++reads == 2) return failing(EIO);
           return real.read_source(file, buffer, size);
         };
       },
       "Cannot copy the meeting audio: Input/output error"},
      {"a write fails",
       [&](AudioCopyCalls& calls, const CopyFixture&) {
         calls.write_temporary = [&](const platform::UniqueFd&, std::string_view) -> platform::SystemResult<void> {
           return failing(ENOSPC);
         };
       },
       "Cannot copy the meeting audio: No space left on device"},
      {"the flush to disk fails",
       [&](AudioCopyCalls& calls, const CopyFixture&) {
         calls.sync_temporary = [&](const platform::UniqueFd&) -> platform::SystemResult<void> { return failing(EIO); };
       },
       "Cannot save data: Input/output error"},
      {"the written file cannot be inspected",
       [&](AudioCopyCalls& calls, const CopyFixture&) {
         calls.inspect_temporary = [&](const fs::path&) -> platform::SystemResult<platform::FileStatus> {
           return failing(EIO);
         };
       },
       "Cannot verify the exported audio: Input/output error"},
      {"the file system reports a shorter file",
       [&](AudioCopyCalls& calls, const CopyFixture&) {
         // The file is really complete; only the reported size is one byte short. The copy must
         // therefore compare the size found on disk and not just trust its writes.
         calls.inspect_temporary = [&](const fs::path& path) {
           auto status = real.inspect_temporary(path);
           if (status) status->size_bytes -= 1;
           return status;
         };
       },
       std::string(kIncompleteText)},
      {"the source grows while it is copied",
       [&](AudioCopyCalls& calls, const CopyFixture& f) {
         // On the first read only, 10 bytes are added before the real read runs, so the copy meets
         // more data than the source held before.
         calls.read_source = [&, grown = false](const platform::UniqueFd& file, void* buffer,
                                                std::size_t size) mutable {
           if (!grown) {
             grown = true;
             std::FILE* appender = std::fopen(f.source.c_str(), "ab");
             std::fputs("more audio", appender);
             // Closing flushes the added text to the file, which makes it visible to the read that
             // follows.
             std::fclose(appender);
           }
           return real.read_source(file, buffer, size);
         };
       },
       std::string(kIncompleteText), true},
      {"the rename fails",
       [&](AudioCopyCalls& calls, const CopyFixture&) {
         // The last step fails when the data is already complete in the temporary, so this case
         // shows the clean-up at its latest point.
         calls.rename_into_place = [&](const fs::path&, const fs::path&) -> platform::SystemResult<void> {
           return failing(EXDEV);
         };
       },
       "Cannot replace the saved file: Invalid cross-device link"},
  };
  for (const CopyFailureCase& test : cases) {
    SCOPED_TRACE(test.name);
    CopyFixture fixture;
    // A fresh copy for each case, so a call replaced by one case does not leak into the next.
    AudioCopyCalls calls = real;
    test.inject(calls, fixture);
    EXPECT_EQ(error_of(copy_meeting_audio_safely(fixture.source, fixture.destination, calls)), test.expected_error);
    EXPECT_EQ(temporaries_in(fixture.folder), std::vector<std::string>{});
    // The old export must still be there whichever step failed, which holds only if the
    // destination is untouched until the rename.
    EXPECT_EQ(read_file(fixture.destination), "an earlier export");
    if (!test.source_grows) fixture.expect_source_untouched();
  }
}

TEST(CopyMeetingAudio, RefusesDestinationsAndSourcesItCannotUse) {
  struct Case {
    std::string name;
    std::function<std::pair<fs::path, fs::path>(const CopyFixture&)> arrange;  // source, destination
    std::string expected_error;
  };
  const std::vector<Case> cases = {
      {"no parent folder",
       [](const CopyFixture& f) {
         // A bare file name has an empty parent path. The copy refuses it with its own message,
         // while check_export_destination reports a folder that cannot be opened.
         return std::pair{f.source, fs::path("m1.wav")};
       },
       "The destination has no parent directory."},
      {"a missing parent folder",
       [](const CopyFixture& f) {
         return std::pair{f.source, f.folder / "missing" / "m1.wav"};
       },
       "The destination directory does not exist."},
      {"a parent that is a file",
       [](const CopyFixture& f) {
         // The earlier export is a regular file, so using it as a folder must be refused just like
         // a folder that is missing.
         return std::pair{f.source, f.destination / "m1.wav"};
       },
       "The destination directory does not exist."},
      {"a dangling symbolic link at the destination",
       [](const CopyFixture& f) {
         // An existence check follows the link and would report nothing there, so the link itself
         // has to be examined.
         fs::create_symlink(f.folder / "nowhere.wav", f.folder / "dangling.wav");
         return std::pair{f.source, f.folder / "dangling.wav"};
       },
       std::string(kLinkedText)},
      {"a missing source",
       [](const CopyFixture& f) {
         return std::pair{f.temp / "library" / "gone.wav", f.destination};
       },
       "Cannot read the saved meeting audio: No such file or directory"},
      {"a FIFO as the source, which would never end",
       [](const CopyFixture& f) {
         fs::path fifo = f.temp / "library" / "fifo.wav";
         // EXPECT is used because this function returns a value, and ASSERT works only in
         // functions returning void.
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return std::pair{fifo, f.destination};
       },
       "Cannot read the saved meeting audio: Invalid argument"},
      {"a folder with files at the destination",
       [](const CopyFixture& f) {
         // A regular file cannot be renamed over a folder, so this failure comes from the final
         // step, and the check for leftover temporaries matters here as well.
         write_file(f.folder / "taken" / "inside.txt", "x");
         return std::pair{f.source, f.folder / "taken"};
       },
       "Cannot replace the saved file: Is a directory"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    CopyFixture fixture;
    auto [source, destination] = test.arrange(fixture);
    EXPECT_EQ(error_of(copy_meeting_audio_safely(source, destination)), test.expected_error);
    EXPECT_EQ(temporaries_in(fixture.folder), std::vector<std::string>{});
    EXPECT_EQ(read_file(fixture.destination), "an earlier export");
    // Checks the fixture's own source even in the cases that pass another path, so a refused copy
    // cannot have changed the library.
    fixture.expect_source_untouched();
  }
}

}  // namespace
}  // namespace murmlet
