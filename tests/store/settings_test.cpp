/*
 * Drives settings through validation, decoding from JSON, loading, storing and recovery at start.
 * Validation and decoding run on tables in memory; the other tests use a temporary data folder,
 * where load_settings reads settings.json and may migrate it, store_settings checks the new record
 * and the one on disk before writing, and load_settings_at_start moves an unusable file aside so
 * that the next store can succeed. Two counters in the DataStore, revision and
 * do_not_save_revision, record changes between stored records. Error texts and written JSON are
 * compared literally, so a change of wording or member order shows up here.
 */
#include "store/settings.h"

#include <sys/stat.h>

#include <functional>
#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each case changes a fresh copy of the defaults and names the message validate_settings must
// return. Where a record breaks two rules, the message shows which check runs first.
TEST(SettingsValidation, ReportsTheFirstFailingCheckInOrder) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::string expected;  // empty: valid
  };
  const std::string granite(kGraniteSpeechModelId);
  const std::string smart(kSmartCleanupModelId);
  const std::vector<Case> cases = {
      {"defaults", [](Settings&) {}, ""},
      {"granite for meetings", [&](Settings& s) { s.meeting_asr_model = granite; }, ""},
      {"granite in upper case", [](Settings& s) { s.meeting_asr_model = "GRANITE-SPEECH-4.1-2B-NAR-Q8"; },
       "Choose a meeting transcription model."},
      {"granite for dictation", [&](Settings& s) { s.asr_model = granite; },
       "Granite Speech is available for meetings only."},
      {"granite for notes", [&](Settings& s) { s.notes_model = granite; },
       "Granite Speech is available for meetings only."},
      {"granite before the shortcut",
       [&](Settings& s) {
         // Both the model and the empty shortcut are wrong; the Granite message wins, so that
         // check comes before the shortcut check.
         s.asr_model = granite;
         s.hotkey = "";
       },
       "Granite Speech is available for meetings only."},
      {"unknown meeting source", [](Settings& s) { s.meeting_source = "Both"; }, "Choose a meeting audio source."},
      {"shortcut of 128 bytes", [](Settings& s) { s.hotkey = std::string(128, 'k'); }, ""},
      {"shortcut of 129 bytes", [](Settings& s) { s.hotkey = std::string(129, 'k'); },
       "Choose a valid shortcut (up to 128 characters)."},
      {"shortcut of 43 three-byte characters",
       [](Settings& s) {
         // 43 characters of three bytes make 129 bytes, one over the limit: the length is counted
         // in bytes.
         s.hotkey.clear();
         for (int i = 0; i < 43; ++i) s.hotkey += "\xE2\x8C\x98";  // ⌘
       },
       "Choose a valid shortcut (up to 128 characters)."},
      {"shortcut of spaces", [](Settings& s) { s.hotkey = " \xE3\x80\x80 "; },
       "Choose a valid shortcut (up to 128 characters)."},
      {"shortcut with a tab", [](Settings& s) { s.hotkey = "Ctrl+\tA"; },
       "Choose a valid shortcut (up to 128 characters)."},
      {"shortcut with a C1 control", [](Settings& s) { s.hotkey = "Ctrl+\xC2\x85"; },
       "Choose a valid shortcut (up to 128 characters)."},
      {"auto-stop 300", [](Settings& s) { s.auto_stop_seconds = 300; }, ""},
      {"auto-stop 301", [](Settings& s) { s.auto_stop_seconds = 301; }, "Auto-stop must be between 0 and 300 seconds."},
      {"proofreader model", [](Settings& s) { s.proofreader_model = "gpt"; },
       "Choose a proofreader model from the OpenRouter catalog."},
      {"4,000 training models", [](Settings& s) { s.proofreader_training_models.assign(4000, "a/b"); }, ""},
      {"4,001 training models", [](Settings& s) { s.proofreader_training_models.assign(4001, "a/b"); },
       "Choose a proofreader model from the OpenRouter catalog."},
      {"invalid training model",
       [](Settings& s) {
         s.proofreader_training_models = {"a/b", "c"};
       },
       "Choose a proofreader model from the OpenRouter catalog."},
      {"model id of 256 bytes", [](Settings& s) { s.notes_model = std::string(256, 'm'); }, ""},
      {"model id of 257 bytes", [](Settings& s) { s.cleanup_model = std::string(257, 'm'); },
       "Choose a valid model identifier."},
      {"empty model id", [](Settings& s) { s.asr_model = ""; }, "Choose a valid model identifier."},
      {"smart cleanup with custom",
       [&](Settings& s) {
         // Smart cleanup needs the Custom profile. The two cases below show that Balanced and an
         // unset profile, the default, are both refused.
         s.cleanup_model = smart;
         s.setup_profile = SetupProfile::Custom;
       },
       ""},
      {"smart cleanup with balanced",
       [&](Settings& s) {
         s.cleanup_model = smart;
         s.setup_profile = SetupProfile::Balanced;
       },
       "Choose Custom before selecting Smart cleanup."},
      {"smart cleanup without profile", [&](Settings& s) { s.cleanup_model = smart; },
       "Choose Custom before selecting Smart cleanup."},
      {"smart cleanup for notes", [&](Settings& s) { s.notes_model = smart; },
       "Smart cleanup is available for dictation cleanup only."},
      {"sequential and immediately",
       [](Settings& s) {
         // Immediate release is accepted together with the sequential mode. The next case leaves
         // the memory mode at its default, overlap, and is refused.
         s.memory_mode = MemoryMode::Sequential;
         s.model_retention = ModelRetention::Immediately;
       },
       ""},
      {"overlap and immediately", [](Settings& s) { s.model_retention = ModelRetention::Immediately; },
       "Keep speech and cleanup ready requires a non-immediate release setting."},
      {"empty microphone", [](Settings& s) { s.microphone = ""; }, ""},
      {"microphone of 1,024 bytes", [](Settings& s) { s.microphone = std::string(1024, 'd'); }, ""},
      {"microphone of 1,025 bytes", [](Settings& s) { s.microphone = std::string(1025, 'd'); },
       "The microphone identifier is invalid."},
      {"microphone with NUL", [](Settings& s) { s.microphone = std::string("mic\0", 4); },
       "The microphone identifier is invalid."},
  };
  for (const Case& c : cases) {
    Settings settings = default_settings();
    c.change(settings);
    EXPECT_EQ(testing::error_of(validate_settings(settings)), c.expected) << c.name;
  }
}

// The parse result is dereferenced unchecked, so the text must be well-formed JSON. Repeated keys
// are settled by the parser: the last one stays.
json::Decoded<Settings> decode_text(std::string_view text) {
  return deserialize_settings(*json::parse_document(text, json::DuplicateKeys::KeepLast));
}

TEST(SettingsDecoding, MissingKeysTakeDefaultsExceptTheOneTimeMarkers) {
  auto decoded = decode_text("{}");
  ASSERT_TRUE(decoded.has_value());
  // One member differs from the defaults: without the marker in the text, meeting_source_migrated
  // decodes as false, which tells load_settings that the meeting source has still to be migrated.
  // A new default record carries true.
  Settings expected = default_settings();
  expected.meeting_source_migrated = false;
  EXPECT_EQ(*decoded, expected);
  EXPECT_EQ(testing::error_of(validate_settings(*decoded)), "");
  EXPECT_TRUE(default_settings().meeting_source_migrated);
}

TEST(SettingsDecoding, AcceptsAndRefusesByTheKeyRules) {
  struct Case {
    std::string text;
    std::string failing_member;  // empty: decodes
    // Decides what the case expects: with a predicate the text must decode and satisfy it, with
    // nullptr it must fail at failing_member. An empty failing_member is therefore also the place
    // of a failure at the root, as for "[]".
    std::function<bool(const Settings&)> holds;
  };
  // Unknown keys are ignored and key names match by case, so "Hotkey" leaves the default shortcut.
  // Null is taken for members that may be unset, such as microphone, but refused for hotkey.
  // 4294967296 is 2 to the 32nd and fails in decoding, before the limit of 300 seconds is looked
  // at.
  const std::vector<Case> cases = {
      {R"({"theme": "slate", "theme": "fog"})", "", [](const Settings& s) { return s.theme == Theme::Fog; }},
      {R"({"theme": "dark"})", "/theme", nullptr},
      {R"({"Hotkey": "F5", "unknown": {"deep": [1]}})", "", [](const Settings& s) { return s.hotkey == "Ctrl+Space"; }},
      {R"({"microphone": null})", "", [](const Settings& s) { return !s.microphone.has_value(); }},
      {R"({"microphone": "usb-1"})", "", [](const Settings& s) { return s.microphone == "usb-1"; }},
      {R"({"setupProfile": null, "termsAcceptedAt": null})", "", [](const Settings& s) { return !s.setup_profile; }},
      {R"({"hotkey": null})", "/hotkey", nullptr},
      {R"({"autoStopSeconds": -1})", "/autoStopSeconds", nullptr},
      {R"({"autoStopSeconds": 4294967296})", "/autoStopSeconds", nullptr},
      {R"({"proofreaderTrainingModels": ["a/b", 3]})", "/proofreaderTrainingModels/1", nullptr},
      {R"({"componentAcknowledgments": {"b": "2", "a": "1"}})", "",
       [](const Settings& s) {
         return s.component_acknowledgments.size() == 2 && s.component_acknowledgments.at("a") == "1";
       }},
      {R"({"componentAcknowledgments": {"a": 1}})", "/componentAcknowledgments/a", nullptr},
      // Keys are met in byte order: "asrModel" before "theme".
      {R"({"theme": 1, "asrModel": 2})", "/asrModel", nullptr},
      {R"([])", "", nullptr},
  };
  for (const Case& c : cases) {
    auto decoded = decode_text(c.text);
    if (c.holds) {
      ASSERT_TRUE(decoded.has_value()) << c.text << ": " << json::describe(decoded.error());
      EXPECT_TRUE(c.holds(*decoded)) << c.text;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.text;
      EXPECT_EQ(decoded.error().at.to_string(), c.failing_member) << c.text;
    }
  }
}

TEST(SettingsDecoding, WrittenRecordReadsBackUnchanged) {
  // The members set below get values other than the defaults, so one that is dropped in writing or
  // reading comes back as its default and breaks the comparison.
  Settings settings = default_settings();
  settings.terms_accepted_version = 3;
  settings.terms_accepted_at = "2026-01-05T09:03:07Z";
  settings.component_acknowledgments = {{"qwen", "2"}, {"granite", "1"}};
  settings.setup_profile = SetupProfile::Light;
  settings.proofreader_training_models = {"a/b", "c/d"};
  settings.hotkey_mode = HotkeyMode::Hold;
  settings.microphone = "usb-7";
  settings.model_retention = ModelRetention::Exit;
  settings.cleanup_mode = CleanupMode::Format;
  settings.text_acceleration = TextAcceleration::Cpu;
  settings.memory_mode = MemoryMode::Sequential;
  auto text = json::write_compact(settings_to_json(settings));
  ASSERT_TRUE(text.has_value());
  auto decoded = decode_text(*text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, settings);
}

// Gives each test a data folder of its own with a store on it. The path of settings.json is kept
// beside them so that tests can plant, inspect or remove the file directly.
struct SettingsFileFixture : ::testing::Test {
  TempDir temp;
  DataStore store;
  fs::path settings_json;

  void SetUp() override {
    // The logs folder must exist before a store: without it store_settings fails with "Cannot
    // resolve the app data path", as a later test shows.
    fs::create_directories(temp / "logs");
    store = make_data_store(temp.path());
    settings_json = temp / "settings.json";
  }

  // Both arguments are pasted in as raw JSON, so the caller chooses the types: schema "\"1\""
  // writes the version as a string, and members "5" writes a number in place of the record.
  void write_settings(const std::string& members, const std::string& schema = "1") {
    write_file(settings_json, "{\"schemaVersion\": " + schema + ", \"settings\": " + members + "}");
  }

  // Tells whether settings.json was rewritten: a save puts a new file in place of the old one, so
  // the inode number changes, while an untouched file keeps it.
  ino_t inode_of(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_ino;
  }
};

TEST_F(SettingsFileFixture, MissingFileGivesDefaultsWithoutWritingAnything) {
  auto settings = load_settings(store);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(*settings, default_settings());
  EXPECT_FALSE(fs::exists(settings_json));

  // A file named setup-seen.json makes a missing settings file load with the Custom profile. A
  // folder of that name does not count, so it is tried first and removed.
  fs::create_directory(temp / "setup-seen.json");
  EXPECT_FALSE(load_settings(store)->setup_profile.has_value());
  fs::remove(temp / "setup-seen.json");
  write_file(temp / "setup-seen.json", "{}");
  EXPECT_EQ(load_settings(store)->setup_profile, SetupProfile::Custom);
}

TEST_F(SettingsFileFixture, ProfileRuleAndSchemaVersionOnRead) {
  // With the marker present the load has no meeting source to migrate, so the cases see the other
  // reading rules alone.
  const std::string migrated = "\"meetingSourceMigrated\": true";
  struct Case {
    std::string members, schema;
    std::string expected_error;
    std::optional<SetupProfile> profile;
  };
  // A record without setupProfile loads as Custom, while an explicit null stays unset. With
  // members "5" and version 2 both are wrong, and the error names /settings: the record is decoded
  // before the version is judged. A well-formed record with version 2 gets the version message.
  const std::vector<Case> cases = {
      {"{" + migrated + "}", "1", "", SetupProfile::Custom},
      {"{" + migrated + ", \"setupProfile\": null}", "1", "", std::nullopt},
      {"{" + migrated + ", \"setupProfile\": \"balanced\"}", "1", "", SetupProfile::Balanced},
      {"{" + migrated + ", \"cleanupModel\": \"duzuvuvira-mini-q4_k_m\"}", "1", "", SetupProfile::Custom},
      {"{" + migrated + "}", "2", "This settings file uses an unsupported schema version.", std::nullopt},
      {"5", "2", "Cannot read settings: /settings: ", std::nullopt},
      {"{" + migrated + "}", "\"1\"", "Cannot read settings: /schemaVersion: ", std::nullopt},
      {"{" + migrated + ", \"autoStopSeconds\": 301}", "1", "Auto-stop must be between 0 and 300 seconds.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    write_settings(c.members, c.schema);
    auto settings = load_settings(store);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(settings.has_value()) << c.members << ": " << settings.error().message;
      EXPECT_EQ(settings->setup_profile, c.profile) << c.members;
    } else {
      ASSERT_FALSE(settings.has_value()) << c.members;
      EXPECT_TRUE(settings.error().message.starts_with(c.expected_error)) << settings.error().message;
    }
  }
  // Here the settings member is absent altogether, which is an error and not a record of defaults.
  write_file(settings_json, "{\"schemaVersion\": 1}");
  EXPECT_TRUE(load_settings(store).error().message.starts_with("Cannot read settings: /settings"));
}

TEST_F(SettingsFileFixture, MeetingSourceMigratesOnceAndRewritesTheFileSorted) {
  // The marker is missing, so "microphone" becomes "both". zExtra is unknown to the settings and
  // must survive.
  write_settings(R"({"meetingSource": "microphone", "zExtra": 1, "hotkey": "F5", "setupProfile": "light"})");
  auto settings = load_settings(store);
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  EXPECT_EQ(settings->meeting_source, "both");
  EXPECT_TRUE(settings->meeting_source_migrated);
  // The migration edits the JSON as read: the keys come out sorted, zExtra is still there, the
  // marker is added, and members the file lacked are not filled in with defaults.
  EXPECT_EQ(read_file(settings_json),
            "{\n  \"schemaVersion\": 1,\n  \"settings\": {\n    \"hotkey\": \"F5\",\n    \"meetingSource\": \"both\",\n"
            "    \"meetingSourceMigrated\": true,\n    \"setupProfile\": \"light\",\n    \"zExtra\": 1\n  }\n}");

  // The marker now in the file ends the migration, so a second load finds nothing to change and
  // keeps the same inode.
  ino_t after_migration = inode_of(settings_json);
  ASSERT_TRUE(load_settings(store).has_value());
  EXPECT_EQ(inode_of(settings_json), after_migration);
}

TEST_F(SettingsFileFixture, StoreWritesDeclarationOrderAndRemovesTraces) {
  write_file(temp / "last-published.json", "{}");
  write_file(temp / "logs" / "delivery.jsonl", "{}\n");
  Settings settings = default_settings();
  // The record says false, yet the expected file below says true: storing sets the marker itself,
  // so load_settings does not migrate the stored source afterwards.
  settings.meeting_source_migrated = false;
  ASSERT_EQ(testing::error_of(store_settings(store, settings)), "");
  EXPECT_FALSE(fs::exists(temp / "last-published.json"));
  EXPECT_FALSE(fs::exists(temp / "logs" / "delivery.jsonl"));
  // Pins the complete file. Members stand in declaration order, unset ones are written as null,
  // and a new, renamed or moved member has to be changed here too.
  EXPECT_EQ(read_file(settings_json), R"({
  "schemaVersion": 1,
  "settings": {
    "termsAcceptedVersion": 0,
    "termsAcceptedAt": null,
    "meetingConsentAcknowledged": false,
    "componentAcknowledgments": {},
    "setupProfile": null,
    "punctuationRecommendationAcknowledged": false,
    "punctuationV2RecommendationAcknowledged": false,
    "theme": "fog",
    "material": true,
    "cleanupMode": "clean",
    "cleanupTrial": false,
    "smartLayout": false,
    "smartLayoutAppHint": false,
    "proofreader": false,
    "proofreaderModel": "openai/gpt-6-luna",
    "proofreaderTrainingModels": [],
    "writtenForm": true,
    "launchAtLogin": false,
    "hotkey": "Ctrl+Space",
    "hotkeyMode": "toggle",
    "autoPaste": true,
    "audioCues": true,
    "livePreview": true,
    "autoStopSeconds": 0,
    "microphone": null,
    "asrModel": "moonshine-medium",
    "cleanupModel": "local-rules",
    "notesModel": "qwen3-4b-instruct-2507",
    "textAcceleration": "auto",
    "startTabHidden": false,
    "cursorIndicator": true,
    "meetingSource": "both",
    "meetingSourceMigrated": true,
    "systemAudioDefaultApplied": false,
    "meetingAsrModel": "",
    "autoMeetingTitles": true,
    "meetingSpeakerLabels": true,
    "doNotSaveDictations": false,
    "learnFromCorrections": false,
    "memoryMode": "overlap",
    "modelRetention": "10m"
  }
})");
}

TEST_F(SettingsFileFixture, RevisionRisesByOneWhenDictationRelevantSettingsChange) {
  Settings settings = default_settings();
  ASSERT_EQ(testing::error_of(store_settings(store, settings)), "");
  // With no file before it, storing the defaults counts as no change.
  EXPECT_EQ(store.revision->load(), 0u);

  // Storing the same record again still replaces the file and removes last-published.json; the
  // revision alone stays.
  ino_t before = inode_of(settings_json);
  write_file(temp / "last-published.json", "{}");
  ASSERT_EQ(testing::error_of(store_settings(store, settings)), "");
  EXPECT_EQ(store.revision->load(), 0u);
  EXPECT_NE(inode_of(settings_json), before);
  EXPECT_FALSE(fs::exists(temp / "last-published.json"));

  settings.learn_from_corrections = true;
  ASSERT_EQ(testing::error_of(store_settings(store, settings)), "");
  EXPECT_EQ(store.revision->load(), 1u);

  // Two members change in one store, and the revision goes from 1 to 2: it counts stores that
  // bring a relevant change, not members.
  settings.learn_from_corrections = false;
  settings.do_not_save_dictations = true;
  ASSERT_EQ(testing::error_of(store_settings(store, settings)), "");
  EXPECT_EQ(store.revision->load(), 2u);
  EXPECT_TRUE(load_settings(store)->do_not_save_dictations);
}

TEST_F(SettingsFileFixture, OnlyAChangeOfDoNotSaveDictationsRaisesItsOwnRevision) {
  Settings settings = default_settings();
  ASSERT_EQ(testing::error_of(store_settings(store, settings)), "");
  // Neither learn_from_corrections nor auto_stop_seconds touches this counter, although the first
  // of them raises the general revision in the test above.
  settings.learn_from_corrections = !settings.learn_from_corrections;
  settings.auto_stop_seconds = 30;
  ASSERT_EQ(testing::error_of(store_settings(store, settings)), "");
  EXPECT_EQ(store.do_not_save_revision->load(), 0u);

  settings.do_not_save_dictations = true;
  ASSERT_EQ(testing::error_of(store_settings(store, settings)), "");
  EXPECT_EQ(store.do_not_save_revision->load(), 1u);
  ASSERT_EQ(testing::error_of(store_settings(store, settings)), "");
  EXPECT_EQ(store.do_not_save_revision->load(), 1u);
  // Turned back, it moves on again: a dictation that saw either change keeps nothing.
  settings.do_not_save_dictations = false;
  ASSERT_EQ(testing::error_of(store_settings(store, settings)), "");
  EXPECT_EQ(store.do_not_save_revision->load(), 2u);
}

TEST_F(SettingsFileFixture, StoreRefusesInvalidRecordsAndUnreadableFiles) {
  write_file(temp / "last-published.json", "{}");
  Settings invalid = default_settings();
  // 301 is one above the limit. The refusal comes before any trace is removed, so
  // last-published.json must still be there.
  invalid.auto_stop_seconds = 301;
  EXPECT_EQ(testing::error_of(store_settings(store, invalid)), "Auto-stop must be between 0 and 300 seconds.");
  EXPECT_TRUE(fs::exists(temp / "last-published.json"));

  // Now the new record is valid and the one on disk is not. Storing reads the old record first and
  // returns its error rather than overwrite a file it cannot use.
  write_settings(R"({"autoStopSeconds": 301})");
  EXPECT_EQ(testing::error_of(store_settings(store, default_settings())),
            "Auto-stop must be between 0 and 300 seconds.");

  // The invalid file is removed too, since its error would hide the one of the missing logs
  // folder. That failure must also come before settings.json is written.
  fs::remove(settings_json);
  fs::remove_all(temp / "logs");
  EXPECT_EQ(testing::error_of(store_settings(store, default_settings())),
            "Cannot resolve the app data path: No such file or directory");
  EXPECT_FALSE(fs::exists(settings_json));
}

TEST_F(SettingsFileFixture, StartMovesAnUnusableFileAsideAndUsesDefaults) {
  write_settings(R"({"hotkey": "F5", "autoStopSeconds": 301})");
  const std::string original = read_file(settings_json);
  auto start = load_settings_at_start(store);
  ASSERT_TRUE(start.has_value()) << start.error().message;
  EXPECT_EQ(start->settings, default_settings());
  ASSERT_TRUE(start->message.has_value());

  // The name after the prefix is chosen at run time, so the folder is searched and exactly one
  // match is required.
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    if (entry.path().filename().string().starts_with("settings.json.invalid-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), original);
  EXPECT_FALSE(fs::exists(settings_json));
  // The reason is the validation message without its final period, since it stands in parentheses
  // inside a longer sentence.
  EXPECT_EQ(*start->message,
            "Murmlet started with default settings because settings.json could not be used "
            "(Auto-stop must be between 0 and 300 seconds); the old file was kept as " +
                kept[0].filename().string() + ".");

  // Saving now writes a fresh file beside the kept one.
  ASSERT_EQ(testing::error_of(store_settings(store, start->settings)), "");
  EXPECT_TRUE(load_settings(store).has_value());

  // A file that reads is left where it is.
  auto again = load_settings_at_start(store);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->message.has_value());
  EXPECT_TRUE(fs::exists(settings_json));
}

// Whatever stands at settings.json that is not a readable file is moved aside itself (a link
// stays a link and its target is untouched), the start goes on with the defaults and says why in
// one sentence, and the next save writes a regular file.
TEST(SettingsAtStart, MovesAnyUnusableEntryAsideAndTheNextSaveWritesAFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& settings_json, const fs::path& outside)> make;
    // Empty stands for the "not a regular file" reason, which contains the path of the temporary
    // folder and is composed inside the loop.
    std::string reason;  // inside the parentheses of the message
    fs::file_type kept_type;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, "",
       fs::file_type::fifo},
      {"link out of the folder", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       "The app data path points outside its owned directory", fs::file_type::symlink},
      {"folder", [](const fs::path& at, const fs::path&) { write_file(at / "inside.txt", "kept"); }, "",
       fs::file_type::directory},
      {"dangling link",
       [](const fs::path& at, const fs::path&) { fs::create_symlink(at.parent_path() / "gone.json", at); },
       "Linked files cannot be modified through the app data store", fs::file_type::symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    TempDir elsewhere;
    fs::create_directories(temp / "logs");
    const DataStore store = make_data_store(temp.path());
    const fs::path settings_json = temp / "settings.json";
    const fs::path outside = elsewhere / "settings.json";
    // A valid record with a shortcut other than the default: had the start read it through the
    // link, F5 would show up in the settings.
    const std::string outside_text = R"({"schemaVersion": 1, "settings": {"hotkey": "F5"}})";
    write_file(outside, outside_text);
    // An ASSERT that fails in the lambda leaves only the lambda; the failure is recorded and this
    // loop goes on.
    c.make(settings_json, outside);
    const std::string reason =
        c.reason.empty() ? "Cannot read " + settings_json.string() + ": it is not a regular file" : c.reason;

    auto start = load_settings_at_start(store);
    ASSERT_TRUE(start.has_value()) << start.error().message;
    EXPECT_EQ(start->settings, default_settings());
    std::vector<std::string> kept;
    for (const std::string& name : testing::names_in(temp.path())) {
      if (name.starts_with("settings.json.invalid-")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u);
    // symlink_status does not follow links, so this compares the moved entry itself, not what it
    // points to.
    EXPECT_EQ(fs::symlink_status(temp / kept[0]).type(), c.kept_type);
    EXPECT_EQ(start->message, "Murmlet started with default settings because settings.json could not be used (" +
                                  reason + "); the old file was kept as " + kept[0] + ".");
    EXPECT_EQ(read_file(outside), outside_text) << "a link's target is never touched";
    if (c.kept_type == fs::file_type::directory) {
      EXPECT_EQ(read_file(temp / kept[0] / "inside.txt"), "kept");
    }

    ASSERT_EQ(testing::error_of(store_settings(store, start->settings)), "");
    EXPECT_EQ(fs::symlink_status(settings_json).type(), fs::file_type::regular);
    EXPECT_TRUE(load_settings(store).has_value());
  }
}

}  // namespace
}  // namespace murmlet
