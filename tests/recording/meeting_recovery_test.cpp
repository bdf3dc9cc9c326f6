/*
 * Writes meeting records in various states into a temporary library, runs recovery over it and
 * reads the records back. A meeting caught while recording or finalizing becomes ready if its
 * track holds audio, and other busy meetings become interrupted. Meetings at rest keep their exact
 * bytes, and a record that can't be read is reported without holding up the others.
 */
#include "recording/meeting_recovery.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "meetings/library.h"
#include "meetings/meeting_record.h"
#include "meetings/operations.h"
#include "store/store.h"
#include "support/meeting_library.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::meeting_in_status;
using testing::TempDir;

struct MeetingLibrary {
  // The folder is declared first because the store below is built from its path.
  TempDir data;
  MeetingLibraryContext meetings{.store = make_data_store(data.path())};

  MeetingLibrary() { fs::create_directories(data / "meetings"); }

  void store(const MeetingRecord& record) { ASSERT_TRUE(write_meeting_record(meetings, record).has_value()); }
  MeetingDetail load(const std::string& id) { return load_meeting_record(meetings, id).value().detail; }
  void write_track(const std::string& id, double seconds) {
    // At 16,000 samples a second, 12.5 seconds give 200,000 samples. Zero seconds still write a
    // WAV file, but one without samples, which is how the empty-track case is made.
    std::vector<double> samples(static_cast<std::size_t>(seconds * 16'000), 0.25);
    testing::write_wav_file(data / "meetings" / (id + ".wav"), 16'000, 1, testing::WavEncoding::Pcm16, samples);
  }
};

TEST(MeetingRecovery, RestoresARecordingWithAudioAndInterruptsEveryOtherBusyMeeting) {
  MeetingLibrary library;
  library.store(meeting_in_status("with-audio", "recording"));
  library.write_track("with-audio", 12.5);
  library.store(meeting_in_status("finalizing-audio", "finalizing"));
  library.write_track("finalizing-audio", 3.0);
  library.store(meeting_in_status("no-track", "recording"));
  library.store(meeting_in_status("empty-track", "recording"));
  library.write_track("empty-track", 0);
  // This meeting has a full track and must still end up interrupted: audio rescues a recording,
  // not a transcription that was cut off.
  library.store(meeting_in_status("transcribing", "transcribing"));
  library.write_track("transcribing", 5.0);
  for (const char* status : {"importing", "processingNotes", "generatingTitle"}) {
    library.store(meeting_in_status(status, status));
  }
  MeetingRecord at_rest = meeting_in_status("at-rest", "ready");
  at_rest.detail.error = "An earlier failure.";
  library.store(at_rest);
  // The bytes are read before recovery, so the comparison at the end catches even a rewrite with
  // the same content in another form.
  const auto at_rest_bytes = testing::read_file(library.data / "meetings" / "at-rest.json");

  EXPECT_EQ(recover_interrupted_meetings(library.meetings), std::nullopt);

  MeetingDetail restored = library.load("with-audio");
  EXPECT_EQ(restored.status, "ready");
  // The stored duration has to come from the length of the track.
  EXPECT_DOUBLE_EQ(restored.duration_seconds, 12.5);
  EXPECT_TRUE(restored.has_audio);
  EXPECT_EQ(restored.error, std::nullopt);
  EXPECT_EQ(restored.recording_warnings, (std::vector<std::string>{std::string(kRecoveredRecordingWarning)}));
  EXPECT_EQ(library.load("finalizing-audio").status, "ready");

  for (const char* id :
       {"no-track", "empty-track", "transcribing", "importing", "processingNotes", "generatingTitle"}) {
    SCOPED_TRACE(id);
    MeetingDetail detail = library.load(id);
    EXPECT_EQ(detail.status, "interrupted");
    EXPECT_EQ(detail.error, std::string(kInterruptedOperationError));
    // The recovery warning belongs to restored recordings only; an interrupted meeting carries an
    // error instead.
    EXPECT_TRUE(detail.recording_warnings.empty());
  }
  EXPECT_EQ(testing::read_file(library.data / "meetings" / "at-rest.json"), at_rest_bytes);
}

TEST(MeetingRecovery, OneUnreadableRecordDoesNotKeepTheOthersBusy) {
  MeetingLibrary library;
  library.store(meeting_in_status("a-first", "transcribing"));
  // The JSON breaks off after its first member, so it can't be parsed. It is written directly to
  // the folder, and its name sorts between the two good records, so one lies on either side of it.
  testing::write_file(library.data / "meetings" / "b-broken.json", "{\"schemaVersion\":1,");
  library.store(meeting_in_status("c-last", "recording"));
  library.write_track("c-last", 2.0);

  std::optional<std::string> failure = recover_interrupted_meetings(library.meetings);
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(failure->empty());
  // Both neighbours were handled even though the call returned a failure text, so that text does
  // not mean recovery stopped early.
  EXPECT_EQ(library.load("a-first").status, "interrupted");
  EXPECT_EQ(library.load("c-last").status, "ready");
  // The library lists the readable records and leaves the broken one out.
  auto listing = list_meetings(library.meetings);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  std::vector<std::string> listed;
  for (const MeetingSummary& row : listing->rows) listed.push_back(row.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"a-first", "c-last"}));
}

}  // namespace
}  // namespace murmlet
