/*
 * Runs the legacy import against temporary folders and checks what it leaves in the data store. A
 * test writes legacy files, runs the import through ImportFixture, and reads settings, vocabulary,
 * meetings and dictations back with the store's own functions. The summary must agree with that:
 * it counts what a run converted and carries a warning for what was refused. A marker file ends a
 * completed run and turns later runs on the same legacy folder into no-ops, so cases that need a
 * real import each take a new fixture.
 */
#include "app/legacy_import.h"

#include <fmt/format.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/dictation_history.h"
#include "dictation/vocabulary.h"
#include "meetings/meeting_record.h"
#include "store/settings.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A data folder with the tree the runtime start makes, and a legacy folder beside it.
struct ImportFixture {
  // Members are initialized in declaration order, and legacy is built from temp, so temp has to
  // stay first.
  TempDir temp;
  fs::path legacy = temp / "legacy";
  DataStore store;

  ImportFixture() {
    fs::path root = temp / "data";
    for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"})
      fs::create_directories(root / folder);
    fs::create_directories(legacy);
    // The canonical form needs an existing folder, so this comes after the tree is made. It also
    // resolves symbolic links in the temporary path, which keeps paths comparable with those the
    // tests build.
    store = make_data_store(fs::canonical(root));
  }

  fs::path root() const { return data_root(store); }
  // The marker name holds a hash of the canonical legacy path, so each legacy folder has its own
  // marker. The canonical call throws if the legacy folder is gone.
  fs::path marker() const {
    return root() / "migrations" / ("legacy-v1-" + fnv1a_hex(fs::canonical(legacy).string()) + ".json");
  }
  // A failed import is recorded as a test failure and then answered with an empty summary, so the
  // test goes on. Tests that expect a failure call import_legacy_data themselves.
  LegacyImportSummary import() {
    auto summary = import_legacy_data(store, legacy);
    EXPECT_TRUE(summary.has_value()) << summary.error().message;
    return summary.value_or(LegacyImportSummary{});
  }
  // Takes the identifier from the legacy index, not the stored one. The stored id is "legacy-"
  // plus the hash of that identifier, which lets a second run find the same record.
  MeetingRecord meeting(std::string_view legacy_id) {
    auto record = read_meeting_record(store, "legacy-" + fnv1a_hex(legacy_id));
    EXPECT_TRUE(record.has_value()) << record.error().message;
    return record.value_or(MeetingRecord{});
  }
};

// The vector parameter makes the outer braces at a call a list of meetings, so an index with one
// meeting is still written as an array.
std::string meeting_index(const std::vector<json::Value>& meetings) { return json::Value(meetings).dump(); }

TEST(LegacyImport, HashesTextWithSixtyFourBitFnv1a) {
  // Marker names, meeting ids and dictation ids are built from this hash. A change in algorithm,
  // width or digit case would keep a later run from recognizing what an earlier one converted.
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a_hex("foobar"), "85944171f73967e8");
}

TEST(LegacyImport, RefusesFoldersThatAreNotSeparateFromTheDataFolder) {
  ImportFixture fixture;
  // Covers the three ways folders can overlap: the data folder itself, a parent that contains it,
  // and a child inside it.
  for (const fs::path& folder : {fixture.root(), fixture.temp.path(), fixture.root() / "meetings"}) {
    auto summary = import_legacy_data(fixture.store, folder);
    ASSERT_FALSE(summary.has_value()) << folder;
    EXPECT_EQ(summary.error().message, "Legacy and new app data directories must be separate.");
  }
  // A folder that does not exist is an error with its own message, not an empty import.
  auto missing = import_legacy_data(fixture.store, fixture.temp / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Cannot read the legacy data directory: No such file or directory");
}

TEST(LegacyImport, ConvertsConfigurationToSettings) {
  ImportFixture fixture;
  write_file(fixture.legacy / "config.json",
             R"({"Hotkey": "Ctrl + Shift + D", "HotkeyMode": "HoldToTalk", "LaunchAtLogin": true,
                 "PlayAudioCues": false, "EnableTextCleanup": false})");
  LegacyImportSummary summary = fixture.import();
  EXPECT_TRUE(summary.settings_imported);
  EXPECT_TRUE(summary.warnings.empty());
  Settings settings = load_settings(fixture.store).value();
  // The spaces around the plus signs are gone, so the shortcut is stored in normalized form and
  // not as the legacy file spelled it.
  EXPECT_EQ(settings.hotkey, "Ctrl+Shift+D");
  EXPECT_EQ(settings.hotkey_mode, HotkeyMode::Hold);
  EXPECT_TRUE(settings.launch_at_login);
  EXPECT_FALSE(settings.audio_cues);
  EXPECT_EQ(settings.cleanup_mode, CleanupMode::Original);
  // The file has no auto-stop keys, and 0 stands for auto-stop being off.
  EXPECT_EQ(settings.auto_stop_seconds, 0u);
}

TEST(LegacyImport, MapsHotkeyModesAndAutoStopSeconds) {
  struct Case {
    std::string config;
    HotkeyMode mode;
    std::uint32_t auto_stop_seconds;
  };
  // Hold comes from the integer 1, or from the exact name used in the test above; "holdToTalk" and
  // the number 1.0 fall back to Toggle. With auto-stop on, whole seconds are held to 1 through 30,
  // so 0 gives 1 and 45 gives 30, while a missing or negative value gives 2. Auto-stop counts as
  // on for the JSON value true, so the string "yes" gives 0 whatever the seconds say.
  const std::vector<Case> cases = {
      {R"({"HotkeyMode": 1, "AutoStopAfterSilence": true})", HotkeyMode::Hold, 2},
      {R"({"HotkeyMode": "holdToTalk", "AutoStopAfterSilence": true, "AutoStopSilenceSeconds": 0})", HotkeyMode::Toggle,
       1},
      {R"({"HotkeyMode": 0, "AutoStopAfterSilence": true, "AutoStopSilenceSeconds": 45})", HotkeyMode::Toggle, 30},
      {R"({"HotkeyMode": 1.0, "AutoStopAfterSilence": true, "AutoStopSilenceSeconds": -5})", HotkeyMode::Toggle, 2},
      {R"({"AutoStopAfterSilence": true, "AutoStopSilenceSeconds": 2.5})", HotkeyMode::Toggle, 2},
      {R"({"AutoStopAfterSilence": true, "AutoStopSilenceSeconds": 7})", HotkeyMode::Toggle, 7},
      {R"({"AutoStopAfterSilence": false, "AutoStopSilenceSeconds": 7})", HotkeyMode::Toggle, 0},
      {R"({"AutoStopAfterSilence": "yes", "AutoStopSilenceSeconds": 7})", HotkeyMode::Toggle, 0},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, because the marker of the first import would turn the later
    // ones into no-ops.
    ImportFixture fixture;
    write_file(fixture.legacy / "config.json", c.config);
    fixture.import();
    Settings settings = load_settings(fixture.store).value();
    EXPECT_EQ(settings.hotkey_mode, c.mode) << c.config;
    EXPECT_EQ(settings.auto_stop_seconds, c.auto_stop_seconds) << c.config;
  }
}

TEST(LegacyImport, MatchesLegacyKeysIgnoringAsciiCaseFirstInByteOrder) {
  ImportFixture fixture;
  // "HOTKEY" sorts before "hotKey": it wins.
  write_file(fixture.legacy / "config.json", R"({"hotKey": "Alt+B", "HOTKEY": "Alt+A", "playaudiocues": false})");
  fixture.import();
  Settings settings = load_settings(fixture.store).value();
  // The file lists "hotKey" first, so file order would give Alt+B. Byte order decides instead: 'H'
  // is 0x48 and 'h' is 0x68.
  EXPECT_EQ(settings.hotkey, "Alt+A");
  EXPECT_FALSE(settings.audio_cues);
}

TEST(LegacyImport, KeepsDefaultsForMissingOrRefusedSettingValues) {
  ImportFixture fixture;
  // A key that is absent leaves the default in place without a warning, unlike the refused value
  // further down.
  write_file(fixture.legacy / "config.json", R"({"LaunchAtLogin": true})");
  LegacyImportSummary summary = fixture.import();
  EXPECT_TRUE(summary.settings_imported);
  EXPECT_TRUE(summary.warnings.empty());
  Settings settings = load_settings(fixture.store).value();
  EXPECT_EQ(settings.hotkey, default_settings().hotkey);
  EXPECT_TRUE(settings.launch_at_login);

  ImportFixture refused;
  // The blank shortcut costs that one setting and adds a warning. PlayAudioCues from the same file
  // must still arrive, and the settings still count as imported.
  write_file(refused.legacy / "config.json", R"({"Hotkey": "   ", "PlayAudioCues": false})");
  summary = refused.import();
  EXPECT_TRUE(summary.settings_imported);
  EXPECT_THAT(
      summary.warnings,
      ElementsAre("The legacy setting Hotkey was not imported: Choose a valid shortcut (up to 128 characters)."));
  settings = load_settings(refused.store).value();
  EXPECT_EQ(settings.hotkey, default_settings().hotkey);
  EXPECT_FALSE(settings.audio_cues);
}

TEST(LegacyImport, NeverOverwritesCurrentSettingsOrVocabulary) {
  ImportFixture fixture;
  Settings current = default_settings();
  current.hotkey = "Alt+Z";
  // Stored settings and a non-empty vocabulary each block their part of the import as a whole.
  // Nothing is merged, so the pair a=b is not added beside the entry already there, and skipping
  // it gives no import count.
  ASSERT_TRUE(store_settings(fixture.store, current));
  ASSERT_TRUE(save_vocabulary(fixture.store, {{"", "kept", "Kept", true, std::nullopt}}));
  write_file(fixture.legacy / "config.json", R"({"Hotkey": "Ctrl+Q", "CustomVocabulary": "a=b"})");
  LegacyImportSummary summary = fixture.import();
  EXPECT_FALSE(summary.settings_imported);
  EXPECT_EQ(summary.vocabulary_imported, 0u);
  EXPECT_EQ(load_settings(fixture.store).value().hotkey, "Alt+Z");
  auto vocabulary = get_vocabulary(fixture.store).value();
  ASSERT_EQ(vocabulary.size(), 1u);
  EXPECT_EQ(vocabulary[0].heard, "kept");
}

TEST(LegacyImport, SplitsCustomVocabularyAndGlossary) {
  ImportFixture fixture;
  // Pairs are split at semicolons and then at the first equals sign, with outer spaces trimmed.
  // That leaves "murm let" and "x", the latter written as "y=z". The empty piece and the pairs
  // lacking one side are dropped without a warning.
  write_file(fixture.legacy / "config.json", R"({"CustomVocabulary": " murm let = Murmlet ;;kube=; =empty;x=y=z"})");
  // Three of these entries survive, which makes five with the two pairs above. "MURM LET" repeats
  // a custom pair apart from case and is dropped silently, as are the blank correction and the
  // element that is not an object.
  write_file(fixture.legacy / "glossary.json", R"({"entries": [
      {"heard": "MURM LET", "meant": "again", "status": "active", "scope": ""},
      {"heard": "post gress", "meant": "PostgreSQL", "status": "Approved", "scope": ""},
      {"heard": "jay son", "meant": "JSON", "status": "active", "scope": "code"},
      {"heard": "lama", "meant": "llama", "status": "pending", "scope": ""},
      {"heard": "blank", "meant": "  ", "status": "active", "scope": ""},
      "not an object"]})");
  LegacyImportSummary summary = fixture.import();
  EXPECT_TRUE(summary.warnings.empty());
  EXPECT_EQ(summary.vocabulary_imported, 5u);
  auto vocabulary = get_vocabulary(fixture.store).value();
  ASSERT_EQ(vocabulary.size(), 5u);
  // Reduces an entry to what can be compared. Only the length of the id is checked, since its
  // value is not known to the test, and the scope only for presence.
  auto entry = [&](std::size_t i) {
    const VocabularyEntry& e = vocabulary[i];
    return std::tuple(e.heard, e.written, e.enabled, e.scope.has_value(), e.id.size());
  };
  EXPECT_EQ(entry(0), std::tuple("murm let", "Murmlet", true, false, 32u));
  EXPECT_EQ(entry(1), std::tuple("x", "y=z", true, false, 32u));
  // An entry is enabled when its status is "active" or "Approved" and its scope is empty.
  EXPECT_EQ(entry(2), std::tuple("post gress", "PostgreSQL", true, false, 32u));
  // The entry scoped to "code" is kept but disabled, and its scope is not carried over. Enabling
  // it would apply a limited correction everywhere.
  EXPECT_EQ(entry(3), std::tuple("jay son", "JSON", false, false, 32u));
  EXPECT_EQ(entry(4), std::tuple("lama", "llama", false, false, 32u));
}

TEST(LegacyImport, SkipsVocabularyEntriesTheVocabularyRefuses) {
  ImportFixture fixture;
  // Legacy pairs may repeat a heard phrase; the vocabulary holds one enabled entry per phrase.
  write_file(fixture.legacy / "config.json", R"({"CustomVocabulary": "teh=the;TEH=The"})");
  // In a raw string the \t reaches the file as a JSON escape and becomes a real tab when parsed,
  // which is the control character the warning names.
  write_file(fixture.legacy / "glossary.json",
             R"({"entries": [{"heard": "tab\there", "meant": "x", "status": "active", "scope": ""},
                             {"heard": "ok", "meant": "OK", "status": "active", "scope": ""}]})");
  LegacyImportSummary summary = fixture.import();
  EXPECT_EQ(summary.vocabulary_imported, 2u);
  // Positions in warnings count from 1 within their own source. A repeat among the custom pairs is
  // reported, unlike a glossary entry that repeats a custom pair.
  EXPECT_THAT(
      summary.warnings,
      ElementsAre("Legacy custom vocabulary pair 2 was skipped: Only one enabled correction is allowed for each "
                  "heard phrase.",
                  "Legacy glossary entry 1 was skipped: Vocabulary phrases must contain between 1 and 4,096 "
                  "bytes without control characters."));
  auto vocabulary = get_vocabulary(fixture.store).value();
  ASSERT_EQ(vocabulary.size(), 2u);
  EXPECT_EQ(vocabulary[0].written, "the");
  EXPECT_EQ(vocabulary[1].heard, "ok");
}

TEST(LegacyImport, KeepsTheFirstTwoThousandVocabularyEntries) {
  ImportFixture fixture;
  std::string pairs;
  // 2,003 pairs are three over the limit. The semicolon after the last pair leaves an empty piece,
  // which must not add to the count of entries left out.
  for (int i = 0; i < 2'003; ++i) pairs += fmt::format("w{}=W{};", i, i);
  write_file(fixture.legacy / "config.json", json::Value{{"CustomVocabulary", pairs}}.dump());
  LegacyImportSummary summary = fixture.import();
  EXPECT_EQ(summary.vocabulary_imported, 2'000u);
  // The surplus is reported once with its number, not with a warning for each entry.
  EXPECT_THAT(summary.warnings,
              ElementsAre("3 more legacy vocabulary entries were left out: Vocabulary is limited to 2,000 entries."));
}

TEST(LegacyImport, MapsMeetingStatusesTitlesAndDurations) {
  ImportFixture fixture;
  // The cases mix numeric, named and absent statuses with different content, because both the
  // status and the content decide the imported status. The last three vary the dates from which
  // the duration is worked out.
  write_file(fixture.legacy / "meetings" / "sessions.json",
             meeting_index({
                 {{"Id", "two"}, {"Status", 2}, {"Title", "  "}},
                 {{"Id", "transcribing"}, {"Status", "Transcribing"}, {"Title", "Standup"}, {"RawTranscript", "hello"}},
                 {{"Id", "zero"}, {"Status", 0}},
                 {{"Id", "lower"}, {"Status", "transcribing"}},
                 {{"Id", "notes"},
                  {"ProcessedNotes", "- item"},
                  {"RawTranscript", "text"},
                  {"StartedAtUtc", "2024-03-01T10:00:00Z"},
                  {"EndedAtUtc", "2024-03-01T11:30:15.5+01:00"}},
                 {{"Id", "transcript"},
                  {"RawTranscript", "text"},
                  {"StartedAtUtc", "2024-03-01T10:00:00Z"},
                  {"EndedAtUtc", "2024-03-01T09:00:00Z"}},
                 {{"Id", "baddate"}, {"StartedAtUtc", "2024-03-01 10:00"}, {"EndedAtUtc", "2024-03-01T11:00:00Z"}},
             }));
  LegacyImportSummary summary = fixture.import();
  EXPECT_EQ(summary.meetings_imported, 7u);
  EXPECT_TRUE(summary.warnings.empty());

  // Status 0 and the exact name "Transcribing" mean an operation that never finished, so the
  // record becomes interrupted with this error.
  const std::string interrupted = "Legacy operation was interrupted. Retry using the original audio.";
  struct Expected {
    std::string legacy_id;
    std::string status;
    std::optional<std::string> error;
    double duration_seconds;
  };
  // Without an interrupted status the content decides: notes give processed, a transcript alone
  // gives transcribed, and neither gives ready. The meeting "transcribing" has a transcript and is
  // still interrupted, so that check comes first. For "notes", 11:30:15.5+01:00 is 10:30:15.5 UTC,
  // which is 1815.5 seconds after 10:00. An end before the start, or a start that cannot be
  // parsed, gives 0 with no warning.
  for (const Expected& e : std::vector<Expected>{{"two", "ready", std::nullopt, 0},
                                                 {"transcribing", "interrupted", interrupted, 0},
                                                 {"zero", "interrupted", interrupted, 0},
                                                 {"lower", "ready", std::nullopt, 0},
                                                 {"notes", "processed", std::nullopt, 1815.5},
                                                 {"transcript", "transcribed", std::nullopt, 0},
                                                 {"baddate", "ready", std::nullopt, 0}}) {
    MeetingRecord record = fixture.meeting(e.legacy_id);
    EXPECT_EQ(record.detail.status, e.status) << e.legacy_id;
    EXPECT_EQ(record.detail.error, e.error) << e.legacy_id;
    EXPECT_DOUBLE_EQ(record.detail.duration_seconds, e.duration_seconds) << e.legacy_id;
  }

  MeetingRecord two = fixture.meeting("two");
  EXPECT_EQ(two.detail.id, "legacy-" + fnv1a_hex("two"));
  // A blank title is replaced, because a record with one would be refused.
  EXPECT_EQ(two.detail.title, "Imported meeting");
  EXPECT_EQ(two.detail.source, "legacy");
  // The title counts as edited by the user even though this one is a substitute.
  EXPECT_TRUE(two.title_user_edited);
  EXPECT_FALSE(two.raw_transcript.has_value());
  MeetingRecord standup = fixture.meeting("transcribing");
  EXPECT_EQ(standup.detail.title, "Standup");
  EXPECT_EQ(standup.detail.transcript, "hello");
  // The transcript is stored twice, as the shown text and as the raw text. A meeting without one,
  // like "two", has an empty raw transcript.
  EXPECT_EQ(standup.raw_transcript, "hello");
  EXPECT_TRUE(standup.detail.has_transcript);
  EXPECT_EQ(fixture.meeting("notes").detail.created_at, "2024-03-01T10:00:00Z");
}

TEST(LegacyImport, ResolvesMeetingAudioPathsAgainstTheLegacyMeetingsFolder) {
  ImportFixture fixture;
  // Imported paths are built on the canonical legacy folder, so the expected ones must start there
  // too.
  fs::path legacy = fs::canonical(fixture.legacy);
  // Four bytes are enough, since has_audio follows from the file being there and not from playable
  // sound.
  write_file(legacy / "meetings" / "present.wav", "RIFF");
  write_file(legacy / "meetings" / "sessions.json",
             meeting_index({
                 {{"Id", "bare"},
                  {"AudioPath", "missing.wav"},
                  {"MicrophoneAudioPath", "/abs/mic.wav"},
                  {"DesktopAudioPath", ""}},
                 {{"Id", "present"}, {"AudioPath", "present.wav"}, {"SourceMediaPath", "talk.mp4"}},
             }));
  fixture.import();

  MeetingRecord bare = fixture.meeting("bare");
  // A relative path is joined to the legacy meetings folder and kept even if no such file exists;
  // has_audio then says it is missing. An absolute path stays as it is.
  EXPECT_EQ(bare.legacy_audio, legacy / "meetings" / "missing.wav");
  EXPECT_EQ(bare.legacy_microphone_audio, fs::path("/abs/mic.wav"));
  // An empty path and an absent key both end as no path. Joining the empty one would have named
  // the meetings folder itself.
  EXPECT_FALSE(bare.legacy_system_audio.has_value());
  EXPECT_FALSE(bare.source_media.has_value());
  EXPECT_FALSE(bare.detail.has_audio);
  EXPECT_EQ(bare.detail.audio_path, (legacy / "meetings" / "missing.wav").string());

  MeetingRecord present = fixture.meeting("present");
  EXPECT_TRUE(present.detail.has_audio);
  EXPECT_EQ(present.source_media, legacy / "meetings" / "talk.mp4");
  // The stored file, before the reader derives anything, says the same.
  auto stored =
      json::Value::parse(read_file(fixture.root() / "meetings" / ("legacy-" + fnv1a_hex("present") + ".json")));
  EXPECT_EQ(stored["detail"]["hasAudio"], true);
  EXPECT_EQ(stored["detail"]["audioPath"], (legacy / "meetings" / "present.wav").string());
}

TEST(LegacyImport, ImportsOnlyTheFirstTwoThousandTrainingSessions) {
  ImportFixture fixture;
  fs::path sessions = fixture.legacy / "training" / "sessions";
  // The doubled braces are escapes for fmt and come out as single ones. The same number goes into
  // the file name and both texts, so a record can be traced back to its file.
  for (int i = 0; i < 2'500; ++i) {
    write_file(
        sessions / fmt::format("s{:04}.json", i),
        fmt::format(R"({{"Raw": "raw {0}", "Refined": "Refined {0}.", "TimestampUtc": "2024-01-01T00:00:00Z"}})", i));
  }
  LegacyImportSummary summary = fixture.import();
  EXPECT_EQ(summary.training_sessions_imported, 2'000u);
  EXPECT_THAT(summary.warnings,
              ElementsAre("500 legacy training sessions after the first 2,000 entries were left out."));

  std::size_t records = 0;
  for (const auto& entry : fs::directory_iterator(fixture.root() / "dictations")) {
    // Other files may lie in the folder, so only those ending in .json count as records.
    records += entry.path().extension() == ".json" ? 1 : 0;
  }
  EXPECT_EQ(records, 2'000u);

  // With the marker written, the rest is never imported.
  EXPECT_EQ(fixture.import(), LegacyImportSummary{});

  // A record read back: its id names the legacy folder and the session file it came from.
  {
    // The guard is held for the listing and the read, and is released at the end of this block,
    // before the history scan below.
    auto guard = lock_data_store(fixture.store);
    auto files = list_dictation_files(fixture.store).value();
    ASSERT_EQ(files.size(), 2'000u);
    DictationRecord record = read_dictation_record(fixture.store, files[0].id).value();
    ASSERT_TRUE(record.raw.starts_with("raw "));
    // Which 2,000 files were taken depends on the order of the directory listing, so the number is
    // recovered from the text. "raw 17" without its first four characters gives 17, and the source
    // is then s0017.json.
    int number = std::stoi(record.raw.substr(4));
    fs::path source = fs::canonical(sessions / fmt::format("s{:04}.json", number));
    EXPECT_EQ(record.id,
              "legacy-" + fnv1a_hex(fs::canonical(fixture.legacy).string()) + "-" + fnv1a_hex(source.string()));
    EXPECT_EQ(record.published, fmt::format("Refined {}.", number));
    EXPECT_EQ(record.created_at, "2024-01-01T00:00:00Z");
    EXPECT_TRUE(record.recognition_warnings.empty());
    EXPECT_FALSE(record.target_app.has_value());
  }
  EXPECT_TRUE(scan_dictation_history(fixture.store, 100).has_value());
}

TEST(LegacyImport, RunsOnceAndWritesItsMarker) {
  ImportFixture fixture;
  write_file(fixture.legacy / "config.json", R"({"Hotkey": "Ctrl+M", "CustomVocabulary": "a=b"})");
  write_file(fixture.legacy / "meetings" / "sessions.json", meeting_index({{{"Id", "m1"}, {"Title", "One"}}}));
  write_file(fixture.legacy / "training" / "sessions" / "one.json",
             R"({"Raw": "r", "Refined": "R", "TimestampUtc": "2024-01-01T00:00:00Z"})");
  LegacyImportSummary first = fixture.import();
  // One item of each kind was converted, with no warnings.
  EXPECT_EQ(first, (LegacyImportSummary{true, 1, 1, 1, {}}));

  std::string marker = read_file(fixture.marker());
  // The whole text is compared, so key order, indentation and the schema version are part of the
  // contract. The source root is the canonical path, the same one whose hash names the file.
  EXPECT_EQ(marker, fmt::format(R"({{
  "report": {{
    "meetingsImported": 1,
    "settingsImported": true,
    "trainingSessionsImported": 1,
    "vocabularyImported": 1,
    "warnings": []
  }},
  "schemaVersion": 1,
  "sourceRoot": "{}"
}})",
                                fs::canonical(fixture.legacy).string()));

  EXPECT_EQ(fixture.import(), LegacyImportSummary{});
  // Without the marker the import runs again, and finds everything converted already.
  fs::remove(fixture.marker());
  // What stops a second conversion here is the data itself: stored settings, a non-empty
  // vocabulary, and records under the same derived ids. These count as neither imported nor
  // refused, so the summary is empty.
  LegacyImportSummary again = fixture.import();
  EXPECT_EQ(again, LegacyImportSummary{});
  EXPECT_TRUE(fs::exists(fixture.marker()));
}

TEST(LegacyImport, SkipsBadElementsAndImportsTheRest) {
  ImportFixture fixture;
  write_file(fixture.legacy / "config.json", R"({"PlayAudioCues": false})");
  write_file(fixture.legacy / "glossary.json", "{ not json");
  // The bell character is real in this string, and writing the index as JSON escapes it. Warnings
  // number the meetings by their place in the index, so the bad ones are 2 and 3.
  write_file(fixture.legacy / "meetings" / "sessions.json", meeting_index({
                                                                {{"Id", "first"}},
                                                                {{"Title", "No identifier"}},
                                                                {{"Id", "bell"}, {"Title", "Ring\u0007"}},
                                                                {{"Id", "last"}},
                                                            }));
  fs::path sessions = fixture.legacy / "training" / "sessions";
  write_file(sessions / "a-good.json", R"({"Raw": "a", "Refined": "A", "TimestampUtc": "2024-01-01T00:00:00Z"})");
  write_file(sessions / "b-broken.json", R"({"Raw": )");
  // The escape stays literal in the raw string, so the file is valid JSON and the null character
  // appears only after parsing.
  write_file(sessions / "c-null.json",
             R"({"Raw": "a\u0000b", "Refined": "x", "TimestampUtc": "2024-01-01T00:00:00Z"})");
  write_file(sessions / "d-undated.json", R"({"Raw": "d", "Refined": "D"})");
  // A time with an offset is accepted, not just one ending in Z.
  write_file(sessions / "e-good.json", R"({"Raw": "e", "Refined": "E", "TimestampUtc": "2024-01-02T00:00:00+02:00"})");
  // A file with another extension is passed over without a warning.
  write_file(sessions / "notes.txt", "ignored");

  LegacyImportSummary summary = fixture.import();
  EXPECT_TRUE(summary.settings_imported);
  EXPECT_EQ(summary.meetings_imported, 2u);
  EXPECT_EQ(summary.training_sessions_imported, 2u);
  EXPECT_EQ(summary.vocabulary_imported, 0u);
  EXPECT_EQ(load_settings(fixture.store).value().hotkey, default_settings().hotkey);
  // Training sessions come in the order the file system lists them.
  std::vector<std::string> warnings = summary.warnings;
  std::sort(warnings.begin(), warnings.end());
  // Columns count from 1. In "{ not json" the parser takes the n as the start of null and fails on
  // the o at column 4. The broken session ends after 8 characters, so its error is at column 9.
  EXPECT_THAT(
      warnings,
      ElementsAre(
          "Legacy glossary entries were not imported: Invalid data in glossary.json at line 1, column 4. The original "
          "file "
          "was preserved.",
          "Legacy meeting 2 was skipped: A legacy meeting is missing its identifier. Original data was preserved.",
          "Legacy meeting 3 was skipped: Meeting titles must contain 1\u20131,024 bytes without control characters.",
          "Legacy training session b-broken.json was skipped: Invalid data in b-broken.json at line 1, column 9. The "
          "original file was preserved.",
          "Legacy training session c-null.json was skipped: Legacy raw dictation exceeds the 2 MiB text limit or "
          "contains "
          "a null character.",
          "Legacy training session d-undated.json was skipped: A dictation record has an invalid creation date."));
  fixture.meeting("first");
  fixture.meeting("last");
  // A skipped meeting must leave no file behind, or a later run would take it for one already
  // converted.
  EXPECT_FALSE(fs::exists(fixture.root() / "meetings" / ("legacy-" + fnv1a_hex("bell") + ".json")));
  // The report in the marker keeps the warnings.
  auto marker = json::Value::parse(read_file(fixture.marker()));
  EXPECT_EQ(marker["report"]["warnings"].size(), 6u);
  auto history = scan_dictation_history(fixture.store, 10);
  ASSERT_TRUE(history.has_value()) << history.error().message;
  EXPECT_EQ(history->size(), 2u);
}

TEST(LegacyImport, LeavesOutAMeetingIndexThatCannotBeUsed) {
  struct Case {
    std::string index;
    std::string warning;
  };
  std::string too_long = "[";
  // The loop includes 20,000, so it writes 20,001 elements, one over the limit. The last comma is
  // then turned into the closing bracket.
  for (int i = 0; i <= 20'000; ++i) too_long += "{},";
  too_long.back() = ']';
  const std::vector<Case> cases = {
      {too_long, "Legacy meetings were not imported: The legacy meeting index exceeds 20,000 entries."},
      {"\xEF\xBB\xBF {\"Id\": \"x\"}",
       "Legacy meetings were not imported: Invalid data in sessions.json at line 1, column 2. The original file was "
       "preserved."},
  };
  for (const Case& c : cases) {
    ImportFixture fixture;
    write_file(fixture.legacy / "meetings" / "sessions.json", c.index);
    write_file(fixture.legacy / "training" / "sessions" / "one.json",
               R"({"Raw": "r", "Refined": "R", "TimestampUtc": "2024-01-01T00:00:00Z"})");
    LegacyImportSummary summary = fixture.import();
    EXPECT_EQ(summary.meetings_imported, 0u);
    // The unusable index costs the meetings and one warning, while the training session is still
    // imported. In the second case the byte order mark is not counted: the space is column 1, and
    // the object found where a list belongs is column 2.
    EXPECT_EQ(summary.training_sessions_imported, 1u);
    EXPECT_THAT(summary.warnings, ElementsAre(c.warning));
  }
}

TEST(LegacyImport, RepeatsAnImportThatFailedPartWay) {
  ImportFixture fixture;
  write_file(fixture.legacy / "meetings" / "sessions.json", meeting_index({{{"Id", "m1"}}, {{"Id", "m2"}}}));
  write_file(fixture.legacy / "training" / "sessions" / "one.json",
             R"({"Raw": "r", "Refined": "R", "TimestampUtc": "2024-01-01T00:00:00Z"})");
  // A data folder that cannot take the dictation records ends the run before its marker.
  fs::remove(fixture.root() / "dictations");
  // Called directly, because fixture.import() would report the expected error as a test failure.
  auto failed = import_legacy_data(fixture.store, fixture.legacy);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, HasSubstr("Cannot resolve the app data path: "));
  // No marker after a failed run is what allows the next one to do the work again.
  EXPECT_FALSE(fs::exists(fixture.marker()));

  // Meetings are converted before training sessions, so both meetings were stored before the
  // failure. The second run finds their records by id and adds just the dictation.
  fs::create_directories(fixture.root() / "dictations");
  LegacyImportSummary summary = fixture.import();
  EXPECT_EQ(summary.meetings_imported, 0u);  // converted by the first run
  EXPECT_EQ(summary.training_sessions_imported, 1u);
  EXPECT_TRUE(fs::exists(fixture.marker()));
}

}  // namespace
}  // namespace murmlet
