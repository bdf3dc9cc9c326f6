/*
 * Runs confirm_setup_profile_task against a temporary data folder and compares everything it
 * leaves behind: the answer, the application state, settings.json, setup-seen.json, the AI
 * settings and the recorded events. ConfirmationScene builds the folder and a runtime from a
 * case's starting point, the case may then disturb that runtime or the install and resource state,
 * and confirm() makes the call. The first table holds confirmations that pass and the second holds
 * refusals, which must change nothing. The last two tests cover putting the progress file back
 * after a failed settings store and letting go of the microphone.
 */
#include "features/setup/profile_confirmation.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_settings.h"
#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "audio/microphone_capture.h"
#include "dictation/dictation.h"
#include "features/audio/microphone_check.h"
#include "features/setup/setup_queue.h"
#include "install/install_state.h"
#include "resources/resource_state.h"
#include "setup/setup_progress.h"
#include "support/eventually.h"
#include "support/fake_audio_backend.h"
#include "support/fresh_resource_state.h"
#include "support/recording_event_sink.h"
#include "support/running_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FreshResourceState;
using testing::read_file;
using testing::RecordingEventSink;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kLightSpeech = "whisper-small-metal";
constexpr std::string_view kLightNotes = "qwen3-4b-instruct-2507";
// The progress file as it stands before a profile is chosen. Cases compare the file byte for byte,
// so key order and the missing spaces matter here and in the expected texts.
constexpr std::string_view kFreshProgress = R"({"seen":false,"profile":null,"downloads":[]})";

// The least a confirmation needs to get past the terms check: plain default_settings() is refused
// with TERMS_REQUIRED. setup_profile stays at its default, which is how the first-run cases start.
Settings terms_accepted_settings() {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-12-16T09:00:00Z";
  return settings;
}

// Setup completed earlier with `profile` and these models.
Settings completed_settings(SetupProfile profile, std::string_view asr, std::string_view notes) {
  Settings settings = terms_accepted_settings();
  // A profile in the settings marks setup as done. The cases that start here expect "seen":true
  // afterwards, even where there was no progress file, and they expect the new profile in the
  // settings at once.
  settings.setup_profile = profile;
  settings.asr_model = std::string(asr);
  settings.cleanup_model = "local-rules";
  settings.notes_model = std::string(notes);
  return settings;
}

// A cloud backend to start from, so that a case can tell whether the confirmation kept it (custom)
// or brought it back to local (an automatic profile).
AiSettings openrouter_ai() {
  AiSettings ai;
  ai.backend = AiBackend::OpenRouter;
  ai.model = "openai/gpt-4o-mini";
  return ai;
}

// A data folder of its own whose application state holds `settings` (the settings file is
// written only by what the test runs); the progress file and the AI settings as the case has
// them before.
struct ConfirmationScene {
  // Members are built in this order and destroyed in reverse, so each variable is set from a
  // folder object that already exists, and the runtime goes before the folder its store lies in.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  // The joined path is a temporary that dies when this initializer ends, so the pointer is good
  // only during the ScopedEnv constructor call.
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  TempDir data;
  ScopedEnv data_env{"MURMLET_DATA_DIR", data.path().c_str()};
  FreshResourceState resources;
  std::shared_ptr<Runtime> runtime;
  RecordingEventSink events;

  ConfirmationScene(const Settings& settings, std::optional<std::string_view> progress,
                    const std::optional<AiSettings>& ai = std::nullopt) {
    for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"}) {
      fs::create_directories(data / folder);
    }
    // Runs after all members are built, so the environment already points into the temporary
    // folders when the store and the runtime are made.
    runtime = std::make_shared<Runtime>(make_data_store(data.path()),
                                        initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
    // Takes raw bytes and not a progress record, so that a case can also start from a file that
    // does not parse. Without a value there is no file at all.
    if (progress) write_file(progress_file(), *progress);
    if (ai) {
      // A failure here is recorded but does not end the case, because GoogleTest's fatal
      // assertions cannot be used in a constructor.
      EXPECT_TRUE(write_ai_settings_file(runtime->store, data / "ai-settings.json", *ai).has_value());
    }
  }
  // The install table is reached through a free function and does not belong to the runtime, so an
  // entry from run_an_install would outlive the scene and meet the next case. If the lock fails,
  // the clearing is skipped.
  ~ConfirmationScene() {
    if (auto table = lock_install_state()) (*table)->clear();
  }

  fs::path progress_file() const { return data / "setup-seen.json"; }
  fs::path settings_file() const { return data / "settings.json"; }
  // Keeps a missing file apart from an empty one: nullopt means no file, so a test can check that
  // none was created.
  std::optional<std::string> progress_bytes() const {
    if (!fs::exists(progress_file())) return std::nullopt;
    return read_file(progress_file());
  }
  // The guard is a temporary that lives to the end of the return statement, so the copy is
  // finished while the state is still locked.
  Settings state_settings() const { return clone_settings((*lock_app_state(runtime->app_state))->settings); }
  // Cases that write no AI settings expect Local from this, so a missing file has to load as the
  // local backend and not as an error.
  AiBackend ai_backend() const { return load_ai_settings(runtime->store).value().backend; }

  // Calls the task directly with the recording sink, so confirming needs no running shell; only
  // the tests that start the queue or the microphone check create one.
  Result<AppState> confirm(SetupProfile profile, const std::vector<std::string>& skip = {}) {
    return confirm_setup_profile_task(*runtime, events.sink(), profile, skip);
  }
};

// Marks the light notes model as about to load, with memory set aside for it. After setup this
// blocks a confirmation that changes a model, but not one that ends with the same three models.
void hold_a_notes_reservation() {
  auto state = lock_resource_state().value();
  state->pending_text_load = std::string(kLightNotes);
  state->text_reserved_ram = 4'000'000'000;
}

// The entry is for a model that neither case using it selects, so the refusal after setup comes
// from an install running at all and not from a clash over the same model.
void run_an_install() {
  (*lock_install_state())
      ->insert_or_assign("lfm2.5-2.6b", InstallEntry{std::nullopt, std::make_shared<std::atomic<bool>>(false), 1, 100,
                                                     InstallPhase::Downloading});
}

// What a confirmation that passes leaves behind.
struct ConfirmedState {
  // Empty after a first run: the choice then stands only in the progress file, and the settings
  // get a profile only when setup was already complete.
  std::optional<SetupProfile> setup_profile;
  std::string asr;
  std::string notes;
  std::string progress;
  AiBackend ai = AiBackend::Local;
};

TEST(ConfirmSetupProfile, WritesSettingsProgressAndAiSettingsForEachStateBefore) {
  struct Case {
    const char* name;
    Settings before;
    std::optional<std::string_view> progress;
    std::optional<AiSettings> ai;
    // Runs after the scene is built and before the confirmation; empty for cases that need no
    // further state.
    std::function<void()> arrange;
    SetupProfile profile;
    std::vector<std::string> skip;
    ConfirmedState after;
  };
  // The expected order is speech, punctuation, notes, with no regard to what is installed in this
  // empty folder.
  const std::string light_queue = R"(["whisper-small-metal","murmlet-punct-v2","qwen3-4b-instruct-2507"])";
  // Three cases show how the queue is derived. Skipping whisper-small-metal and no-such-model
  // takes the first out of Light's three ids and ignores the second, leaving two. Old downloads of
  // qwen3-asr-1.7b-q4-metal, nemotron-3-diarization and murmlet-punct-v2 are replaced by Light's
  // three, with only the diarization id carried over, at the end, making four. Custom with notes
  // set to "openrouter" queues just speech and punctuation, since a cloud choice has nothing to
  // download.
  const std::vector<Case> cases = {
      {"a first run with light keeps the profile for the finish",
       terms_accepted_settings(),
       kFreshProgress,
       std::nullopt,
       {},
       SetupProfile::Light,
       {},
       {std::nullopt, std::string(kLightSpeech), std::string(kLightNotes),
        R"({"seen":false,"profile":"light","downloads":)" + light_queue + "}"}},
      {"custom after setup keeps the user's models and their cloud backend",
       completed_settings(SetupProfile::Balanced, "qwen3-asr-1.7b-q4-metal", "openrouter"),
       std::nullopt,
       openrouter_ai(),
       {},
       SetupProfile::Custom,
       {},
       {SetupProfile::Custom, "qwen3-asr-1.7b-q4-metal", "openrouter",
        R"({"seen":true,"profile":"custom","downloads":["qwen3-asr-1.7b-q4-metal","murmlet-punct-v2"]})",
        AiBackend::OpenRouter}},
      {"a skipped speech model and an unknown skip id",
       terms_accepted_settings(),
       kFreshProgress,
       std::nullopt,
       {},
       SetupProfile::Light,
       {std::string(kLightSpeech), "no-such-model"},
       {std::nullopt, std::string(kLightSpeech), std::string(kLightNotes),
        R"({"seen":false,"profile":"light","downloads":["murmlet-punct-v2","qwen3-4b-instruct-2507"]})"}},
      {"an old diarization download survives, other old ids go",
       terms_accepted_settings(),
       R"({"seen":false,"profile":"balanced","downloads":["qwen3-asr-1.7b-q4-metal","nemotron-3-diarization","murmlet-punct-v2"]})",
       std::nullopt,
       {},
       SetupProfile::Light,
       {},
       {std::nullopt, std::string(kLightSpeech), std::string(kLightNotes),
        R"({"seen":false,"profile":"light","downloads":["whisper-small-metal","murmlet-punct-v2","qwen3-4b-instruct-2507","nemotron-3-diarization"]})"}},
      {"the same three models after setup are not checked against a reservation",
       completed_settings(SetupProfile::Balanced, kLightSpeech, kLightNotes),
       R"({"seen":true,"profile":"balanced","downloads":[]})",
       std::nullopt,
       hold_a_notes_reservation,
       SetupProfile::Light,
       {},
       {SetupProfile::Light, std::string(kLightSpeech), std::string(kLightNotes),
        R"({"seen":true,"profile":"light","downloads":)" + light_queue + "}"}},
      {"a first run is not checked against a running install",
       terms_accepted_settings(),
       kFreshProgress,
       std::nullopt,
       run_an_install,
       SetupProfile::Light,
       {},
       {std::nullopt, std::string(kLightSpeech), std::string(kLightNotes),
        R"({"seen":false,"profile":"light","downloads":)" + light_queue + "}"}},
      {"an automatic profile brings a cloud backend back to local",
       completed_settings(SetupProfile::Custom, "qwen3-asr-1.7b-q4-metal", "openrouter"),
       std::nullopt,
       openrouter_ai(),
       {},
       SetupProfile::Light,
       {},
       {SetupProfile::Light, std::string(kLightSpeech), std::string(kLightNotes),
        R"({"seen":true,"profile":"light","downloads":)" + light_queue + "}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmationScene scene(c.before, c.progress, c.ai);
    // Calling an empty std::function throws, so cases without a step have to be skipped here.
    if (c.arrange) c.arrange();
    Result<AppState> answer = scene.confirm(c.profile, c.skip);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;

    // Starts from the case's own settings and changes just the fields a confirmation may touch, so
    // a change to any other field fails the comparison.
    Settings expected = clone_settings(c.before);
    expected.setup_profile = c.after.setup_profile;
    expected.asr_model = c.after.asr;
    expected.notes_model = c.after.notes;
    // An automatic profile sets the cleanup model too; custom leaves the user's own.
    if (c.profile != SetupProfile::Custom) expected.cleanup_model = "local-rules";
    // Both flags are set whatever the profile. Either one alone makes
    // migrate_punctuation_recommendation not applicable, so it does not queue the package again
    // after a confirmation has already dealt with it.
    expected.punctuation_recommendation_acknowledged = true;
    expected.punctuation_v2_recommendation_acknowledged = true;
    EXPECT_EQ(answer->settings, expected);
    EXPECT_EQ(scene.state_settings(), expected);
    // Read back from disk, because the answer and the application state could agree while the file
    // holds something else.
    Result<Settings> stored = load_settings(scene.runtime->store);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(*stored, expected);
    EXPECT_EQ(scene.progress_bytes(), c.after.progress);
    EXPECT_EQ(scene.ai_backend(), c.after.ai);
    ASSERT_FALSE(scene.events.events().empty());
    // Only the last event is fixed, so others may come before it.
    EXPECT_EQ(scene.events.events().back().event, "app-state");
  }
}

TEST(ConfirmSetupProfile, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    Settings before;
    std::optional<std::string_view> progress;
    // Takes the scene, unlike the table above, because the recording flag lives in the scene's own
    // runtime.
    std::function<void(ConfirmationScene&)> arrange;
    SetupProfile profile;
    std::string expected;
  };
  // Used with custom, which keeps the notes model from the settings and so queues one that needs
  // its licence acknowledged. Light would replace it with its own notes model and never reach that
  // check.
  Settings with_licensed_notes = terms_accepted_settings();
  with_licensed_notes.notes_model = "lfm2.5-2.6b";
  // In the first two cases only the speech model differs from Light's, qwen3-asr-1.7b-q8-metal
  // against whisper-small-metal, while the notes model is the same. One changed model is therefore
  // enough to bring in the check for running work.
  const std::vector<Case> cases = {
      {"accurate to light after setup while notes hold a reservation",
       completed_settings(SetupProfile::Accurate, "qwen3-asr-1.7b-q8-metal", kLightNotes),
       R"({"seen":true,"profile":"accurate","downloads":[]})", [](ConfirmationScene&) { hold_a_notes_reservation(); },
       SetupProfile::Light, "Local inference is busy. Wait for dictation or notes to finish before changing models."},
      {"a model change after setup while an install runs",
       completed_settings(SetupProfile::Accurate, "qwen3-asr-1.7b-q8-metal", kLightNotes), std::nullopt,
       [](ConfirmationScene&) { run_an_install(); }, SetupProfile::Light,
       "A model is being installed. Wait for it to finish before changing models."},
      {"the Terms of Use not accepted",
       default_settings(),
       kFreshProgress,
       {},
       SetupProfile::Light,
       "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue."},
      {"a meeting records", terms_accepted_settings(), kFreshProgress,
       [](ConfirmationScene& s) { (*lock_app_state(s.runtime->app_state))->meeting_recording = true; },
       SetupProfile::Light, "Finish recording before locating models or the converter."},
      {"a download whose licence is not acknowledged",
       with_licensed_notes,
       kFreshProgress,
       {},
       SetupProfile::Custom,
       "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review LFM2.5-2.6B in Models before downloading."},
      {"an unreadable progress file",
       terms_accepted_settings(),
       R"({"seen":"maybe"})",
       {},
       SetupProfile::Light,
       "setup-seen.json is not valid at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmationScene scene(c.before, c.progress);
    if (c.arrange) c.arrange(scene);
    // Taken after the arranging step, so only what the confirmation itself does can make a
    // difference.
    const Settings state_before = scene.state_settings();
    Result<AppState> answer = scene.confirm(c.profile);
    ASSERT_FALSE(answer.has_value());
    // The expected text is a prefix, since the message for the unreadable file goes on after the
    // line number with the parser's own words.
    EXPECT_TRUE(answer.error().message.starts_with(c.expected)) << answer.error().message;
    // The scene never writes settings.json, so its mere presence would mean that the refused
    // confirmation had stored something.
    EXPECT_FALSE(fs::exists(scene.settings_file()));
    EXPECT_EQ(scene.progress_bytes(), c.progress ? std::optional<std::string>(*c.progress) : std::nullopt);
    EXPECT_EQ(scene.state_settings(), state_before);
    EXPECT_TRUE(scene.events.events().empty());
  }
}

// A store that fails after the progress was written must not leave the new queue behind: the
// next queue start would install the models of a choice that was never saved.
TEST(ConfirmSetupProfile, AFailedSettingsStorePutsTheProgressFileBack) {
  // Putting back means two different things: with a file before, its old bytes return; without
  // one, the newly written file has to be removed.
  for (std::optional<std::string_view> before :
       {std::optional<std::string_view>(kFreshProgress), std::optional<std::string_view>()}) {
    SCOPED_TRACE(before ? "a progress file before" : "no progress file before");
    ConfirmationScene scene(terms_accepted_settings(), before);
    // A folder with something in it stands where the settings file belongs, so the store fails
    // while the progress file beside it can still be written.
    fs::create_directories(scene.settings_file() / "in-the-way");
    // Storing directly first proves that the obstacle works and yields the message the
    // confirmation must pass on, without spelling out the system's wording here.
    const Result<void> store_error = store_settings(scene.runtime->store, terms_accepted_settings());
    ASSERT_FALSE(store_error.has_value());

    Result<AppState> answer = scene.confirm(SetupProfile::Light);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, store_error.error().message);
    EXPECT_EQ(scene.progress_bytes(), before ? std::optional<std::string>(*before) : std::nullopt);
    EXPECT_EQ(scene.state_settings(), terms_accepted_settings());

    testing::RunningShell shell;
    shell::manage(shell.app(), scene.runtime);
    // Starts the queue as a later launch would. What it finds is the restored state, an empty
    // download list or no file, so it has nothing to install.
    start_queued_setup_download(shell.app(), scene.runtime);
    // The install entries mean something only once the worker has ended; read earlier, they could
    // miss an install that was still to begin.
    ASSERT_TRUE(eventually([] { return !is_setup_queue_worker_running(); })) << "the queue worker never ended";
    for (std::string_view id : {kLightSpeech, std::string_view("murmlet-punct-v2"), kLightNotes}) {
      EXPECT_FALSE(read_install_entry(id).has_value()) << id << " was installed";
    }
    EXPECT_EQ(scene.progress_bytes(), before ? std::optional<std::string>(*before) : std::nullopt);
  }
}

// A confirmation stops the onboarding microphone check before anything can refuse it, so the
// microphone is let go even when the confirmation then fails.
TEST(ConfirmSetupProfile, StopsARunningMicrophoneCheckEvenWhenTheTermsRefuse) {
  ConfirmationScene scene(terms_accepted_settings(), kFreshProgress);
  testing::RunningShell shell;
  auto system = std::make_shared<testing::FakeAudioSystem>();
  testing::add_fake_input(*system, "Desk Mic", {1, 16'000, platform::SampleFormat::F32});
  system->default_input_id = "id:Desk Mic";
  auto engine = std::make_shared<DictationEngine>();
  engine->audio = CaptureEnvironment{testing::fake_audio_backend(system), system_clock()};
  // The check's time limit waits on a clock that never moves.
  engine->clock = make_manual_clock();
  scene.runtime->dictation.engine = engine;

  Result<MicrophoneCheckReport> started = onboarding_microphone(shell.app(), *scene.runtime, "start");
  ASSERT_TRUE(started.has_value()) << started.error().message;
  std::shared_ptr<testing::FakeInputStream> stream = testing::wait_for_fake_stream(*system, 0);
  // Shows that the stream was open beforehand, without which finding it closed at the end would
  // prove nothing.
  ASSERT_FALSE(testing::is_fake_stream_closed(*stream));

  (*lock_app_state(scene.runtime->app_state))->settings.terms_accepted_version = 0;
  // The terms were still accepted when the check started and are withdrawn just before this call,
  // so the refusal meets a check that is running.
  Result<AppState> answer = scene.confirm(SetupProfile::Light);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  EXPECT_EQ(*lock(scene.runtime->onboarding.microphone_check).value(), nullptr);
  // The manual clock never reaches the check's time limit, so the stream can only have been closed
  // by the confirmation.
  EXPECT_TRUE(testing::is_fake_stream_closed(*stream));
  EXPECT_EQ(scene.progress_bytes(), std::string(kFreshProgress));
  // Locals go in reverse order, so the scene and its runtime outlive the shell. Dropping the
  // runtime's reference here keeps the engine from lasting beyond the shell as well.
  scene.runtime->dictation.engine.reset();
}

}  // namespace
}  // namespace murmlet
