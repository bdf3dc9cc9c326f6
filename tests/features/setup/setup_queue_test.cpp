#include "features/setup/setup_queue.h"

#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "commands/commands.h"
#include "install/install_start.h"
#include "install/install_state.h"
#include "install/model_download.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "models/model_verification.h"
#include "models/speech_model_tables.h"
#include "setup/setup_progress.h"
#include "shell/events.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/install_fixtures.h"
#include "support/model_fixtures.h"
#include "support/running_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kSmall = "whisper-small-metal";
constexpr std::string_view kTurbo = "whisper-turbo-metal";
constexpr std::string_view kWhisperRevision = "89abcdef0123456789abcdef0123456789abcdef";

using testing::eventually;

// The waits on `clock` whose deadline is still ahead, as the time left until each.
std::vector<Duration> pending_waits(const ManualClock& clock) {
  std::scoped_lock hold(clock.state->mutex);
  std::vector<Duration> left;
  for (const detail::ManualWaiter& waiter : clock.state->waiters) {
    if (waiter.deadline > clock.state->now) left.push_back(waiter.deadline - clock.state->now);
  }
  return left;
}

// A data folder whose terms are accepted and whose speech model is Whisper Small; the loopback
// hub serves the two Whisper Metal models, and the speech detector is in place, so an install
// fetches one file. The queue worker runs on a headless shell's blocking pool and waits on a
// manual clock, which the test moves.
struct SetupQueue : ::testing::Test {
  TempDir temp;
  ScopedEnv home{"HOME", (temp / "home").c_str()};
  ScopedEnv data_dir{"MURMLET_DATA_DIR", (temp / "data").c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (temp / "config").c_str()};
  fs::path data = temp / "data";
  fs::path models = data / "models";
  std::string small_weights = testing::model_bytes(48 * 1024, 1);
  std::string turbo_weights = testing::model_bytes(40 * 1024, 2);
  std::optional<testing::ScopedModelPins> pins;
  testing::TestCertificates certificates = testing::make_test_certificates(temp.path(), {"hub.test"});
  testing::HttpsTestServer server{certificates};
  DownloadEnvironment previous_environment;
  std::shared_ptr<Runtime> runtime;
  ManualClock clock = make_manual_clock();
  std::optional<testing::RunningShell> shell;

  void SetUp() override {
    for (const char* name : {"meetings", "dictations", "models", "logs", "migrations"}) {
      fs::create_directories(data / name);
    }
    ModelPins fixture = built_in_model_pins();
    fixture.hosts = testing::fixture_download_hosts();
    fixture.repositories["whisper.cpp"] = RepositoryPin{"ggerganov/whisper.cpp", std::string(kWhisperRevision)};
    fixture.files["whisper.cpp/ggml-small.bin"] = FilePin{small_weights.size(), testing::sha256_hex(small_weights)};
    fixture.files["whisper.cpp/ggml-large-v3-turbo.bin"] =
        FilePin{turbo_weights.size(), testing::sha256_hex(turbo_weights)};
    testing::pin_installed_speech_detector(fixture, models);
    pins.emplace(std::move(fixture));
    previous_environment = default_download_environment_slot().replace(
        testing::loopback_download_environment(certificates, server.port()));

    Settings settings = default_settings();
    settings.terms_accepted_version = 1;
    settings.terms_accepted_at = "2026-12-16T09:00:00Z";
    settings.asr_model = std::string(kSmall);
    runtime = std::make_shared<Runtime>(make_data_store(fs::canonical(data)),
                                        initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
    shell.emplace();
  }

  void TearDown() override {
    // The run's end stops a waiting worker; then whatever still downloads, before the folders go.
    shell.reset();
    EXPECT_FALSE(is_setup_queue_worker_running());
    testing::end_model_installs();
    default_download_environment_slot().replace(previous_environment);
  }

  std::string route(std::string_view file) const {
    return fmt::format("/ggerganov/whisper.cpp/resolve/{}/{}", kWhisperRevision, file);
  }
  void serve_both() {
    server.route(route("ggml-small.bin"), testing::file_response(small_weights));
    server.route(route("ggml-large-v3-turbo.bin"), testing::file_response(turbo_weights));
  }
  int requests_for(std::string_view file) const {
    int count = 0;
    for (const auto& request : server.requests()) count += request.target == route(file) ? 1 : 0;
    return count;
  }

  void write_queue(const std::vector<std::string>& downloads) {
    ASSERT_TRUE(write_setup_progress(data, SetupProgress{.downloads = downloads}).has_value());
  }
  std::vector<std::string> queue() const {
    auto progress = read_setup_progress(data);
    if (!progress || !*progress) return {"<no record>"};
    return (*progress)->downloads;
  }
  std::optional<std::string> app_message() const { return (**lock(runtime->app_state)).error; }
  void set_terms_accepted(bool accepted) {
    (**lock(runtime->app_state)).settings.terms_accepted_version = accepted ? 1 : 0;
  }

  void start() { start_queued_setup_download_paced(shell->app(), runtime, clock); }

  // True once the worker waits on the clock; false when it has ended instead.
  bool worker_paused() {
    eventually([&] { return !pending_waits(clock).empty() || !is_setup_queue_worker_running(); });
    return !pending_waits(clock).empty();
  }

  // Moves the clock one poll at a time, each once the worker waits, until the worker ends.
  // `at_pause` sees every pause. False when the worker still runs after the bound. The worker
  // polls as long as a real download runs, so the number of polls follows the machine's speed:
  // only real time, not a count of polls, may bound the drive.
  bool drive_to_end(const std::function<void()>& at_pause = {}) {
    const auto give_up = std::chrono::steady_clock::now() + testing::kProcessWaitBound;
    while (std::chrono::steady_clock::now() < give_up) {
      if (!worker_paused()) return true;
      if (at_pause) at_pause();
      advance(clock, kSetupQueuePollInterval);
    }
    return !worker_paused();
  }

  bool installed(std::string_view id, std::string_view file, const std::string& weights) const {
    const fs::path path = models / "optional" / std::string(id) / std::string(file);
    return fs::exists(path) && testing::read_file(path) == weights;
  }
};

TEST_F(SetupQueue, InstallsTwoQueuedModelsOneAfterTheOtherWaitingBetweenPolls) {
  serve_both();
  write_queue({std::string(kSmall), std::string(kTurbo)});
  start();

  ASSERT_TRUE(worker_paused());
  EXPECT_TRUE(is_setup_queue_worker_running());
  EXPECT_EQ(pending_waits(clock), std::vector<Duration>{std::chrono::duration_cast<Duration>(500ms)});
  EXPECT_EQ(requests_for("ggml-large-v3-turbo.bin"), 0);
  EXPECT_TRUE(eventually([&] { return requests_for("ggml-small.bin") == 1; }));

  bool second_started_early = false;
  ASSERT_TRUE(drive_to_end([&] {
    // The second install starts only once the first model is in place.
    if (read_install_entry(kTurbo) && !installed(kSmall, "ggml-small.bin", small_weights)) {
      second_started_early = true;
    }
  }));
  EXPECT_FALSE(second_started_early);
  wait_for_model_installs();
  EXPECT_TRUE(installed(kSmall, "ggml-small.bin", small_weights));
  EXPECT_TRUE(installed(kTurbo, "ggml-large-v3-turbo.bin", turbo_weights));
  EXPECT_EQ(requests_for("ggml-small.bin"), 1);
  EXPECT_EQ(requests_for("ggml-large-v3-turbo.bin"), 1);
  EXPECT_EQ(queue(), std::vector<std::string>{});
  EXPECT_EQ(app_message(), std::nullopt);
}

TEST_F(SetupQueue, AnInstalledModelLeavesTheQueueWithoutAnInstall) {
  testing::write_file(models / "optional" / std::string(kSmall) / "ggml-small.bin", small_weights);
  write_queue({std::string(kSmall)});
  start();
  ASSERT_TRUE(drive_to_end());
  EXPECT_EQ(queue(), std::vector<std::string>{});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(read_install_entry(kSmall).has_value());
  EXPECT_EQ(app_message(), std::nullopt);
}

TEST_F(SetupQueue, AFailingInstallIsAttemptedOnceThenDroppedAndTheQueueGoesOn) {
  server.route(route("ggml-large-v3-turbo.bin"), testing::file_response(testing::model_bytes(40 * 1024, 9)));
  server.route(route("ggml-small.bin"), testing::file_response(small_weights));
  write_queue({std::string(kTurbo), std::string(kSmall)});
  start();
  ASSERT_TRUE(drive_to_end());
  wait_for_model_installs();
  EXPECT_EQ(requests_for("ggml-large-v3-turbo.bin"), 1);
  EXPECT_FALSE(fs::exists(models / "optional" / std::string(kTurbo)));
  EXPECT_EQ(read_install_entry(kTurbo).value_or(InstallEntry{}).phase, InstallPhase::Failed);
  EXPECT_TRUE(installed(kSmall, "ggml-small.bin", small_weights));
  EXPECT_EQ(queue(), std::vector<std::string>{});
  // The install's own failure is the row's error, not a message of the queue.
  EXPECT_EQ(app_message(), std::nullopt);
}

TEST_F(SetupQueue, EndsEachRunOnTheStateOfTheQueue) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // the bytes of setup-seen.json; none for no file
    std::vector<std::string> queue_after;
    std::string message_start;  // empty for a quiet stop
    // A folder takes the file's place once the unknown-id message is out, so that the worker's
    // removal of the id fails.
    bool folder_at_unknown_id = false;
  };
  const std::string corrupt = R"({"seen": tru)";
  const std::vector<Case> cases = {
      {"no setup progress", std::nullopt, {"<no record>"}, ""},
      {"empty queue", R"({"seen":false,"profile":null,"downloads":[]})", {}, ""},
      {"unreadable file", corrupt, {"<no record>"}, "setup-seen.json is not valid"},
      {"unknown id, then one not installable here",
       R"({"seen":true,"profile":null,"downloads":["no-such-model","whisper-small"]})",
       {},
       "Queued setup model is unavailable."},
      {"unknown id that cannot be removed",
       R"({"seen":true,"profile":null,"downloads":["no-such-model","whisper-small"]})",
       {"<no record>"},
       // The progress reader refuses a folder in the file's place before anything is removed.
       "Cannot read ",
       true},
      {"not installable here", R"({"seen":true,"profile":null,"downloads":["whisper-small"]})", {}, ""},
      {"licence not acknowledged",
       R"({"seen":true,"profile":null,"downloads":["lfm2.5-1.2b"]})",
       {},
       "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review LFM2.5-1.2B Instruct in Models before downloading."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data / "setup-seen.json");
    if (c.file) testing::write_file(data / "setup-seen.json", *c.file);
    (**lock(runtime->app_state)).error.reset();
    const shell::EventSink sink = shell::event_sink(shell->app());
    std::optional<shell::ListenerId> listener;
    if (c.folder_at_unknown_id) {
      // Runs on the worker's thread as it publishes the message, before it removes the id.
      listener = shell::listen_event(sink, "app-state", [this](std::string_view payload) {
        if (payload.find(kQueuedSetupModelUnavailableMessage) == std::string_view::npos) return;
        if (fs::is_directory(data / "setup-seen.json")) return;
        fs::remove(data / "setup-seen.json");
        fs::create_directory(data / "setup-seen.json");
      });
    }
    start();
    ASSERT_TRUE(drive_to_end());
    if (listener) shell::unlisten_event(sink, *listener);
    if (c.message_start.empty()) {
      EXPECT_EQ(app_message(), std::nullopt);
    } else {
      // The worker's last message may follow an earlier one once it has ended.
      ASSERT_TRUE(eventually([&] { return app_message().value_or("").starts_with(c.message_start); }))
          << app_message().value_or("no message");
    }
    if (c.file == corrupt) {
      EXPECT_EQ(testing::read_file(data / "setup-seen.json"), corrupt);
    } else {
      EXPECT_EQ(queue(), c.queue_after);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(is_model_install_in_progress());
  }
}

TEST_F(SetupQueue, AnUnknownIdIsReportedAndDroppedAndTheNextIdInstalled) {
  serve_both();
  write_queue({"no-such-model", std::string(kSmall)});
  start();
  ASSERT_TRUE(drive_to_end());
  wait_for_model_installs();
  EXPECT_EQ(app_message(), std::optional<std::string>(kQueuedSetupModelUnavailableMessage));
  EXPECT_TRUE(installed(kSmall, "ggml-small.bin", small_weights));
  EXPECT_EQ(requests_for("ggml-small.bin"), 1);
  EXPECT_EQ(queue(), std::vector<std::string>{});
}

TEST_F(SetupQueue, DoesNothingUntilTheTermsAreAccepted) {
  serve_both();
  write_queue({std::string(kSmall)});
  set_terms_accepted(false);
  start();
  EXPECT_FALSE(is_setup_queue_worker_running());
  EXPECT_TRUE(pending_waits(clock).empty());
  EXPECT_EQ(queue(), std::vector<std::string>{std::string(kSmall)});

  set_terms_accepted(true);
  start();
  ASSERT_TRUE(drive_to_end());
  wait_for_model_installs();
  EXPECT_TRUE(installed(kSmall, "ggml-small.bin", small_weights));
  EXPECT_EQ(queue(), std::vector<std::string>{});
}

TEST_F(SetupQueue, AWorkerStopsQuietlyWhenTheTermsAreWithdrawn) {
  std::optional<testing::ScopedInstallEntry> other(std::in_place, std::string(kTurbo));
  write_queue({std::string(kSmall)});
  start();
  ASSERT_TRUE(worker_paused());
  set_terms_accepted(false);
  advance(clock, kSetupQueuePollInterval);
  ASSERT_TRUE(eventually([] { return !is_setup_queue_worker_running(); }));
  EXPECT_EQ(queue(), std::vector<std::string>{std::string(kSmall)});
  EXPECT_EQ(app_message(), std::nullopt);
}

TEST_F(SetupQueue, StartingTwiceRunsOneWorkerThatWaitsForARunningInstall) {
  serve_both();
  // Another model's install is running: the worker waits for it before starting its own.
  std::optional<testing::ScopedInstallEntry> other(std::in_place, std::string(kTurbo));
  write_queue({std::string(kSmall)});
  start();
  start();
  ASSERT_TRUE(worker_paused());
  for (int poll = 0; poll < 3; ++poll) {
    // Room for a second worker to show itself.
    EXPECT_TRUE(testing::stays_false([&] { return pending_waits(clock).size() != 1u; }, 50ms))
        << pending_waits(clock).size() << " waits";
    advance(clock, kSetupQueuePollInterval);
    ASSERT_TRUE(worker_paused());
  }
  EXPECT_TRUE(server.requests().empty());

  other.reset();
  ASSERT_TRUE(drive_to_end());
  wait_for_model_installs();
  EXPECT_TRUE(installed(kSmall, "ggml-small.bin", small_weights));
  EXPECT_EQ(requests_for("ggml-small.bin"), 1);
}

TEST_F(SetupQueue, TheEndOfTheRunEndsAWaitingWorkerAndALaterStartWorksAgain) {
  std::optional<testing::ScopedInstallEntry> other(std::in_place, std::string(kTurbo));
  write_queue({std::string(kSmall)});
  start();
  ASSERT_TRUE(worker_paused());
  shell::App ended = shell->app();
  shell.reset();
  EXPECT_FALSE(is_setup_queue_worker_running());
  EXPECT_EQ(queue(), std::vector<std::string>{std::string(kSmall)});

  // A start on an ended run cannot reach the pool; it must not leave the worker marked running.
  start_queued_setup_download_paced(ended, runtime, clock);
  EXPECT_FALSE(is_setup_queue_worker_running());

  shell.emplace();
  other.reset();
  serve_both();
  start();
  ASSERT_TRUE(drive_to_end());
  wait_for_model_installs();
  EXPECT_TRUE(installed(kSmall, "ggml-small.bin", small_weights));
}

std::string queue_from_setup(const shell::App& app, const std::shared_ptr<Runtime>& runtime, std::string_view id) {
  auto library = queue_onboarding_download(app, runtime, id);
  return library ? "" : library.error().message;
}

TEST_F(SetupQueue, QueueingAcceptsWhatTheSettingsNeedAndTheTwoOptionalModelsOnly) {
  // Another install runs, so the worker that queueing wakes only waits.
  testing::ScopedInstallEntry other{"lfm2.5-2.6b"};
  write_queue({});
  const std::string refused(kNotQueueableFromSetupMessage);
  struct Case {
    std::string id;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"whisper-small-metal", ""},       // the speech model
      {"murmlet-punct-v2", ""},          // the punctuation package of every setup
      {"nemotron-3-diarization", ""},    // optional, whatever the profile
      {"moonshine-tiny-streaming", ""},  // optional, whatever the profile
      {"whisper-turbo-metal", refused},  // a model the settings do not use
      {"Whisper-small-metal", refused},  // ids match byte for byte
      {"local-rules", refused},          // the cleanup model is never downloaded by setup
      {"", refused},
  };
  for (const Case& c : cases) EXPECT_EQ(queue_from_setup(shell->app(), runtime, c.id), c.answer) << c.id;
  EXPECT_EQ(queue(), (std::vector<std::string>{"whisper-small-metal", "murmlet-punct-v2", "nemotron-3-diarization",
                                               "moonshine-tiny-streaming"}));
  EXPECT_TRUE(is_setup_queue_worker_running());

  // Queued again: not added twice, and the answer is the library, with nothing installing yet.
  auto library = queue_onboarding_download(shell->app(), runtime, kSmall);
  ASSERT_TRUE(library.has_value()) << library.error().message;
  EXPECT_NE(std::ranges::find(library->models, std::string(kSmall), &CatalogModel::id), library->models.end());
  EXPECT_FALSE(read_install_entry(kSmall).has_value());
  EXPECT_EQ(queue().size(), 4u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SetupQueue, QueueingRefusesWithoutTermsOrLicenceAndQueuesNothing) {
  write_queue({});
  {
    auto state = lock(runtime->app_state);
    (**state).settings.notes_model = "lfm2.5-1.2b";
  }
  EXPECT_EQ(queue_from_setup(shell->app(), runtime, "lfm2.5-1.2b"),
            "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review LFM2.5-1.2B Instruct in Models before downloading.");
  set_terms_accepted(false);
  EXPECT_EQ(queue_from_setup(shell->app(), runtime, kSmall),
            "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  // The allow-list comes first.
  EXPECT_EQ(queue_from_setup(shell->app(), runtime, kTurbo), kNotQueueableFromSetupMessage);
  EXPECT_EQ(queue(), std::vector<std::string>{});
  EXPECT_FALSE(is_setup_queue_worker_running());
}

TEST_F(SetupQueue, QueueingWakesTheWorkerThatInstallsTheModel) {
  serve_both();
  write_queue({});
  ASSERT_EQ(queue_from_setup(shell->app(), runtime, kSmall), "");
  ASSERT_TRUE(eventually([&] { return installed(kSmall, "ggml-small.bin", small_weights); }));
  ASSERT_TRUE(eventually([&] { return queue().empty(); }));
  EXPECT_EQ(app_message(), std::nullopt);
}

TEST_F(SetupQueue, WithoutASetupProgressFileTheModelIsInstalledDirectly) {
  serve_both();
  {
    auto state = lock(runtime->app_state);
    (**state).state = DictationState::Listening;
  }
  EXPECT_EQ(queue_from_setup(shell->app(), runtime, kSmall), "Finish recording before changing models.");
  EXPECT_FALSE(read_install_entry(kSmall).has_value());
  {
    auto state = lock(runtime->app_state);
    (**state).state = DictationState::Idle;
  }
  ASSERT_EQ(queue_from_setup(shell->app(), runtime, kSmall), "");
  EXPECT_FALSE(fs::exists(data / "setup-seen.json"));
  EXPECT_FALSE(is_setup_queue_worker_running());
  ASSERT_TRUE(eventually([&] { return !is_model_install_in_progress(); }));
  wait_for_model_installs();
  EXPECT_TRUE(installed(kSmall, "ggml-small.bin", small_weights));
}

// Records the one answer of a front-end call.
struct QueueResponder {
  std::shared_ptr<std::promise<Result<std::string>>> promise = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> answer = promise->get_future();
  shell::CallReply reply = [promise = promise](Result<std::string> result) { promise->set_value(std::move(result)); };
  Result<std::string> get() {
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return fail("no answer");
    return answer.get();
  }
};

TEST_F(SetupQueue, TheFrontEndCommandAnswersTheLibraryAsJson) {
  testing::ScopedInstallEntry other{"lfm2.5-2.6b"};
  write_queue({});
  ASSERT_TRUE(shell::manage(shell->app(), runtime));
  auto call = [&](json::Value args) {
    QueueResponder responder;
    shell::CommandCall command{"main", "queue_onboarding_download", std::move(args)};
    EXPECT_EQ(dispatch_ipc_command(shell->app(), command, responder.reply), shell::CommandHandling::Handled);
    return responder.get();
  };
  auto answer = call(json::Value{{"id", "moonshine-tiny-streaming"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  auto library = json::parse_document(*answer, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(library.has_value());
  EXPECT_TRUE((*library)["models"].is_array());
  EXPECT_EQ(queue(), std::vector<std::string>{"moonshine-tiny-streaming"});

  auto missing = call(json::Value::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("invalid args `id` for command `queue_onboarding_download`"))
      << missing.error().message;
}

}  // namespace
}  // namespace murmlet
