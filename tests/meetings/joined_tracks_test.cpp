/*
 * Joins small generated meetings with write_joined_tracks() and checks the files that come out.
 * The fixture writes each part to a temporary library and loads it back as a JoinPart, which the
 * tests pass on in joining order. One test records the file calls to prove their order, one
 * compares every sample of the joined tracks, and one raises the cancel flag and looks for
 * leftovers. The generated samples depend on part, track kind and position, so a swapped or
 * shifted stretch is noticed.
 */
#include "meetings/joined_tracks.h"

#include <unistd.h>

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "audio/saved_wav.h"
#include "support/join_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::JoinPartSpec;
using testing::JoinTrackKind;

// The members are declared in the order of their need: the store inside meetings is made from the
// path of data, which therefore has to exist first.
struct JoinedTracksTest : ::testing::Test {
  testing::TempDir data;
  MeetingLibraryContext meetings{.store = make_data_store(data.path())};
  // Passed where a join should run to its end; nothing in these tests raises it.
  std::atomic<bool> not_cancelled{false};

  JoinedTracksTest() { fs::create_directories(data / "meetings"); }

  fs::path folder() const { return data / "meetings"; }

  // The part as the join reads it: its tracks checked, the separate ones when it has both.
  JoinPart part_of(std::size_t number, const JoinPartSpec& spec) {
    const std::string id = testing::write_join_fixture_part(meetings, number, spec);
    const MeetingAudioPaths paths = meeting_audio_paths(meetings.store, id).value();
    JoinPart part{.record = load_meeting_record(meetings, id).value(),
                  .mixed = check_joinable_wav(paths.mixed).value(),
                  .separate = std::nullopt};
    // Separate tracks are taken only when the part has both. With just one of them the part is
    // joined by its mixed track alone.
    if (spec.microphone_seconds && spec.system_seconds) {
      part.separate =
          SeparateJoinTracks{check_joinable_wav(paths.microphone).value(), check_joinable_wav(paths.system).value()};
    }
    return part;
  }
};

// Finds the name of an open file through its link in /proc/self/fd, because the sync call gets
// only a descriptor. This works on Linux.
std::string path_of_descriptor(const platform::UniqueFd& file) {
  return fs::read_symlink("/proc/self/fd/" + std::to_string(file.fd)).filename().string();
}

// A rename that reaches the disk before the data could leave a final name on an incomplete file
// after a crash. So all three tracks must be synchronised first, each once, and only then renamed.
TEST_F(JoinedTracksTest, SynchronisesEveryTrackOnceBeforeAnyRename) {
  // The second part's system track lasts 1 s beside a mixed track of 2 s, so the parts are not all
  // of equal length.
  const std::vector<JoinPart> parts = {
      part_of(0, {.source = "both", .mixed_seconds = 1, .microphone_seconds = 1, .system_seconds = 1}),
      part_of(1, {.source = "both", .mixed_seconds = 2, .microphone_seconds = 2, .system_seconds = 1})};
  std::vector<std::string> calls_seen;
  JoinFileCalls calls = platform_join_file_calls();
  // The capture copies the original function before the assignment replaces it. The wrapper notes
  // the call and then does the real work, so the join still produces its files.
  calls.sync_track = [&, real = calls.sync_track](const platform::UniqueFd& file) {
    calls_seen.push_back("sync " + path_of_descriptor(file));
    return real(file);
  };
  calls.rename_track = [&, real = calls.rename_track](const fs::path& from, const fs::path& to) {
    calls_seen.push_back("rename " + from.filename().string() + " " + to.filename().string());
    return real(from, to);
  };

  Result<JoinedTracks> joined = write_joined_tracks(meetings.store, "joined", parts, true, not_cancelled, calls);

  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  EXPECT_DOUBLE_EQ(joined->duration_seconds, 3);
  EXPECT_EQ(joined->placed, (std::vector<fs::path>{folder() / "joined.wav", folder() / "joined.mic.wav",
                                                   folder() / "joined.system.wav"}));
  // One list holds both kinds of call, so it proves the order between syncs and renames as well as
  // their number.
  EXPECT_EQ(calls_seen, (std::vector<std::string>{
                            "sync joined.mixed.join.wav",
                            "sync joined.mic.join.wav",
                            "sync joined.system.join.wav",
                            "rename joined.mixed.join.wav joined.wav",
                            "rename joined.mic.join.wav joined.mic.wav",
                            "rename joined.system.join.wav joined.system.wav",
                        }));
}

// A part's length is that of its mixed track, converted to the rate of each separate track. The
// microphone and system tracks have 62 samples where the part lasts 63, so one sample of silence
// has to keep the second part in step.
TEST_F(JoinedTracksTest, GivesEachPartItsLengthAtTheTracksRateWithHalfSamplesRoundedUp) {
  // 125 samples at 16 kHz last 2^-7 seconds exactly: 62.5 samples at 8 kHz, which become 63.
  const std::vector<JoinPart> parts = {part_of(0, {.source = "both",
                                                   .mixed_seconds = 125.0 / 16'000,
                                                   .microphone_seconds = 62.0 / 8'000,
                                                   .system_seconds = 62.0 / 8'000,
                                                   .separate_rate = 8'000}),
                                       part_of(1, {.source = "both",
                                                   .mixed_seconds = 16.0 / 16'000,
                                                   .microphone_seconds = 8.0 / 8'000,
                                                   .system_seconds = 8.0 / 8'000,
                                                   .separate_rate = 8'000})};

  Result<JoinedTracks> joined = write_joined_tracks(meetings.store, "joined", parts, true, not_cancelled);
  ASSERT_TRUE(joined.has_value()) << joined.error().message;

  struct Track {
    std::string name;
    JoinTrackKind kind;
    std::uint32_t rate;
    std::uint64_t first_part_samples;  // the part's own samples, then silence to its stretch
    std::uint64_t first_stretch;
    std::uint64_t second_part_samples;
  };
  const Track tracks[] = {{"joined.wav", JoinTrackKind::Mixed, 16'000, 125, 125, 16},
                          {"joined.mic.wav", JoinTrackKind::Microphone, 8'000, 62, 63, 8},
                          {"joined.system.wav", JoinTrackKind::System, 8'000, 62, 63, 8}};
  for (const Track& track : tracks) {
    SCOPED_TRACE(track.name);
    const fs::path path = folder() / track.name;
    const Result<MeetingWavLayout> layout = open_meeting_wav(path);
    ASSERT_TRUE(layout.has_value()) << layout.error().message;
    EXPECT_EQ(layout->sample_rate, track.rate);
    const std::uint64_t total = track.first_stretch + track.second_part_samples;
    EXPECT_EQ(layout->data_length, 2 * total);
    // The header takes 80 bytes and each sample two. The microphone track has 63 + 8 = 71 samples,
    // hence 142 data bytes and a file of 222.
    EXPECT_EQ(fs::file_size(path), 80 + 2 * total);
    const std::vector<std::int16_t> samples = testing::track_samples_after_header(path);
    ASSERT_EQ(samples.size(), total);
    std::vector<std::int16_t> expected;
    for (std::uint64_t i = 0; i < track.first_part_samples; ++i) {
      expected.push_back(testing::join_fixture_sample(0, track.kind, i));
    }
    // Adds the silence that fills the stretch: 62 samples grow to 63 for the separate tracks,
    // while the mixed one already has its 125.
    expected.resize(track.first_stretch, 0);
    for (std::uint64_t i = 0; i < track.second_part_samples; ++i) {
      expected.push_back(testing::join_fixture_sample(1, track.kind, i));
    }
    EXPECT_EQ(samples, expected);
  }
}

TEST_F(JoinedTracksTest, ARaisedFlagEndsTheWriteWithoutLeavingAFile) {
  // Both parts have only a mixed track, which is why the join is called with false for the
  // separate ones.
  const std::vector<JoinPart> parts = {part_of(0, {.mixed_seconds = 1}), part_of(1, {.mixed_seconds = 1})};
  // Taken after the parts are written, so that their own files count as present before the join.
  const std::vector<std::string> before = testing::names_in(folder());
  std::atomic<bool> cancelled{true};

  Result<JoinedTracks> joined = write_joined_tracks(meetings.store, "joined", parts, false, cancelled);

  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message, "Meeting join cancelled.");
  EXPECT_EQ(testing::names_in(folder()), before);
}

}  // namespace
}  // namespace murmlet
