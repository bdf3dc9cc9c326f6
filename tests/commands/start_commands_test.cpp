// The commands every window of the front end calls as it starts: the onboarding check, the
// pending crash and its dismissal, the snapshot and the settings page.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "app/snapshot_refresh.h"
#include "base/clock.h"
#include "commands/commands.h"
#include "features/setup/setup_profile.h"
#include "lib/setup.h"
#include "setup/crash_monitor.h"
#include "setup/setup_progress.h"
#include "shell/bridge.h"
#include "shell/headless.h"
#include "shell/windows.h"
#include "store/store.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/fake_audio_backend.h"
#include "support/program_run.h"
#include "support/runtime_fixture.h"
#include "windows/main_window.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the front end's start commands through the same dispatch a window's call takes, then
// checks the JSON answer, the files in the data folder and the shared app state. Tests go through
// call() where the dispatch matters and straight to the underlying functions where timing, the
// clock or the probes must be controlled. CrashCommands and SnapshotCommand build on this fixture,
// adding a crash held in memory and a fake audio system. Each first runs the base SetUp, because
// what they add needs the app that it prepares.
struct StartCommands : testing::RuntimeFixture {
  Result<json::Value> call(std::string_view command, json::Value args = json::Value::object()) {
    // The reply shares ownership of the promise, so an answer that arrives after call() has given
    // up still finds a live promise. A second reply to the same call would throw from set_value.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", std::string(command), std::move(args)};
    // An unknown command gives "unhandled" at once instead of using up the wait below, so the two
    // failures can be told apart.
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return fail("unhandled");
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return fail("no answer");
    Result<std::string> text = answer.get();
    if (!text) return std::unexpected(text.error());
    return json::Value::parse(*text);
  }

  fs::path data() const { return data_root(runtime->store); }
  fs::path progress_file() const { return data() / kSetupProgressFileName; }

  // Changes the profile in memory only. ASSERT_TRUE needs a void function and returns from this
  // helper alone, so the calling test carries on after a failure here.
  void set_profile(std::optional<SetupProfile> profile) {
    auto state = lock(runtime->app_state);
    ASSERT_TRUE(state.has_value());
    (*state)->settings.setup_profile = profile;
  }
};

// Gives nullopt when the file can't be opened and an empty string when it is empty, so "no file"
// and "empty file" compare as different. Binary mode keeps the bytes exact.
std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The parent folders are created first, which also lets tests put
// a folder where a file belongs by writing to a path beneath it.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ---- begin_onboarding --------------------------------------------------------------------

TEST_F(StartCommands, BeginOnboardingAnswersFromTheProfileAndTheProgressFile) {
  // The exact bytes expected on disk when neither a profile nor a progress file exists. They are
  // compared as text, so a change in field order or spacing fails the first case.
  const std::string fresh = R"({"seen":false,"profile":null,"downloads":[]})";
  struct Case {
    std::string_view name;
    std::optional<SetupProfile> profile;
    std::optional<std::string> file;  // absent: no progress file
    std::string answer;               // the JSON answer, or "error" for a failure
    // nullopt means that no progress file may exist after the call.
    std::optional<std::string> file_after;
  };
  // With a readable file or none, the answer is true when there is no profile or when the file
  // says "seen":false. So Balanced with no file gives false and creates nothing, while Balanced
  // with "seen":false gives true. An unreadable file is an error with or without a profile, and
  // its bytes stay as they were.
  const std::vector<Case> cases = {
      {"no profile, no file", std::nullopt, std::nullopt, "true", fresh},
      {"no profile, not seen", std::nullopt, R"({"seen":false,"profile":"light","downloads":["a"]})", "true",
       R"({"seen":false,"profile":"light","downloads":["a"]})"},
      {"no profile, seen", std::nullopt, R"({"seen":true,"profile":null,"downloads":[]})", "true",
       R"({"seen":true,"profile":null,"downloads":[]})"},
      {"no profile, unreadable", std::nullopt, "{", "error", "{"},
      {"profile, no file", SetupProfile::Balanced, std::nullopt, "false", std::nullopt},
      {"profile, not seen", SetupProfile::Balanced, R"({"seen":false,"profile":null,"downloads":[]})", "true",
       R"({"seen":false,"profile":null,"downloads":[]})"},
      {"profile, seen", SetupProfile::Balanced, R"({"seen":true,"profile":null,"downloads":[]})", "false",
       R"({"seen":true,"profile":null,"downloads":[]})"},
      {"profile, unreadable", SetupProfile::Balanced, "{", "error", "{"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::string(item.name));
    // Clears the file the previous case left; removing a file that isn't there is not an error.
    fs::remove(progress_file());
    if (item.file) write_text(progress_file(), *item.file);
    set_profile(item.profile);
    Result<json::Value> answer = call("begin_onboarding");
    if (item.answer == "error") {
      ASSERT_FALSE(answer.has_value());
      // The failure has to name the progress file, so that the message shows which file could not
      // be read.
      EXPECT_NE(answer.error().message.find(std::string(kSetupProgressFileName)), std::string::npos)
          << answer.error().message;
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->dump(), item.answer);
    }
    // Runs for failures too: "{" must still be "{" afterwards, not replaced by a fresh record.
    EXPECT_EQ(file_text(progress_file()), item.file_after);
  }
}

TEST_F(StartCommands, BeginOnboardingWritesTheFreshRecordOnlyOnce) {
  ASSERT_EQ(call("begin_onboarding").value(), json::Value(true));
  struct stat first {};
  ASSERT_EQ(::stat(progress_file().c_str(), &first), 0);
  const std::optional<std::string> bytes = file_text(progress_file());
  ASSERT_EQ(read_setup_progress(data()).value(), std::optional(SetupProgress{}));

  ASSERT_EQ(call("begin_onboarding").value(), json::Value(true));
  struct stat second {};
  ASSERT_EQ(::stat(progress_file().c_str(), &second), 0);
  // Equal bytes alone would not reveal a second write of the same record. Replacing the file
  // through a rename gives a new inode, and rewriting it in place moves the modification time.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
  EXPECT_EQ(file_text(progress_file()), bytes);
}

// A holder that unwound through the setup-state lock breaks it for the rest of the process, so
// the check runs in a process of its own. Exit 0 when the answer is the interrupted-operation
// sentence and no file was written.
MURMLET_CHILD_ROUTINE(begin_onboarding_after_a_broken_setup_lock) {
  std::shared_ptr<Runtime> runtime = start_runtime(runtime_start_hooks()).value();
  try {
    // The guard has to be alive when the exception leaves this block, since its destruction during
    // unwinding is what breaks the lock. The catch then lets the routine go on to the call being
    // tested.
    auto guard = lock_setup_state().value();
    throw std::runtime_error("unwinding through the setup lock");
  } catch (const std::runtime_error&) {}
  Result<bool> answer = begin_onboarding(*runtime);
  // Exit 1 means a wrong answer and exit 2 below means a file was written, so the parent's failure
  // shows which check broke.
  if (answer || answer.error().message != kInterruptedOperationMessage) return 1;
  return fs::exists(data_root(runtime->store) / kSetupProgressFileName) ? 2 : 0;
}

TEST(BeginOnboarding, ABrokenSetupLockAnswersTheInterruptedOperationSentence) {
  testing::FreshFolders folders;
  const std::string binary = testing::test_binary_path();
  // The name after --child= must match the routine's name above; renaming one means renaming both.
  auto run = testing::run_program(binary, {binary, "--child=begin_onboarding_after_a_broken_setup_lock"});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error.substr(0, 2000);
}

// ---- the pending crash ---------------------------------------------------------------------

PendingCrash sample_crash() {
  // The id must equal the one in pending.json and in the test cases, and the other values are
  // repeated in the JSON expected of get_pending_crash.
  return PendingCrash{"7a1c-crash", "unexpectedExit", ReportApp{"1.0.0", "macos", "arm64", "14.5"},
                      CrashDetail{"Previous session did not exit cleanly.", "", ""}};
}

struct CrashCommands : StartCommands {
  std::shared_ptr<CrashReports> reports = std::make_shared<CrashReports>();

  void SetUp() override {
    StartCommands::SetUp();
    reports->crash_folder = temp / "crash";
    fs::create_directories(reports->crash_folder);
    // The file holds just the id while the command answers with the full record, so the answer
    // comes from the record in memory. The tests look only at whether this path exists.
    write_text(pending_file(), R"({"id":"7a1c-crash"})");
    **lock(reports->pending) = sample_crash();
    // The fixture keeps its own pointer to the object it gives the app, so a test can change the
    // pending crash and the next command sees the change.
    ASSERT_TRUE(shell::manage(shell.app(), reports));
  }

  fs::path pending_file() const { return reports->crash_folder / "pending.json"; }
};

TEST_F(CrashCommands, GetPendingCrashAnswersTheRecordOrNull) {
  const json::Value crash = call("get_pending_crash").value();
  EXPECT_EQ(crash, json::Value::parse(
                       R"({"id":"7a1c-crash","reason":"unexpectedExit","app":{"version":"1.0.0","platform":"macos",)"
                       R"("arch":"arm64","os":"14.5"},"crash":{"summary":"Previous session did not exit cleanly.",)"
                       R"("location":"","backtrace":""}})"));
  **lock(reports->pending) = std::nullopt;
  // Only the record in memory was cleared and pending.json is still on disk, yet the answer is
  // null.
  EXPECT_EQ(call("get_pending_crash").value(), json::Value(nullptr));
}

TEST_F(CrashCommands, DismissCrashForgetsOnlyTheShownCrashOnceItsFileIsGone) {
  struct Case {
    std::string_view name;
    std::string id;
    std::string_view prepare;  // "", "deleted" (by hand) or "folder" (in place of the file)
    std::optional<std::string> error;
    bool crash_kept;
    bool file_kept;
  };
  // The id must match exactly: a trailing space or the prefix "7a1c" dismisses nothing, yet still
  // answers null as a success. A file that is already gone counts as removed. If the removal
  // fails, the crash stays pending so that the user can try again.
  const std::vector<Case> cases = {
      {"matching id", "7a1c-crash", "", std::nullopt, false, false},
      {"another id", "7a1c-crash ", "", std::nullopt, true, true},
      {"a prefix of the id", "7a1c", "", std::nullopt, true, true},
      {"file deleted by hand", "7a1c-crash", "deleted", std::nullopt, false, false},
      {"a folder in its place", "7a1c-crash", "folder", "Could not clear the saved crash report. Try again.", true,
       true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::string(item.name));
    // remove_all is needed because a case may leave a folder with something in it, which
    // fs::remove refuses to delete.
    fs::remove_all(pending_file());
    write_text(pending_file(), R"({"id":"7a1c-crash"})");
    **lock(reports->pending) = sample_crash();
    if (item.prepare == "deleted") fs::remove(pending_file());
    if (item.prepare == "folder") {
      fs::remove(pending_file());
      // The folder must not be empty, since an empty one could be removed just like a file.
      write_text(pending_file() / "inside", "x");
    }
    Result<json::Value> answer = call("dismiss_crash", {{"id", item.id}});
    if (item.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message, *item.error);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(*answer, json::Value(nullptr));
    }
    const json::Value pending = call("get_pending_crash").value();
    EXPECT_EQ(!pending.is_null(), item.crash_kept);
    // For the folder case this finds the folder itself, which the failed dismissal must leave in
    // place.
    EXPECT_EQ(fs::exists(pending_file()), item.file_kept);
  }
}

TEST_F(CrashCommands, ADismissalRacingReadersShowsTheCrashWithItsFileOrNeither) {
  // A reader that sees no crash must find the file gone; one that sees the crash read it before
  // the removal, which happened under the same lock.
  std::atomic<bool> stop = false;
  std::vector<std::string> problems;
  std::mutex problems_mutex;
  std::vector<std::thread> readers;
  // Counts finished reads across all four threads together, failed ones included.
  std::atomic<int> reads = 0;
  for (int index = 0; index < 4; ++index) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Result<std::optional<PendingCrash>> seen = read_pending_crash(*reports);
        ++reads;
        // A failed read says nothing about the crash, so it is neither a problem nor a reason to
        // stop.
        if (!seen) continue;
        // The order matters: the record is read first and the file checked second. Nothing
        // recreates the file during the test, so finding it after an empty read means the crash
        // was forgotten before its file was removed.
        if (!*seen && fs::exists(pending_file())) {
          std::scoped_lock hold(problems_mutex);
          problems.push_back("no crash but its file is still there");
        }
      }
    });
  }
  // The readers race the dismissal from before it until after it.
  EXPECT_TRUE(testing::eventually([&] { return reads.load() >= 16; }, testing::kThreadWaitBound)) << "reads before";
  // These checks use EXPECT because an ASSERT would return while the readers still run, and
  // destroying a joinable std::thread ends the process.
  EXPECT_EQ(call("dismiss_crash", {{"id", "7a1c-crash"}}).value(), json::Value(nullptr));
  const int dismissed_at = reads.load();
  // Each of the four readers can have at most one read under way when the dismissal returns, so at
  // least 12 of these 16 further reads began after it.
  EXPECT_TRUE(testing::eventually([&] { return reads.load() >= dismissed_at + 16; }, testing::kThreadWaitBound))
      << "reads after";
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  // The list is read without its mutex, which is fine only after the joins. The streamed front()
  // is evaluated only on failure, when the list is not empty.
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_FALSE(fs::exists(pending_file()));
}

// ---- get_snapshot --------------------------------------------------------------------------

struct SnapshotCommand : StartCommands {
  std::shared_ptr<testing::FakeAudioSystem> audio = std::make_shared<testing::FakeAudioSystem>();
  // Kept across refreshes, because a listing that outlives one discovery is collected by the next.
  MicrophoneDiscovery discovery;
  // When set, the probe fails with this text and the fake audio system is not asked at all.
  std::optional<std::string> discovery_failure;
  PermissionState system_audio = PermissionState::Unsupported;
  // Payloads of the "app-state" events in order of arrival, guarded by published_mutex.
  std::vector<std::string> published;
  std::mutex published_mutex;

  void SetUp() override {
    StartCommands::SetUp();
    testing::add_fake_input(*audio, "Desk Mic", platform::StreamConfig{.channels = 1, .sample_rate = 48000});
    testing::add_fake_input(*audio, "Headset", platform::StreamConfig{.channels = 2, .sample_rate = 44100});
    // Fake devices are identified by "id:" and their name, so this makes the second one the
    // default.
    audio->default_input_id = "id:Headset";
    shell::listen_event(shell::event_sink(shell.app()), "app-state", [this](std::string_view payload) {
      std::scoped_lock hold(published_mutex);
      published.emplace_back(payload);
    });
  }

  // Time moves only when a test advances it, so the discovery's timeout can be reached without
  // really waiting.
  ManualClock clock = make_manual_clock();

  // The probes read the fixture's fields when they are called, so a test changes what the next
  // refresh finds by setting a field.
  MachineProbes probes() {
    return MachineProbes{
        .discover_microphones = [this]() -> MicrophoneListResult {
          if (discovery_failure) return fail(*discovery_failure);
          return discover_microphones(discovery, testing::fake_audio_backend(audio), clock);
        },
        .read_system_audio = [this] { return system_audio; },
    };
  }

  Result<AppState> refresh() { return refresh_snapshot(*runtime, shell::event_sink(shell.app()), probes()); }

  // A refresh whose listing hangs in the audio system: the discovery gives up after its wait on
  // the test's clock while the listing is still asleep.
  Result<AppState> refresh_with_hung_listing() {
    {
      std::scoped_lock hold(audio->mutex);
      audio->list_delay_clock = clock;
      audio->list_delay = 3s;
    }
    std::optional<Result<AppState>> answer;
    // The refresh blocks until the clock moves, so it needs a thread of its own while this one
    // advances the time.
    std::thread caller([&] { answer = refresh(); });
    // Advancing before both waits have begun would let a late one start from the new time and
    // never come due, and the join below would hang.
    wait_for_waiters(clock, 2);  // the listing's sleep and the discovery's wait
    advance(clock, kMicrophoneDiscoveryWait);
    caller.join();
    return std::move(*answer);
  }

  // Lets the hung listing finish, so that the next discovery collects it.
  void end_hung_listing() {
    {
      std::scoped_lock hold(audio->mutex);
      // Without a delay clock the next listing does not sleep, even though list_delay stays at 3
      // seconds. The clock then moves by that whole delay, enough to wake the listing that is
      // still asleep.
      audio->list_delay_clock.reset();
    }
    advance(clock, 3s);
  }

  // Writes the message straight into the app state, as another part of the program would, without
  // the refresh knowing of it.
  void set_message(std::optional<std::string> text) { (*lock(runtime->app_state))->error = std::move(text); }

  std::size_t publications() {
    std::scoped_lock hold(published_mutex);
    return published.size();
  }
};

std::vector<std::string> device_names(const AppState& state) {
  std::vector<std::string> names;
  for (const InputDevice& device : state.devices) names.push_back(device.name);
  return names;
}

TEST_F(SnapshotCommand, AFailedDiscoveryEmptiesTheDevicesUntilASuccessfulOneTakesItsMessageBack) {
  AppState first = refresh().value();
  EXPECT_EQ(device_names(first), (std::vector<std::string>{"Desk Mic", "Headset"}));
  EXPECT_EQ(first.error, std::nullopt);
  // The device carries the plain name in its own fields, without the "id:" prefix the fake system
  // uses, and is marked as the default.
  EXPECT_EQ(first.devices.at(1), (InputDevice{"Headset", "Headset", true}));
  EXPECT_FALSE(first.devices.at(0).is_default);

  AppState timed_out = refresh_with_hung_listing().value();
  EXPECT_TRUE(timed_out.devices.empty());
  EXPECT_EQ(timed_out.error, std::string(kMicrophoneDiscoveryTimeoutText));

  // Has to come before the next refresh, which would otherwise find the earlier listing still
  // asleep.
  end_hung_listing();
  AppState recovered = refresh().value();
  EXPECT_EQ(device_names(recovered), (std::vector<std::string>{"Desk Mic", "Headset"}));
  EXPECT_EQ(recovered.error, std::nullopt);

  // A message something else set after the failure is not the refresh's to take back.
  discovery_failure = std::string(kMicrophoneDiscoveryTimeoutText);
  (void)refresh().value();
  set_message("The meeting could not be saved.");
  discovery_failure.reset();
  AppState kept = refresh().value();
  EXPECT_EQ(kept.devices.size(), 2u);
  EXPECT_EQ(kept.error, std::optional<std::string>("The meeting could not be saved."));
  // Nor later, once the refresh's own text is forgotten.
  set_message(std::string(kMicrophoneDiscoveryTimeoutText));
  // The same text is not enough for the message to be cleared. The successful refresh before this
  // ended the refresh's claim on it, so this copy counts as someone else's.
  EXPECT_EQ(refresh().value().error, std::string(kMicrophoneDiscoveryTimeoutText));
}

TEST_F(SnapshotCommand, StoresWithoutAPublishOfItsOwn) {
  (void)refresh().value();
  // Taken after a first refresh, so that anything published while the state first fills is not
  // counted.
  const std::size_t before = publications();
  (void)refresh().value();
  discovery_failure = "The audio system is not running.";
  AppState failed = refresh().value();
  EXPECT_EQ(failed.error, std::optional<std::string>("The audio system is not running."));
  // Covers an unchanged refresh and a failed discovery: the second changed the stored error, yet
  // neither sent an event.
  EXPECT_EQ(publications(), before);
  // The system-audio check publishes when the permission changes.
  system_audio = PermissionState::Denied;
  (void)refresh().value();
  EXPECT_EQ(publications(), before + 1);
}

TEST_F(SnapshotCommand, AFailingSystemAudioCheckStoresNothing) {
  (void)refresh().value();
  const AppState before = build_app_snapshot(snapshot_sources(*runtime)).value();
  // A granted permission stores the system-audio default, which cannot be written here.
  const fs::path settings = data() / "settings.json";
  // A folder with something in it takes the place of settings.json, so saving the settings fails.
  fs::remove(settings);
  write_text(settings / "inside", "x");
  system_audio = PermissionState::Ready;
  // Gives the refresh something visible to store: had it kept the discovery's result, the devices
  // would be empty and the error would carry this text.
  discovery_failure = "The audio system is not running.";
  EXPECT_FALSE(refresh().has_value());
  // Built from the stored state rather than by another refresh, so that looking does not change
  // what is compared.
  const AppState after = build_app_snapshot(snapshot_sources(*runtime)).value();
  EXPECT_EQ(after.devices, before.devices);
  EXPECT_EQ(after.error, before.error);
  EXPECT_EQ(after.models.size(), before.models.size());
}

// ---- show_page -----------------------------------------------------------------------------

void listen_on_page(const shell::App& app, std::string label, std::string event) {
  // The callback holds this local promise by reference, so the function must not return before the
  // reply. The get() below waits for it, without a time limit.
  std::promise<Result<std::string>> answer;
  auto future = answer.get_future();
  shell::handle_page_call(app,
                          shell::PageCall{std::move(label), "murmlet://localhost/index.html", "event|listen",
                                          json::Value{{"event", std::move(event)}}},
                          [&answer](Result<std::string> result) { answer.set_value(std::move(result)); });
  ASSERT_TRUE(future.get().has_value());
}

TEST_F(StartCommands, ShowPageOpensTheSixSettingsPagesAndRefusesEveryOtherName) {
  // Page names match exactly: a capital letter, a trailing space and an empty name are all
  // refused, and no main window is opened for them.
  for (std::string_view page : {"report", "Meetings", "", "meetings "}) {
    SCOPED_TRACE(std::string(page));
    Result<json::Value> answer = call("show_page", {{"page", page}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "Choose a settings page.");
    EXPECT_FALSE(shell::find_window(shell.app(), kMainWindowLabel).has_value());
  }

  // Another open window, listening, hears the page too.
  ASSERT_TRUE(shell::create_window(shell.app(), shell::WindowOptions{.label = "cursor", .url = "index.html"}));
  // The listener has to be in place before show_page runs, or the event would not be delivered to
  // this window.
  listen_on_page(shell.app(), "cursor", "navigate-page");
  ASSERT_EQ(call("show_page", {{"page", "meetings"}}).value(), json::Value(nullptr));
  std::optional<shell::Window> main = shell::find_window(shell.app(), kMainWindowLabel);
  ASSERT_TRUE(main.has_value());
  // The main window opened by this call has no listener yet, so it gets the page through its
  // address rather than through the event.
  EXPECT_TRUE(shell::window_state(*main).value().url.ends_with(main_window_address("meetings")));
  EXPECT_EQ(shell::delivered_page_events(shell.app(), "cursor").value(),
            (std::vector<shell::DeliveredEvent>{{"navigate-page", "\"meetings\""}}));

  // The main window is open from here on, so each further call must reach it as an event.
  listen_on_page(shell.app(), std::string(kMainWindowLabel), "navigate-page");
  for (std::string_view page : {"setup", "meetings", "dictation", "shortcuts", "appearance", "microphone"}) {
    SCOPED_TRACE(std::string(page));
    ASSERT_EQ(call("show_page", {{"page", page}}).value(), json::Value(nullptr));
    const std::vector<shell::DeliveredEvent> heard =
        shell::delivered_page_events(shell.app(), kMainWindowLabel).value();
    ASSERT_FALSE(heard.empty());
    // The payload is JSON text, so setup arrives as "setup" with its quotes. Comparing only the
    // last event keeps those of earlier rounds out of the result.
    EXPECT_EQ(heard.back(), (shell::DeliveredEvent{"navigate-page", fmt::format("\"{}\"", page)}));
  }
}

}  // namespace
}  // namespace murmlet
