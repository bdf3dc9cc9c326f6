/*
 * Runs run_meeting_join on WAV fixtures in a temporary folder, then checks the returned result,
 * the stored record and the bytes on disk. The fixture's add_parts writes the parts, the join
 * runs, and small helpers read the folder back. A refusal must leave the folder untouched, a
 * success adds one record and its tracks, and a failure or cancel during the copy keeps the record
 * but none of the join's own audio. The later tests reach those moments by replacing entries of
 * JoinFileCalls. Loops over cases empty the folder first, because ids such as part1 repeat.
 */
#include "features/meetings/join.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/runtime.h"
#include "audio/saved_wav.h"
#include "meetings/meeting_operations.h"
#include "meetings/meeting_record.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/join_fixtures.h"
#include "support/recording_event_sink.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::FixtureFormat;
using testing::JoinPartSpec;
using testing::JoinTrackKind;

// Members are built in the order written and destroyed in reverse, so the resource state and the
// temporary folder are ready before the runtime and are still there when it goes. Keep runtime
// below data, since its store points into that folder.
struct JoinTest : ::testing::Test {
  testing::FreshResourceState resources;
  // A mask that clears nothing, so the files' modes are the program's own choice.
  testing::ScopedUmask umask{0};
  testing::TempDir data;
  std::shared_ptr<Runtime> runtime;
  testing::RecordingEventSink events;

  JoinTest() {
    fs::create_directories(data / "meetings");
    runtime =
        std::make_shared<Runtime>(make_data_store(data.path()),
                                  initial_app_state(default_settings(), std::nullopt, PermissionState::Unsupported));
  }

  fs::path folder() const { return data / "meetings"; }

  // Returns the ids in the order of the specs, which is the order of the join. The index n also
  // selects the sample pattern of the part, and expected_joined_samples uses the same index, so a
  // swapped part shows up as wrong samples. Index 0 becomes part1 and index 1 becomes part2, names
  // that several tests write out by hand.
  std::vector<std::string> add_parts(const std::vector<JoinPartSpec>& specs) {
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < specs.size(); ++n) {
      ids.push_back(testing::write_join_fixture_part(runtime->meetings, n, specs[n]));
    }
    return ids;
  }

  // Every file of the meetings folder with its bytes.
  std::map<std::string, std::string> folder_contents() const {
    std::map<std::string, std::string> contents;
    for (const std::string& name : testing::names_in(folder())) contents[name] = testing::read_file(folder() / name);
    return contents;
  }

  // A record that cannot be loaded comes back as an empty one, so the caller's next expectation
  // fails on its fields instead of the test reading a missing value.
  MeetingRecord stored(const std::string& id) {
    return load_meeting_record(runtime->meetings, id).value_or(MeetingRecord{});
  }

  // The id of the one record that is not a part.
  std::string joined_id(const std::vector<std::string>& part_ids) const {
    // Looks at the .json files alone, so it also works in the middle of a join while audio files
    // are present. The result is empty when no record beyond the parts exists, which callers check
    // before they use it. Dropping five characters removes the extension: "part1.json" gives
    // "part1".
    std::string found;
    for (const std::string& name : testing::names_in(folder())) {
      if (!name.ends_with(".json")) continue;
      std::string id = name.substr(0, name.size() - 5);
      if (std::ranges::find(part_ids, id) == part_ids.end()) found = id;
    }
    return found;
  }

  // The join writes its audio under names ending in .join.wav before renaming them. The list has
  // to be empty once a join has ended, whether it succeeded, failed or was cancelled.
  std::vector<std::string> join_temporaries() const {
    std::vector<std::string> found;
    for (const std::string& name : testing::names_in(folder())) {
      if (name.ends_with(".join.wav")) found.push_back(name);
    }
    return found;
  }

  // The joined meeting's track files that exist.
  std::vector<std::string> joined_tracks_present(const std::string& id) const {
    // The suffixes are tried in a fixed order, so callers can compare the result with a literal
    // list. The .join.wav temporaries cannot appear here, because the full name is built from the
    // id and one of these three suffixes.
    std::vector<std::string> found;
    for (const char* suffix : {".wav", ".mic.wav", ".system.wav"}) {
      if (fs::exists(folder() / (id + suffix))) found.push_back(id + suffix);
    }
    return found;
  }
};

// The three lengths are separate so that a case can make one track shorter than the others, as
// both_part("Standup", 6, 5, 6) does with its microphone track.
JoinPartSpec both_part(std::string title, double mixed, double microphone, double system) {
  return JoinPartSpec{.title = std::move(title),
                      .source = "both",
                      .mixed_seconds = mixed,
                      .microphone_seconds = microphone,
                      .system_seconds = system};
}

// Leaves the separate track lengths unset, so a join that includes such a part has just the mixed
// track to work with. The rate can be lowered to keep long recordings small.
JoinPartSpec microphone_part(std::string title, double seconds, std::uint32_t rate = 16'000) {
  return JoinPartSpec{.title = std::move(title), .rate = rate, .mixed_seconds = seconds};
}

// Each case must be turned down with its exact message while the folder keeps the same names and
// bytes. A check that ran after the joined record was written would fail here even if its message
// were right.
TEST_F(JoinTest, RefusesBeforeCreatingAnythingAndLeavesThePartsAsTheyAre) {
  std::vector<std::string> many;
  // One id more than the limit of 32. None of these ids has a record, so the expected message also
  // requires the count to be checked before a part is loaded; otherwise the error would be about a
  // file that cannot be read.
  for (int n = 0; n < 33; ++n) many.push_back("m" + std::to_string(n));
  JoinPartSpec busy = microphone_part("Retro", 1);
  busy.status = "transcribing";
  JoinPartSpec without_audio = microphone_part("Retro", 1);
  // The record is still written and only its audio is missing, which separates this case from the
  // one where the record itself cannot be found.
  without_audio.mixed_file = false;
  JoinPartSpec stereo = microphone_part("Retro", 1);
  stereo.mixed_format = FixtureFormat::Stereo16;
  JoinPartSpec deep = microphone_part("Retro", 1);
  deep.mixed_format = FixtureFormat::Mono24;
  JoinPartSpec stereo_microphone = both_part("Retro", 1, 1, 1);
  stereo_microphone.microphone_format = FixtureFormat::Stereo16;
  JoinPartSpec separate_at_other_rate = both_part("Retro", 1, 1, 1);
  // The mixed tracks of both parts still agree, so a check of the mixed rates alone would let this
  // pair through. The separate tracks need the comparison as well.
  separate_at_other_rate.separate_rate = 8'000;

  const std::string not_joinable = "Only Murmlet recordings (16-bit mono PCM) can be joined.";
  const std::string other_rates = "These recordings use different sample rates and cannot be joined.";
  struct Case {
    std::string name;
    std::vector<JoinPartSpec> parts;
    std::vector<std::string> ids;  // the parts' own ids when empty
    std::optional<std::string> title;
    std::string message;
  };
  // The first two cases lie just outside the range of 2 to 32. The repeated id is not next to its
  // twin, so comparing neighbours would miss it. In "Plan\x01ning" the escape ends before the n,
  // which is not a hexadecimal digit, and leaves one control character in the title. The last two
  // cases differ in whether the mixed tracks or the separate tracks disagree on the rate.
  const std::vector<Case> cases = {
      {"one id", {microphone_part("Standup", 1)}, {}, std::nullopt, "Choose 2\u201332 meetings to join."},
      {"33 ids", {}, many, std::nullopt, "Choose 2\u201332 meetings to join."},
      {"a repeated id",
       {microphone_part("Standup", 1), microphone_part("Retro", 1)},
       {"part1", "part2", "part1"},
       std::nullopt,
       "Each meeting can appear only once in a join."},
      {"an invalid id",
       {microphone_part("Standup", 1)},
       {"part1", "../part1"},
       std::nullopt,
       "Invalid record identifier."},
      {"a title with a control character",
       {microphone_part("Standup", 1), microphone_part("Retro", 1)},
       {},
       "Plan\x01ning",
       "Meeting titles must contain 1\u20131,024 bytes without control characters."},
      {"a blank title",
       {microphone_part("Standup", 1), microphone_part("Retro", 1)},
       {},
       " \t ",
       "Meeting titles must contain 1\u20131,024 bytes without control characters."},
      {"a part that is transcribing",
       {microphone_part("Standup", 1), busy},
       {},
       std::nullopt,
       "\u201cRetro\u201d is busy. Wait for it to finish before joining."},
      {"a part without its mixed track",
       {microphone_part("Standup", 1), without_audio},
       {},
       std::nullopt,
       "\u201cRetro\u201d has no saved audio."},
      {"a missing part",
       {microphone_part("Standup", 1)},
       {"part1", "gone"},
       std::nullopt,
       "Cannot read " + (folder() / "gone.json").string() + ": No such file or directory"},
      {"a stereo part", {microphone_part("Standup", 1), stereo}, {}, std::nullopt, not_joinable},
      {"a 24-bit part", {microphone_part("Standup", 1), deep}, {}, std::nullopt, not_joinable},
      {"a stereo microphone track", {both_part("Standup", 1, 1, 1), stereo_microphone}, {}, std::nullopt, not_joinable},
      {"16,000 and 48,000 Hz",
       {microphone_part("Standup", 1), microphone_part("Retro", 1, 48'000)},
       {},
       std::nullopt,
       other_rates},
      {"separate tracks at different rates",
       {both_part("Standup", 1, 1, 1), separate_at_other_rate},
       {},
       std::nullopt,
       other_rates},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    std::vector<std::string> ids = add_parts(c.parts);
    // Replaces the written ids where a case needs a repeated, malformed or unknown one. The parts
    // are still written first, so the remaining ids in the list refer to real records.
    if (!c.ids.empty()) ids = c.ids;
    const auto before = folder_contents();

    Result<MeetingDetail> joined = run_meeting_join(*runtime, events.sink(), ids, c.title);

    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().message, c.message);
    // Comparing whole maps catches an added file, a removed file and a changed byte in one step.
    EXPECT_EQ(folder_contents(), before);
  }
  // Checked once after the loop: a count that a refusal failed to give back would still be
  // standing here.
  const ResourceState resources_now = testing::resource_state_snapshot();
  EXPECT_EQ(resources_now.busy_counters[static_cast<std::size_t>(BusyKind::MediaSupport)]->load(), 0u);
}

// One successful join with what it should produce. slot_seconds needs one entry per part, because
// expected_joined_samples indexes it by part, and duration_seconds is the sum of those entries:
// {61, 3599, 10} gives 3,670.
struct JoinCase {
  std::string name;
  std::vector<JoinPartSpec> parts;
  std::optional<std::string> title;
  std::size_t tracks;  // 1: the mixed track alone; 3: the separate tracks too
  std::string source;
  std::string joined_title;
  std::vector<double> slot_seconds;  // each part's stretch of every joined track
  double duration_seconds;
  std::vector<std::string> warnings;
  std::vector<AudioOutage> outages;
  double missing_seconds = 0;
};

// The samples joined track `kind` must hold: each part's own samples of that track, then silence
// to the end of its stretch.
std::vector<std::int16_t> expected_joined_samples(const JoinCase& c, JoinTrackKind kind) {
  std::vector<std::int16_t> samples;
  for (std::size_t n = 0; n < c.parts.size(); ++n) {
    const JoinPartSpec& part = c.parts[n];
    // The separate tracks may have a rate of their own; without one they use the rate of the part.
    const std::uint32_t rate = kind == JoinTrackKind::Mixed ? part.rate : part.separate_rate.value_or(part.rate);
    // The separate lengths are read without a check, so this may be called for the microphone and
    // system tracks only when every part sets both. The caller keeps to that by skipping tracks
    // beyond c.tracks.
    const double own_seconds = kind == JoinTrackKind::Mixed        ? part.mixed_seconds
                               : kind == JoinTrackKind::Microphone ? *part.microphone_seconds
                                                                   : *part.system_seconds;
    const std::uint64_t own = testing::samples_of(own_seconds, rate);
    const std::uint64_t slot = testing::samples_of(c.slot_seconds[n], rate);
    for (std::uint64_t i = 0; i < own; ++i) samples.push_back(testing::join_fixture_sample(n, kind, i));
    // The slot must be at least as long as the part's own track, because the subtraction is
    // unsigned and would wrap. A microphone track of 5 seconds in a slot of 6 gets one second of
    // zeros; at 16,000 Hz that is 80,000 samples and then 16,000 zeros. Without the padding the
    // next part would start early in this track and drift from the mixed one.
    samples.resize(samples.size() + (slot - own), 0);
  }
  return samples;
}

// Each case joins its parts and then checks the record, every sample of the expected tracks, the
// untouched parts and the published events. The specs that need more than the two helper functions
// offer are prepared first.
TEST_F(JoinTest, PutsThePartsOneAfterAnotherAndCarriesOverWhatTheyKnew) {
  // Exactly the 1,024 bytes a title may have, so there is no room for the " (joined)" suffix. The
  // expected title keeps 1,000 characters and adds the suffix of 9, which makes 1,009.
  const std::string long_title(1'024, 'a');
  std::string accented_title;
  // Ten characters of two bytes each and then 1,000 of one byte: 1,010 characters in 1,020 bytes.
  // Keeping 1,000 characters leaves the ten accented ones and 990 of the others, hence substr(0,
  // 20 + 990). A cut at 1,000 bytes would leave ten fewer characters.
  for (int n = 0; n < 10; ++n) accented_title += "\u00e9";
  accented_title += std::string(1'000, 'b');

  JoinPartSpec warned_first = microphone_part("Standup", 2);
  warned_first.warnings = {"Microphone audio stopped at 0:01."};
  JoinPartSpec warned_second = microphone_part("Retro", 3);
  warned_second.warnings = {"System audio was unavailable for this recording.", "The recording ended early."};

  // Outage times count from the start of their own part. The second part begins at 3 seconds in
  // the joined meeting, so its 0.5 to 1.5 becomes 3.5 to 4.5 and its 2 to 3 becomes 5 to 6, while
  // the first part's times stay. Recognition entries are dropped, yet the missing seconds are
  // still added in full: 1 + 0.5 = 1.5.
  JoinPartSpec outages_first = both_part("Standup", 3, 3, 3);
  outages_first.outages = {{"microphone", 1, 2, "The microphone was disconnected."},
                           {"recognition", 0, 1, "Recognition skipped this passage."}};
  outages_first.missing_seconds = 1;
  JoinPartSpec outages_second = both_part("Retro", 3, 3, 3);
  outages_second.outages = {{"system", 0.5, 1.5, "System audio stopped."},
                            {"recognition", 1, 2, "Recognition skipped this passage."},
                            {"recording", 2, 3, "The recording ended early."}};
  outages_second.missing_seconds = 0.5;

  // More seconds are missing than each part lasts. The sum of 3 and 4 is 7, but the joined meeting
  // lasts 5 seconds, so 5 is stored.
  JoinPartSpec mostly_missing = microphone_part("Standup", 2);
  mostly_missing.missing_seconds = 3;
  JoinPartSpec missing_more = microphone_part("Retro", 3);
  missing_more.missing_seconds = 4;

  JoinPartSpec imported = microphone_part("Call recording", 2);
  imported.source = "import";
  imported.imported = true;
  JoinPartSpec short_microphone = both_part("Standup", 6, 5, 6);
  JoinPartSpec without_system = both_part("Standup", 2, 2, 1);
  // Removes the length passed just above, so a part whose source is "both" has no system track.
  // One such part is enough to reduce the whole join to its mixed track, and the joined source
  // becomes "import".
  without_system.system_seconds.reset();
  // Media imported with a converter that left separate tracks beside it: only its mixed track counts.
  JoinPartSpec converted = both_part("Standup", 2, 2, 2);
  converted.imported = true;
  JoinPartSpec weekly = microphone_part("Weekly sync", 1);
  // A date of its own makes it visible that the joined meeting takes created_at from its first
  // part.
  weekly.created_at = "2026-01-05T09:03:07Z";

  // Parts that are all "both" with complete tracks keep that source and give three tracks;
  // microphone parts stay "microphone"; the mixtures here become "import" with the mixed track
  // alone. Start times are running sums: after 61 seconds the second part is at 1:01, and after 61
  // + 3,599 = 3,660 the third is at 1:01:00. That case uses 100 Hz, so its 3,670 seconds need
  // 734,000 bytes of samples instead of over 117 million at 16,000 Hz. Part warnings come before
  // the line that lists the parts.
  const std::vector<JoinCase> cases = {
      {"two parts of both sources",
       {both_part("Standup", 2, 2, 2), both_part("Retro", 3, 3, 3)},
       "  Planning review  ",
       3,
       "both",
       "Planning review",
       {2, 3},
       5,
       {"Joined from 2 recordings: \u201cStandup\u201d at 0:00, \u201cRetro\u201d at 0:02."},
       {}},
      {"a part of both sources without its system track",
       {without_system, both_part("Retro", 1, 1, 1)},
       "Joined",
       1,
       "import",
       "Joined",
       {2, 1},
       3,
       {"Joined from 2 recordings: \u201cStandup\u201d at 0:00, \u201cRetro\u201d at 0:02."},
       {}},
      {"a part of both sources made from imported media",
       {converted, both_part("Retro", 1, 1, 1)},
       "Joined",
       1,
       "import",
       "Joined",
       {2, 1},
       3,
       {"Joined from 2 recordings: \u201cStandup\u201d at 0:00, \u201cRetro\u201d at 0:02."},
       {}},
      {"an import and a microphone recording",
       {imported, microphone_part("Retro", 1)},
       "Joined",
       1,
       "import",
       "Joined",
       {2, 1},
       3,
       {"Joined from 2 recordings: \u201cCall recording\u201d at 0:00, \u201cRetro\u201d at 0:02."},
       {}},
      {"a microphone track shorter than its mixed track",
       {short_microphone, both_part("Retro", 2, 2, 2)},
       "Joined",
       3,
       "both",
       "Joined",
       {6, 2},
       8,
       {"Joined from 2 recordings: \u201cStandup\u201d at 0:00, \u201cRetro\u201d at 0:06."},
       {}},
      {"parts of 61, 3,599 and 10 seconds",
       {microphone_part("One", 61, 100), microphone_part("Two", 3'599, 100), microphone_part("Three", 10, 100)},
       "Joined",
       1,
       "microphone",
       "Joined",
       {61, 3'599, 10},
       3'670,
       {"Joined from 3 recordings: \u201cOne\u201d at 0:00, \u201cTwo\u201d at 1:01, \u201cThree\u201d at 1:01:00."},
       {}},
      {"the parts' recording warnings",
       {warned_first, warned_second},
       "Joined",
       1,
       "microphone",
       "Joined",
       {2, 3},
       5,
       {"Part 1: Microphone audio stopped at 0:01.", "Part 2: System audio was unavailable for this recording.",
        "Part 2: The recording ended early.",
        "Joined from 2 recordings: \u201cStandup\u201d at 0:00, \u201cRetro\u201d at 0:02."},
       {}},
      {"outages shifted, recognition gaps dropped",
       {outages_first, outages_second},
       "Joined",
       3,
       "both",
       "Joined",
       {3, 3},
       6,
       {"Joined from 2 recordings: \u201cStandup\u201d at 0:00, \u201cRetro\u201d at 0:03."},
       {{"microphone", 1, 2, "The microphone was disconnected."},
        {"system", 3.5, 4.5, "System audio stopped."},
        {"recording", 5, 6, "The recording ended early."}},
       1.5},
      {"missing seconds capped at the joined duration",
       {mostly_missing, missing_more},
       "Joined",
       1,
       "microphone",
       "Joined",
       {2, 3},
       5,
       {"Joined from 2 recordings: \u201cStandup\u201d at 0:00, \u201cRetro\u201d at 0:02."},
       {},
       5},
      {"no title",
       {weekly, microphone_part("Retro", 1)},
       std::nullopt,
       1,
       "microphone",
       "Weekly sync (joined)",
       {1, 1},
       2,
       {"Joined from 2 recordings: \u201cWeekly sync\u201d at 0:00, \u201cRetro\u201d at 0:01."},
       {}},
      {"a first title of 1,024 characters",
       {microphone_part(long_title, 1), microphone_part("Retro", 1)},
       std::nullopt,
       1,
       "microphone",
       std::string(1'000, 'a') + " (joined)",
       {1, 1},
       2,
       {"Joined from 2 recordings: \u201c" + long_title + "\u201d at 0:00, \u201cRetro\u201d at 0:01."},
       {}},
      {"a first title counted in characters, not bytes",
       {microphone_part(accented_title, 1), microphone_part("Retro", 1)},
       std::nullopt,
       1,
       "microphone",
       accented_title.substr(0, 20 + 990) + " (joined)",
       {1, 1},
       2,
       {"Joined from 2 recordings: \u201c" + accented_title + "\u201d at 0:00, \u201cRetro\u201d at 0:01."},
       {}},
  };

  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    const std::vector<std::string> ids = add_parts(c.parts);
    const auto parts_before = folder_contents();
    // The sink is shared by all cases and keeps its events, so the position is noted here. Without
    // it, an event from an earlier case could satisfy the check at the end of the loop.
    const std::size_t events_before = events.events().size();

    Result<MeetingDetail> joined = run_meeting_join(*runtime, events.sink(), ids, c.title);
    ASSERT_TRUE(joined.has_value()) << joined.error().message;

    const MeetingRecord record = stored(joined->id);
    // The returned detail has to equal what was stored, so the checks below on the record hold for
    // the caller's copy too.
    EXPECT_EQ(record.detail, *joined);
    EXPECT_EQ(record.detail.status, "ready");
    EXPECT_TRUE(record.detail.has_audio);
    EXPECT_FALSE(record.detail.error.has_value());
    EXPECT_TRUE(record.outages_recorded);
    // Expected for derived titles as well: the cases that pass no title must also come out marked
    // as edited by the user.
    EXPECT_TRUE(record.title_user_edited);
    EXPECT_FALSE(record.source_media.has_value());
    EXPECT_EQ(record.detail.source, c.source);
    EXPECT_EQ(record.detail.title, c.joined_title);
    EXPECT_EQ(record.detail.created_at, c.parts.front().created_at);
    EXPECT_DOUBLE_EQ(record.detail.duration_seconds, c.duration_seconds);
    EXPECT_EQ(record.detail.recording_warnings, c.warnings);
    EXPECT_EQ(record.detail.audio_outages, c.outages);
    EXPECT_DOUBLE_EQ(record.detail.missing_seconds, c.missing_seconds);
    EXPECT_TRUE(record.detail.transcript.empty());

    const MeetingAudioPaths paths = meeting_audio_paths(runtime->store, joined->id).value();
    const std::vector<std::pair<fs::path, JoinTrackKind>> tracks = {{paths.mixed, JoinTrackKind::Mixed},
                                                                    {paths.microphone, JoinTrackKind::Microphone},
                                                                    {paths.system, JoinTrackKind::System}};
    // The list runs mixed, microphone, system, so comparing the index with c.tracks tells which
    // files should exist: with 1 just the mixed one, with 3 all of them. The existence check works
    // both ways and fails on a track that should not have been written.
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      const auto& [path, kind] = tracks[t];
      SCOPED_TRACE(path.filename().string());
      ASSERT_EQ(fs::exists(path), t < c.tracks);
      if (t >= c.tracks) continue;
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      // The mask drops the file type bits and keeps the permission bits. Because the fixture
      // clears the umask, 0600 has to come from the join itself; a file created with wider
      // permissions would show them here.
      EXPECT_EQ(status.st_mode & 07777, 0600u);
      const std::vector<std::int16_t> expected = expected_joined_samples(c, kind);
      const Result<MeetingWavLayout> layout = open_meeting_wav(path);
      ASSERT_TRUE(layout.has_value()) << layout.error().message;
      EXPECT_EQ(layout->data_offset, 80u);
      // Samples take two bytes each and follow a header of 80 bytes. Two parts of 2 and 3 seconds
      // at 16,000 Hz give 80,000 samples, so 160,000 bytes of data in a file of 160,080. Checking
      // the file size as well rules out extra bytes after the data that the header does not count.
      EXPECT_EQ(layout->data_length, 2 * expected.size());
      EXPECT_EQ(fs::file_size(path), 80 + 2 * expected.size());
      const std::vector<std::int16_t> samples = testing::track_samples_after_header(path);
      // Must stop the test when the sizes differ. The failure text below reads through both
      // iterators, and with equal sizes a mismatch in one always has a counterpart in the other.
      ASSERT_EQ(samples.size(), expected.size());
      const auto difference = std::ranges::mismatch(samples, expected);
      EXPECT_TRUE(difference.in1 == samples.end())
          << "first difference at sample " << (difference.in1 - samples.begin()) << ": " << *difference.in1
          << " instead of " << *difference.in2;
    }

    // The parts stay as they were; nothing but the joined record and its tracks was added.
    auto after = folder_contents();
    for (const auto& [name, bytes] : parts_before) {
      ASSERT_TRUE(after.contains(name)) << name;
      EXPECT_EQ(after[name], bytes) << name;
      // Removing the parts leaves what the join added, which is then counted: one record plus the
      // tracks.
      after.erase(name);
    }
    EXPECT_EQ(after.size(), 1 + c.tracks);
    EXPECT_TRUE(join_temporaries().empty());

    const std::vector<testing::RecordedEvent> published = events.events();
    EXPECT_TRUE(std::any_of(published.begin() + static_cast<std::ptrdiff_t>(events_before), published.end(),
                            [](const testing::RecordedEvent& event) { return event.event == "app-state"; }));
  }
}

// The calls of the real platform, with `before_open` run whenever a part's track is about to be
// opened for copying.
JoinFileCalls calls_with_open_hook(std::function<void(const fs::path& track)> before_open) {
  JoinFileCalls calls = platform_join_file_calls();
  // The real call is copied into the lambda before the assignment replaces it. Reading
  // calls.open_part inside the lambda instead would make it call itself. The hook runs first, so a
  // file it deletes or shortens is already changed when the real open happens.
  calls.open_part = [real = calls.open_part, before_open = std::move(before_open)](const fs::path& path) {
    before_open(path);
    return real(path);
  };
  return calls;
}

// Unlike a refusal, these failures come after the joined record exists. The record must stay with
// status "failed" and the same message the caller gets, while the join's temporaries and any
// tracks already renamed are removed.
TEST_F(JoinTest, AFailureDuringTheCopyLeavesAFailedRecordAndNoAudio) {
  // The mixed track of the second part. The hooks wait for it because the joined record has been
  // written by the time it is opened.
  const fs::path retro = folder() / "part2.wav";
  struct Case {
    std::string name;
    // A function, not a ready value, so the calls are built when the case runs. It receives the
    // fixture because one hook has to look up the joined id.
    std::function<JoinFileCalls(JoinTest& test)> calls;
    std::string message;
    std::optional<std::string> foreign_final;  // a final file that stood there before the renames
  };
  const std::vector<Case> cases = {
      {"a part deleted during the copy",
       [&](JoinTest&) {
         return calls_with_open_hook([&](const fs::path& track) {
           if (track == retro) fs::remove(track);
         });
       },
       "Cannot open " + retro.string() + ": No such file or directory"},
      {"a part that shrinks during the copy",
       [&](JoinTest&) {
         // The earlier checks saw the full 3 seconds. Now the header and 1,000 bytes remain, which
         // is 500 samples, so the copy runs out of data before the length it planned for.
         return calls_with_open_hook([&](const fs::path& track) {
           if (track == retro) fs::resize_file(track, 80 + 1'000);
         });
       },
       retro.string() + " ended early."},
      {"a final file that already exists",
       [&](JoinTest& test) {
         // The id is chosen by the join, so the hook has to find it in the folder before it can
         // place a file under the final name of the system track. The join must not replace that
         // file, nor delete it while cleaning up.
         return calls_with_open_hook([&](const fs::path& track) {
           if (track != retro) return;
           const std::string id = test.joined_id({"part1", "part2"});
           testing::write_file(test.folder() / (id + ".system.wav"), "someone else's");
         });
       },
       "The joined meeting already has saved audio.", ".system.wav"},
      {"a track that cannot be synchronised",
       [](JoinTest&) {
         JoinFileCalls calls = platform_join_file_calls();
         calls.sync_track = [](const platform::UniqueFd&) -> platform::SystemResult<void> {
           return platform::system_failure(EIO);
         };
         return calls;
       },
       "Cannot save joined audio: Input/output error"},
      {"a rename failing after the mixed track moved into place",
       [](JoinTest&) {
         JoinFileCalls calls = platform_join_file_calls();
         // The count sits behind a shared pointer because a std::function can be copied along with
         // its lambda, and the copies have to go on counting together.
         auto renames = std::make_shared<int>(0);
         calls.rename_track = [real = calls.rename_track, renames](const fs::path& from, const fs::path& to) {
           // The first rename succeeds and the second fails, so one track already has its final
           // name. Removing the temporaries alone would leave it behind.
           if (++*renames == 2) return platform::SystemResult<void>(platform::system_failure(EIO));
           return real(from, to);
         };
         return calls;
       },
       "Cannot save joined audio: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    const std::vector<std::string> ids = add_parts({both_part("Standup", 2, 2, 2), both_part("Retro", 3, 3, 3)});
    const auto parts_before = folder_contents();

    Result<MeetingDetail> joined = run_meeting_join(*runtime, events.sink(), ids, "Joined", c.calls(*this));

    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().message, c.message);
    const std::string id = joined_id(ids);
    ASSERT_FALSE(id.empty());
    const MeetingRecord record = stored(id);
    EXPECT_EQ(record.detail.status, "failed");
    EXPECT_EQ(record.detail.error, c.message);
    EXPECT_TRUE(join_temporaries().empty());
    // Names the audio that may remain under the joined id: the foreign file in the case that has
    // one, otherwise nothing.
    const std::vector<std::string> foreign =
        c.foreign_final ? std::vector<std::string>{id + *c.foreign_final} : std::vector<std::string>{};
    EXPECT_EQ(joined_tracks_present(id), foreign);
    if (c.foreign_final) {
      EXPECT_EQ(testing::read_file(folder() / (id + *c.foreign_final)), "someone else's");
    }
    for (const auto& [name, bytes] : parts_before) {
      // The second part's mixed track is left out, because two of the hooks delete or shorten it
      // on purpose. The other part files must keep their bytes.
      if (fs::path(name) != retro.filename()) {
        EXPECT_EQ(testing::read_file(folder() / name), bytes) << name;
      }
    }
  }
}

// The caller gets the complete message, while the record stores a prefix of it. A very long path
// is used to make the message exceed the stored length.
TEST_F(JoinTest, StoresTheFirst2048CharactersOfALongFailureAndReturnsItWhole) {
  // A meeting from an older version names its audio by a path of its own, here a deep one.
  fs::path deep = data / "legacy";
  // Ten folder names of 250 characters make the path longer than 2,048 while each name stays below
  // the usual limit of 255. The letters run from k to t.
  for (int n = 0; n < 10; ++n) deep /= std::string(250, static_cast<char>('k' + n));
  const fs::path legacy_track = deep / "retro.wav";
  JoinPartSpec retro = microphone_part("Retro", 1);
  // No track is written beside the record, so the join has to follow legacy_audio. Without that
  // the part would be refused for having no saved audio, and the copy would not begin.
  retro.mixed_file = false;
  const std::vector<std::string> ids = add_parts({microphone_part("Standup", 1), retro});
  testing::write_join_fixture_track(legacy_track, 1, JoinTrackKind::Mixed, 1, 16'000);
  MeetingRecord record = stored("part2");
  record.legacy_audio = legacy_track;
  ASSERT_TRUE(write_meeting_record(runtime->meetings, record).has_value());

  JoinFileCalls calls = calls_with_open_hook([&](const fs::path& track) {
    if (track == legacy_track) fs::remove(track);
  });
  Result<MeetingDetail> joined = run_meeting_join(*runtime, events.sink(), ids, "Joined", calls);

  ASSERT_FALSE(joined.has_value());
  const std::string expected = "Cannot open " + legacy_track.string() + ": No such file or directory";
  // Guards the test itself: with a shorter message the stored and the returned text would be equal
  // and the cut would go unchecked.
  ASSERT_GT(expected.size(), 2'048u);
  EXPECT_EQ(joined.error().message, expected);
  const MeetingRecord failed = stored(joined_id(ids));
  EXPECT_EQ(failed.detail.status, "failed");
  EXPECT_EQ(failed.detail.error, expected.substr(0, 2'048));
  EXPECT_TRUE(join_temporaries().empty());
}

// Holds the join inside the copy, cancels it from the test thread and then lets it continue. The
// order matters: the cancel is already in place when the copy resumes, so the outcome does not
// depend on timing.
TEST_F(JoinTest, CancellingTheJoinedMeetingDuringTheCopyStopsTheJoin) {
  const std::vector<std::string> ids = add_parts({both_part("Standup", 2, 2, 2), both_part("Retro", 3, 3, 3)});
  // Two signals in opposite directions: reached tells the test that the copy has come to the
  // second part, and go lets the waiting hook continue.
  std::promise<void> reached;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  bool signalled = false;
  const fs::path retro = folder() / "part2.wav";
  JoinFileCalls calls = calls_with_open_hook([&](const fs::path& track) {
    // A promise can be fulfilled once, and a second set_value would throw, so the hook acts on the
    // first matching open and ignores later ones.
    if (track != retro || signalled) return;
    signalled = true;
    reached.set_value();
    released.wait();
  });
  struct Release {
    std::promise<void>& go;
    bool done = false;
    void now() {
      // now() is called by the test and again by the destructor. The flag turns the second call
      // into a no-op, since setting the promise twice would throw.
      if (!done) go.set_value();
      done = true;
    }
    ~Release() { now(); }
  } release{go};

  std::future<Result<MeetingDetail>> joining =
      std::async(std::launch::async, [&] { return run_meeting_join(*runtime, events.sink(), ids, "Joined", calls); });
  // The join is copying the second part's mixed track: its record exists and it is registered.
  reached.get_future().wait();
  // The join is parked in the hook, so the folder and the record can be read here without racing
  // against it.
  const std::string id = joined_id(ids);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(stored(id).detail.status, "importing");
  EXPECT_EQ(testing::resource_state_snapshot().busy_counters[static_cast<std::size_t>(BusyKind::MediaSupport)]->load(),
            1u);
  ASSERT_TRUE(cancel_meeting_operation(runtime->meetings, id).has_value());
  release.now();

  Result<MeetingDetail> joined = joining.get();
  ASSERT_FALSE(joined.has_value());
  // The caller and the record get different texts: the result says the join was cancelled, while
  // the record carries the general notice for cancelled operations. The status must be
  // "cancelled", not the "failed" of other errors during the copy.
  EXPECT_EQ(joined.error().message, "Meeting join cancelled.");
  const MeetingRecord record = stored(id);
  EXPECT_EQ(record.detail.status, "cancelled");
  EXPECT_EQ(record.detail.error, std::string(kOperationCancelledNotice));
  EXPECT_TRUE(join_temporaries().empty());
  EXPECT_TRUE(joined_tracks_present(id).empty());
  // The operation's entry is gone: the meeting can run another operation.
  {
    // The block gives the lock on the operations table back before the next check. An entry left
    // in the table would keep this meeting marked as having an operation in progress.
    auto table = lock(*runtime->meetings.operations);
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE((*table)->empty());
  }
  EXPECT_EQ(testing::resource_state_snapshot().busy_counters[static_cast<std::size_t>(BusyKind::MediaSupport)]->load(),
            0u);
}

}  // namespace
}  // namespace murmlet
