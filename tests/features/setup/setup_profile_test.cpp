/*
 * Exercises finishing setup, locating a model folder and changing the setup profile, on a runtime
 * built over a temporary data folder. The tests call the feature functions directly, then look at
 * the returned result, the application state in memory, the settings file and the setup progress
 * record. Situations such as a running download or text job are staged by writing to the locked
 * application, install or resource state before the call. The install table outlives a single
 * runtime, so the fixture empties it on destruction.
 */
#include "features/setup/setup_profile.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "install/install_state.h"
#include "resources/resource_state.h"
#include "setup/setup_progress.h"
#include "support/fresh_resource_state.h"
#include "support/model_fixtures.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::FreshResourceState;
using testing::read_file;
using testing::RecordingEventSink;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

Settings accepted_settings() {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-12-16T09:00:00Z";
  return settings;
}

// Members are destroyed in reverse order, so the environment overrides go before the folders whose
// paths they name. The runtime needs `data` to be built first, since its store is rooted there.
struct SetupFixture {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  TempDir data;
  ScopedEnv data_env{"MURMLET_DATA_DIR", data.path().c_str()};
  FreshResourceState resources;
  fs::path models = data / "models";
  std::shared_ptr<Runtime> runtime;
  RecordingEventSink events;

  // `settings` is what the application state holds; the settings file is written only when asked.
  explicit SetupFixture(Settings settings = accepted_settings()) {
    // The data tree that the runtime's start makes.
    for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"}) {
      fs::create_directories(data / folder);
    }
    // The settings go straight into the state and not to disk, so a settings file found later was
    // written by the function under test.
    runtime = std::make_shared<Runtime>(make_data_store(data.path()),
                                        initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
  }
  ~SetupFixture() {
    // The table is shared by the whole process, and a download entry left in it would make later
    // model changes be refused. If the lock is not obtained, the clearing is skipped rather than
    // an empty result dereferenced.
    if (auto table = lock_install_state()) (*table)->clear();
  }

  fs::path progress_file() const { return data / "setup-seen.json"; }
  fs::path settings_file() const { return data / "settings.json"; }
};

// Installs the Whisper Small model for Apple Metal, the light profile's speech model, with pins
// made for its fixture file.
struct InstalledWhisperSmall {
  explicit InstalledWhisperSmall(const fs::path& models) : pins(make_pins(models)) {}
  static ModelPins make_pins(const fs::path& models) {
    ModelPins pins;
    // The pin is keyed by repository and file name, while the file itself lies under the model's
    // id in `optional`. The returned pin describes the small fixture file, so the model counts as
    // installed without its real weights.
    pins.files["whisper.cpp/ggml-small.bin"] = testing::write_model_file(
        models / "optional" / "whisper-small-metal" / "ggml-small.bin", testing::model_bytes(2048, 7));
    return pins;
  }
  testing::ScopedModelPins pins;
};

TEST(CompleteSetup, CreatesOrMarksTheRecordAndKeepsProfileAndQueue) {
  SetupFixture fixture;
  ASSERT_TRUE(complete_setup(*fixture.runtime).has_value());
  EXPECT_EQ(read_file(fixture.progress_file()), R"({"seen":true,"profile":null,"downloads":[]})");

  // Only `seen` should flip, from false to true; the chosen profile and the queued id are carried
  // over.
  write_file(fixture.progress_file(), R"({"seen":false,"profile":"light","downloads":["murmlet-punct-v2"]})");
  ASSERT_TRUE(complete_setup(*fixture.runtime).has_value());
  EXPECT_EQ(read_file(fixture.progress_file()), R"({"seen":true,"profile":"light","downloads":["murmlet-punct-v2"]})");
}

TEST(CompleteSetup, RefusesWithoutTermsAndKeepsABrokenRecord) {
  SetupFixture without_terms(default_settings());
  auto refused = complete_setup(*without_terms.runtime);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  // The refusal comes before a record is created.
  EXPECT_FALSE(fs::exists(without_terms.progress_file()));

  SetupFixture broken;
  // This is valid JSON with a string where a boolean belongs, so it is the decoding that fails and
  // not the parsing.
  write_file(broken.progress_file(), R"({"seen":"maybe"})");
  auto failed = complete_setup(*broken.runtime);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("setup-seen.json"), std::string::npos);
  EXPECT_EQ(read_file(broken.progress_file()), R"({"seen":"maybe"})");
}

TEST(LocateModels, AnswersTheRecordingSentenceOrTheWindowsVerifierSentence) {
  SetupFixture fixture;
  // The folder does not exist, yet the answer is about the platform, so the path plays no part in
  // this refusal.
  auto answer = locate_models(*fixture.runtime, "/no/such/folder");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(
      answer.error().message,
      "This model-folder verifier supports the Windows x64 bundle. Choose models on a supported Windows computer.");

  (*lock_app_state(fixture.runtime->app_state))->state = DictationState::Finishing;
  // This folder exists, and the unfinished dictation decides the answer: the recording check comes
  // before the platform sentence.
  answer = locate_models(*fixture.runtime, fixture.data.path().string());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "Finish recording before locating models or the converter.");
}

TEST(ChangeSetupProfile, RefusalsLeaveSettingsStateAndProgressUnchanged) {
  struct Case {
    const char* name;
    SetupProfile profile;
    std::function<void(SetupFixture&)> arrange;
    const char* expected;
  };
  // The order of the checks shows in these rows: none of them installs a speech model, yet only
  // the first reports that. A recording, a download or a busy text model is reported ahead of it.
  const Case cases[] = {
      {"speech model not installed", SetupProfile::Light, [](SetupFixture&) {},
       "Install the speech model before finishing setup."},
      {"meeting recording", SetupProfile::Light,
       [](SetupFixture& f) { (*lock_app_state(f.runtime->app_state))->meeting_recording = true; },
       "Finish recording before changing models."},
      {"a model downloads", SetupProfile::Balanced,
       [](SetupFixture&) {
         (*lock_install_state())
             ->insert_or_assign("lfm2.5-2.6b", InstallEntry{std::nullopt, std::make_shared<std::atomic<bool>>(false), 1,
                                                            100, InstallPhase::Downloading});
       },
       "A model is being installed. Wait for it to finish before changing models."},
      {"a text job runs", SetupProfile::Accurate,
       [](SetupFixture&) { (*lock_resource_state())->active_text_job = "lfm2.5-1.2b"; },
       "Local inference is busy. Wait for dictation or notes to finish before changing models."},
      {"a notes model is reserved before it loads", SetupProfile::Accurate,
       [](SetupFixture&) { (*lock_resource_state())->pending_text_load = "qwen3-4b-instruct-2507"; },
       "Local inference is busy. Wait for dictation or notes to finish before changing models."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each row keeps one row's recording flag, install entry or text job from
    // deciding the next row's answer.
    SetupFixture fixture;
    c.arrange(fixture);
    auto changed = change_setup_profile(*fixture.runtime, fixture.events.sink(), c.profile);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().message, c.expected);
    EXPECT_FALSE(fs::exists(fixture.settings_file()));
    EXPECT_FALSE(fs::exists(fixture.progress_file()));
    // The guard is declared after the fixture, so it unlocks before the runtime that holds the
    // state is destroyed.
    auto state = lock_app_state(fixture.runtime->app_state);
    EXPECT_EQ((*state)->settings, accepted_settings());
    EXPECT_TRUE(fixture.events.events().empty());
  }
}

TEST(ChangeSetupProfile, LightProfileWithItsSpeechModelInstalledIsStoredPublishedAndCompletesSetup) {
  SetupFixture fixture;
  InstalledWhisperSmall whisper(fixture.models);
  (*lock_app_state(fixture.runtime->app_state))->error = "An earlier message.";

  auto changed = change_setup_profile(*fixture.runtime, fixture.events.sink(), SetupProfile::Light);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(changed->settings.setup_profile, SetupProfile::Light);
  EXPECT_EQ(changed->settings.asr_model, "whisper-small-metal");
  EXPECT_EQ(changed->settings.cleanup_model, "local-rules");
  EXPECT_EQ(changed->settings.notes_model, "qwen3-4b-instruct-2507");
  EXPECT_TRUE(changed->settings.punctuation_v2_recommendation_acknowledged);
  EXPECT_FALSE(changed->error.has_value());
  bool lists_whisper_ready = false;
  for (const Model& model : changed->models) lists_whisper_ready |= model.id == "whisper-small-metal" && model.ready;
  EXPECT_TRUE(lists_whisper_ready);

  // The settings are read back through the store, to show that the change was saved and is not
  // only in the returned snapshot.
  auto stored = load_settings(fixture.runtime->store);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->asr_model, "whisper-small-metal");
  EXPECT_EQ(stored->setup_profile, SetupProfile::Light);
  // The record's own `profile` stays null although Light was chosen: the choice lives in the
  // settings, and completion only marks setup as seen.
  EXPECT_EQ(read_file(fixture.progress_file()), R"({"seen":true,"profile":null,"downloads":[]})");
  ASSERT_FALSE(fixture.events.events().empty());
  EXPECT_EQ(fixture.events.events().back().event, "app-state");
}

TEST(ChangeSetupProfile, CustomOverAnExistingProfileNeedsNoInstalledSpeechModel) {
  Settings settings = accepted_settings();
  settings.setup_profile = SetupProfile::Balanced;
  settings.asr_model = "qwen3-asr-1.7b-q4-metal";  // not installed
  SetupFixture fixture(settings);
  auto changed = change_setup_profile(*fixture.runtime, fixture.events.sink(), SetupProfile::Custom);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(changed->settings.setup_profile, SetupProfile::Custom);
  EXPECT_EQ(changed->settings.asr_model, "qwen3-asr-1.7b-q4-metal");
  EXPECT_TRUE(fs::exists(fixture.progress_file()));

  // Custom as the first profile still needs the speech model.
  SetupFixture first(accepted_settings());
  auto refused = change_setup_profile(*first.runtime, first.events.sink(), SetupProfile::Custom);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Install the speech model before finishing setup.");
}

TEST(ChangeSetupProfile, UnchangedModelsSkipTheInstallCheckAndAFailedCompletionBecomesTheMessage) {
  SetupFixture fixture;
  InstalledWhisperSmall whisper(fixture.models);
  // This first change stores Light's models, so the second call below asks for what is already
  // set. The same download entry blocks a change to Balanced in the refusal table above.
  ASSERT_TRUE(change_setup_profile(*fixture.runtime, fixture.events.sink(), SetupProfile::Light).has_value());

  // Same models again while another model downloads: no install refusal.
  (*lock_install_state())
      ->insert_or_assign("lfm2.5-2.6b", InstallEntry{std::nullopt, std::make_shared<std::atomic<bool>>(false), 1, 100,
                                                     InstallPhase::Downloading});
  write_file(fixture.progress_file(), "{broken");
  auto changed = change_setup_profile(*fixture.runtime, fixture.events.sink(), SetupProfile::Light);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  // The call still returns a snapshot, because the failed completion is carried in its `error`
  // field and not as the call's own failure.
  ASSERT_TRUE(changed->error.has_value());
  EXPECT_NE(changed->error->find("setup-seen.json"), std::string::npos);
  EXPECT_EQ(read_file(fixture.progress_file()), "{broken");
}

}  // namespace
}  // namespace murmlet
