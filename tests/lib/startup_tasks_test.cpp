#include "lib/startup_tasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "app/app_snapshot.h"
#include "setup/crash_monitor.h"
#include "install/model_library.h"
#include "models/model_pins.h"
#include "models/punctuation_package.h"
#include "recording/active_recording.h"
#include "app/runtime.h"
#include "store/settings.h"
#include "setup/setup_progress.h"
#include "shell/async_runtime.h"
#include "meetings/meeting_record.h"
#include "features/dictation/copy_commands.h"
#include "support/eventually.h"
#include "support/fake_clipboard.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

Settings finished_setup_settings() {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-03-02T09:00:00Z";
  settings.setup_profile = SetupProfile::Balanced;
  return settings;
}

std::shared_ptr<Runtime> startup_runtime_in(const TempDir& data, Settings settings = finished_setup_settings()) {
  for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"}) {
    fs::create_directories(data / folder);
  }
  return std::make_shared<Runtime>(make_data_store(data.path()),
                                   initial_app_state(std::move(settings), std::nullopt, PermissionState::Unsupported));
}

AppState state_of(Runtime& runtime) { return (*lock(runtime.app_state).value()); }

using testing::eventually;

// Puts a published or unpublished second punctuation package in force for one test.
struct PunctuationPins {
  std::shared_ptr<const ModelPins> previous;
  explicit PunctuationPins(std::string revision) {
    ModelPins pins = built_in_model_pins();
    pins.repositories["murmlet-punct-v2"] = RepositoryPin{"Murmlet/murmlet-punct-v2", std::move(revision)};
    previous = model_pins_slot().replace(std::make_shared<const ModelPins>(std::move(pins)));
  }
  ~PunctuationPins() { model_pins_slot().replace(previous); }
};

constexpr std::string_view kPublishedRevision = "0123456789abcdefABCDEF0123456789abcdef01";

TEST(PunctuationMigration, FollowsItsConditionsExactly) {
  struct Case {
    std::string name;
    std::string revision = std::string(kPublishedRevision);
    std::function<void(Settings&)> change_settings = [](Settings&) {};
    std::optional<std::string> setup_seen;  // the file's bytes, none for no file
    bool v1_installed = false;
    bool v2_installed = false;
    bool applies = true;
    std::vector<std::string> downloads_after = {"murmlet-punct-v2"};
  };
  const std::vector<Case> cases = {
      {.name = "fresh install without a setup record"},
      {.name = "setup record seen", .setup_seen = R"({"seen":true,"profile":"light","downloads":["a"]})",
       .downloads_after = {"a", "murmlet-punct-v2"}},
      {.name = "already queued", .setup_seen = R"({"seen":true,"profile":null,"downloads":["murmlet-punct-v2"]})"},
      {.name = "setup unfinished", .setup_seen = R"({"seen":false})", .applies = false},
      {.name = "package not published", .revision = "v2", .applies = false},
      {.name = "revision of 39 digits", .revision = std::string(kPublishedRevision.substr(1)), .applies = false},
      {.name = "no setup profile", .change_settings = [](Settings& s) { s.setup_profile.reset(); }, .applies = false},
      {.name = "cleanup model with a trailing space",
       .change_settings = [](Settings& s) { s.cleanup_model = "local-rules "; }, .applies = false},
      {.name = "original cleanup", .change_settings = [](Settings& s) { s.cleanup_mode = CleanupMode::Original; },
       .applies = false},
      {.name = "format cleanup", .change_settings = [](Settings& s) { s.cleanup_mode = CleanupMode::Format; }},
      {.name = "first recommendation acknowledged",
       .change_settings = [](Settings& s) { s.punctuation_recommendation_acknowledged = true; }, .applies = false},
      {.name = "second recommendation acknowledged",
       .change_settings = [](Settings& s) { s.punctuation_v2_recommendation_acknowledged = true; },
       .applies = false},
      {.name = "first package installed", .v1_installed = true, .applies = false},
      {.name = "second package installed", .v2_installed = true, .applies = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PunctuationPins pins(c.revision);
    TempDir data;
    Settings settings = finished_setup_settings();
    c.change_settings(settings);
    auto runtime = startup_runtime_in(data, settings);
    if (c.setup_seen) testing::write_file(data / "setup-seen.json", *c.setup_seen);
    const fs::path models = models_folder(runtime->store);
    if (c.v1_installed) fs::create_directories(punctuation_model_dir(PunctuationModelId::V1, models));
    if (c.v2_installed) fs::create_directories(punctuation_model_dir(PunctuationModelId::V2, models));
    testing::RunningShell shell;

    auto outcome = migrate_punctuation_recommendation(shell.app(), *runtime);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, c.applies ? MigrationOutcome::Applied : MigrationOutcome::NotApplicable);
    auto progress = read_setup_progress(data.path()).value();
    if (c.applies) {
      ASSERT_TRUE(progress.has_value());
      EXPECT_TRUE(progress->seen);
      EXPECT_EQ(progress->downloads, c.downloads_after);
      EXPECT_TRUE(state_of(*runtime).settings.punctuation_v2_recommendation_acknowledged);
      EXPECT_TRUE(load_settings(runtime->store).value().punctuation_v2_recommendation_acknowledged);
    } else {
      EXPECT_EQ(progress.has_value(), c.setup_seen.has_value());
      if (c.setup_seen) {
        EXPECT_EQ(testing::read_file(data / "setup-seen.json"), *c.setup_seen);
      }
      EXPECT_EQ(state_of(*runtime).settings, settings);
      EXPECT_FALSE(fs::exists(data / "settings.json"));
    }
  }
}

TEST(PunctuationMigration, AnUnreadableSetupRecordIsAnErrorAndChangesNothing) {
  PunctuationPins pins{std::string(kPublishedRevision)};
  TempDir data;
  auto runtime = startup_runtime_in(data);
  testing::write_file(data / "setup-seen.json", R"({"seen":true,"profile":"fast"})");
  testing::RunningShell shell;
  auto outcome = migrate_punctuation_recommendation(shell.app(), *runtime);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().message.empty());
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  // Both locks were let go.
  EXPECT_TRUE(lock(runtime->onboarding_lock).has_value());
  EXPECT_TRUE(lock_setup_state().has_value());
}

struct StartupRun {
  std::promise<std::string> page;
  std::atomic<int> downloads_started = 0;

  StartupTaskHooks hooks(std::vector<std::string> arguments = {"Murmlet"}) {
    StartupTaskHooks h;
    h.process_arguments = std::move(arguments);
    h.show_main_window = [this](const shell::App&, std::string_view shown) -> Result<void> {
      page.set_value(std::string(shown));
      return fail("The main window could not be opened.");
    };
    h.start_queued_setup_download = [this](const shell::App&, const std::shared_ptr<Runtime>&) { ++downloads_started; };
    return h;
  }
};

TEST(StartupTask, MigratesStartsTheQueuedDownloadAndReportsAWindowFailure) {
  PunctuationPins pins{std::string(kPublishedRevision)};
  TempDir data;
  auto runtime = startup_runtime_in(data);
  testing::RunningShell shell;
  StartupRun run;
  shell::spawn_task(shell.app(), run_startup_task(shell.app(), runtime, run.hooks()));
  auto shown = run.page.get_future();
  ASSERT_EQ(shown.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(shown.get(), "dictation");
  EXPECT_EQ(run.downloads_started.load(), 1);
  EXPECT_EQ(read_setup_progress(data.path()).value()->downloads, (std::vector<std::string>{"murmlet-punct-v2"}));
  EXPECT_TRUE(eventually([&] { return state_of(*runtime).error == "The main window could not be opened."; }));
}

TEST(StartupTask, AMigrationErrorBecomesTheMessageAndStartsNoDownload) {
  PunctuationPins pins{std::string(kPublishedRevision)};
  TempDir data;
  auto runtime = startup_runtime_in(data);
  testing::write_file(data / "setup-seen.json", "not json");
  testing::RunningShell shell;
  StartupRun run;
  shell::spawn_task(shell.app(), run_startup_task(shell.app(), runtime, run.hooks()));
  auto shown = run.page.get_future();
  ASSERT_EQ(shown.wait_for(10s), std::future_status::ready);
  // An unreadable setup record counts as seen for the setup check: the page is the usual one.
  EXPECT_EQ(shown.get(), "dictation");
  EXPECT_EQ(run.downloads_started.load(), 0);
}

TEST(StartupTask, ChoosesTheFirstPage) {
  struct Case {
    std::string name;
    bool setup_complete;
    std::optional<std::string> setup_seen;
    bool pending_crash;
    bool login_launch;
    std::optional<std::string_view> page;
  };
  const std::vector<Case> cases = {
      {"setup incomplete comes before a crash and a login launch", false, std::nullopt, true, true, "setup"},
      {"setup record not seen", true, R"({"seen":false})", false, false, "setup"},
      {"pending crash even after a login launch", true, std::nullopt, true, true, "report"},
      {"login launch opens nothing", true, std::nullopt, false, true, std::nullopt},
      {"an ordinary launch", true, R"({"seen":true})", false, false, "dictation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    auto runtime = startup_runtime_in(data, c.setup_complete ? finished_setup_settings() : default_settings());
    if (c.setup_seen) testing::write_file(data / "setup-seen.json", *c.setup_seen);
    if (c.pending_crash) testing::write_file(data / "crash" / "session.json", R"({"pid":1,"version":"0.28.8","startedAt":""})");
    testing::RunningShell shell;
    shell::manage(shell.app(), start_crash_monitor(data.path()).value());
    std::vector<std::string> arguments = {"Murmlet"};
    if (c.login_launch) arguments.push_back("--startup");
    EXPECT_EQ(choose_first_page(shell.app(), *runtime, arguments), c.page);
  }
}

// A recording as the recorder would share it, with finalisation steps the test watches.
struct FakeRecording {
  std::shared_ptr<ActiveRecording> recording = std::make_shared<ActiveRecording>();
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> finalised = std::make_shared<std::atomic<int>>(0);

  explicit FakeRecording(std::string meeting_id) {
    recording->meeting_id = std::move(meeting_id);
    recording->signal_stop = [stops = stops] { ++*stops; };
    recording->finalise = [finalised = finalised] { ++*finalised; };
  }
};

void show_recording(Runtime& runtime, const FakeRecording& fake) {
  *lock(runtime.meeting_recording).value() = fake.recording;
  auto state = lock(runtime.app_state).value();
  state->meeting_recording = true;
  state->active_meeting_id = fake.recording->meeting_id;
}

MeetingRecord recording_record(std::string id) {
  MeetingRecord record;
  record.detail.id = std::move(id);
  record.detail.title = "Design review";
  record.detail.created_at = "2026-03-02T09:00:00Z";
  record.detail.status = "recording";
  record.detail.source = "both";
  record.outages_recorded = true;
  return record;
}

struct MonitorRun {
  TempDir data;
  std::shared_ptr<Runtime> runtime = startup_runtime_in(data);
  ManualClock manual = make_manual_clock();
  testing::RunningShell shell;

  void start() { shell::spawn_task(shell.app(), run_recording_monitor(shell.app(), runtime, manual)); }
  void pass() {
    wait_for_waiters(manual, 1);
    advance(manual, kRecordingMonitorPeriod);
  }
};

TEST(RecordingMonitor, PublishesLevelsWithinBoundsTheCurrentNoticesAndTheSystemAudioState) {
  MonitorRun run;
  FakeRecording fake("meeting-1");
  fake.recording->live_level->store(1.7F);
  fake.recording->source_levels = std::make_shared<SourceLevels>();
  fake.recording->source_levels->microphone.store(1.7F);
  fake.recording->source_levels->system.store(-0.2F);
  {
    auto issues = lock(*fake.recording->issues).value();
    issues->notices[0] = RecordingNotice{"System audio was lost; recording continues from the microphone.", std::nullopt};
    issues->notices[1] = RecordingNotice{"Microphone reconnected.", now(run.manual) + 100ms};
    issues->system_audio = SystemAudioIssue::PermissionMissing;
  }
  show_recording(*run.runtime, fake);
  run.start();
  run.pass();
  ASSERT_TRUE(eventually([&] { return state_of(*run.runtime).meeting_system_audio.has_value(); }));
  AppState state = state_of(*run.runtime);
  EXPECT_EQ(state.audio_level, 1.0F);
  ASSERT_TRUE(state.meeting_levels.has_value());
  EXPECT_EQ(state.meeting_levels->microphone, 1.0F);
  EXPECT_EQ(state.meeting_levels->system, 0.0F);
  EXPECT_EQ(state.meeting_source_status,
            (std::vector<std::string>{"System audio was lost; recording continues from the microphone."}));
  EXPECT_EQ(state.meeting_system_audio, "permission");
  // Every published snapshot keeps its levels within what the front end accepts.
  auto text = app_snapshot_to_json(build_app_snapshot({run.runtime->app_state, run.runtime->updater, run.runtime->store}).value());
  EXPECT_NE(text.value().find("\"audioLevel\":1"), std::string::npos);

  fake.recording->live_level->store(std::numeric_limits<float>::quiet_NaN());
  fake.recording->source_levels.reset();
  lock(*fake.recording->issues).value()->system_audio = SystemAudioIssue::None;
  run.pass();
  ASSERT_TRUE(eventually([&] { return !state_of(*run.runtime).meeting_system_audio.has_value(); }));
  state = state_of(*run.runtime);
  EXPECT_EQ(state.audio_level, 0.0F);
  EXPECT_FALSE(state.meeting_levels.has_value());
}

TEST(RecordingMonitor, LeavesTheStateAloneForAnotherMeeting) {
  MonitorRun run;
  FakeRecording fake("meeting-1");
  fake.recording->live_level->store(0.5F);
  show_recording(*run.runtime, fake);
  lock(run.runtime->app_state).value()->active_meeting_id = "meeting-2";
  const std::uint64_t revision = state_of(*run.runtime).revision;
  run.start();
  run.pass();
  run.pass();  // the second wait means the first pass is over
  wait_for_waiters(run.manual, 1);
  AppState state = state_of(*run.runtime);
  EXPECT_EQ(state.audio_level, 0.0F);
  EXPECT_EQ(state.revision, revision);
}

TEST(RecordingMonitor, StopsARecordingWhoseCaptureFailed) {
  MonitorRun run;
  ASSERT_TRUE(write_meeting_record(run.runtime->meetings, recording_record("meeting-1")).has_value());
  FakeRecording fake("meeting-1");
  *lock(*fake.recording->capture_fault).value() = "The microphone stopped delivering audio.";
  show_recording(*run.runtime, fake);
  run.start();
  run.pass();
  ASSERT_TRUE(eventually([&] { return fake.finalised->load() == 1; }));
  EXPECT_EQ(fake.stops->load(), 1);
  EXPECT_EQ(*lock(run.runtime->meeting_recording).value(), nullptr);
  AppState state = state_of(*run.runtime);
  EXPECT_FALSE(state.meeting_recording);
  EXPECT_FALSE(state.active_meeting_id.has_value());
  EXPECT_EQ(load_meeting_record(run.runtime->meetings, "meeting-1").value().detail.status, "finalizing");
}

// Runs the tray's copy task to its end.
void run_copy_original(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  std::promise<void> finished;
  auto done = finished.get_future();
  shell::spawn_task(app, [](shell::App app, std::shared_ptr<Runtime> runtime, std::promise<void>& finished)
                             -> asio::awaitable<void> {
    co_await copy_original_dictation_task(app, runtime);
    finished.set_value();
  }(app, runtime, finished));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(CopyOriginalTask, CopiesTheOriginalTextOrSaysWhyNot) {
  struct Case {
    std::string name;
    std::optional<RecognitionCompleteness> completeness;
    std::optional<std::uint64_t> result_session_id;
    std::vector<std::string> copied;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"complete", RecognitionCompleteness::Complete, 3, {"um the original"}, std::nullopt},
      {"incomplete", RecognitionCompleteness::Incomplete, 3, {}, std::string(kReviewIncompleteBeforeCopyMessage)},
      {"no result", std::nullopt, std::nullopt, {}, std::string(kResultNotCurrentMessage)},
  };
  for (const Case& c : cases) {
    TempDir data;
    auto runtime = startup_runtime_in(data);
    testing::RunningShell shell;
    testing::FakeClipboard clipboard;
    {
      auto state = lock(runtime->app_state).value();
      state->recognition_completeness = c.completeness;
      state->result_session_id = c.result_session_id;
      state->original_text = "um the original";
      state->output_text = "The original.";
    }
    run_copy_original(shell.app(), runtime);
    EXPECT_EQ(clipboard.texts(), c.copied) << c.name;
    EXPECT_EQ(state_of(*runtime).error, c.message) << c.name;
  }
}

TEST(CopyOriginalTask, AFailedWriteBecomesTheMessage) {
  TempDir data;
  auto runtime = startup_runtime_in(data);
  testing::RunningShell shell;
  testing::FakeClipboard clipboard;
  clipboard.set_mode(testing::FakeClipboard::Mode::Unavailable);
  {
    auto state = lock(runtime->app_state).value();
    state->result_session_id = 3;
    state->original_text = "um the original";
  }
  run_copy_original(shell.app(), runtime);
  EXPECT_EQ(state_of(*runtime).error, "Could not copy text to the clipboard: The macOS pasteboard is unavailable.");
  EXPECT_FALSE((*lock(runtime->dictation_slot).value()).final_text_copying);
}

}  // namespace
}  // namespace murmlet
