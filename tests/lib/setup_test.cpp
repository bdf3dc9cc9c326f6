/*
 * Runs the application's set-up against a scratch data folder and checks what it leaves behind in
 * managed state, on disk and on the page it opens. Most tests first write the files the set-up
 * will find, then call start() and take the Runtime from the running application. Work that goes
 * on in the background after the start is awaited by polling or through a future. Backends, probes
 * and pins are replaced in process-wide slots, so they have to be set before the start and outlive
 * the run. The last test calls the application's run function directly, because there the set-up
 * fails.
 */
#include "lib/setup.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "app/title_watch.h"
#include "dictation/global_shortcut.h"
#include "features/setup/setup_queue.h"
#include "lib/application_run.h"
#include "meetings/meeting_ai.h"
#include "meetings/meeting_record.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "resources/model_admission.h"
#include "setup/crash_monitor.h"
#include "shell/tray.h"
#include "shell/web_assets.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/meeting_library.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/set_up_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::meeting_in_status;
using testing::SetUpRun;
using testing::TempDir;

TEST(SetUp, PreparesCrashMonitoringRecoversMeetingsAndOpensTheSetupPage) {
  SetUpRun run;
  // What a run that ended abruptly leaves: its session marker and a recording in progress.
  testing::write_file(run.data / "crash" / "session.json", R"({"pid":1,"version":"0.28.7","startedAt":""})");
  {
    // The inner block ends this store before the application opens its own on the same folder.
    MeetingLibraryContext meetings{.store = make_data_store(run.data.path())};
    fs::create_directories(run.data / "meetings");
    ASSERT_TRUE(write_meeting_record(meetings, meeting_in_status("left-recording", "recording")).has_value());
  }
  // The old marker and the unfinished recording must be on disk by now, because the start is what
  // turns them into a pending crash and an interrupted meeting.
  run.start();
  ASSERT_TRUE(run.app.has_value());

  auto runtime = shell::managed<Runtime>(*run.app);
  ASSERT_NE(runtime, nullptr);
  auto reports = shell::managed<CrashReports>(*run.app);
  ASSERT_NE(reports, nullptr);
  auto pending = read_pending_crash(*reports);
  // There are two layers to check: the read itself can fail, and a successful read can find no
  // crash.
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_EQ((*pending)->reason, "unexpectedExit");
  EXPECT_EQ((*pending)->app.version, "0.28.7");
  EXPECT_TRUE(fs::exists(run.data / "crash" / "pending.json"));
  auto marker =
      json::parse_document(testing::read_file(run.data / "crash" / "session.json"), json::DuplicateKeys::Refuse);
  ASSERT_TRUE(marker.has_value());
  // The marker that named pid 1 has been replaced by one for this process, while the old session's
  // version lives on in the pending report.
  EXPECT_EQ((*marker)["pid"], ::getpid());

  // The recovery ran before the runtime was handed to the commands.
  EXPECT_EQ(load_meeting_record(runtime->meetings, "left-recording").value().detail.status, "interrupted");
  EXPECT_TRUE(runtime->title_worker->watch_registered.load());
  // The status-bar item is there, and its menu was taken off so that only a right-button press
  // opens it.
  auto item = shell::tray_item(*run.app, "murmlet");
  ASSERT_TRUE(item.has_value());
  // The item is there at once but its menu may go a little later, so the item is fetched anew on
  // each poll.
  testing::eventually(
      [&] {
        item = shell::tray_item(*run.app, "murmlet");
        return !item || !item->menu;
      },
      testing::kThreadWaitBound);
  EXPECT_FALSE(item->menu.has_value());

  // Setup is not complete in a fresh data folder: the setup page comes first, before the
  // pending crash.
  auto shown = run.page.get_future();
  // The bounded wait comes first because get() alone would block for ever if no page were shown.
  ASSERT_EQ(shown.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  EXPECT_EQ(shown.get(), "setup");
}

TEST(SetUp, TheStartUpTaskWakesTheSetupDownloadQueue) {
  SetUpRun run;
  // A fatal failure inside a helper returns from the helper alone. This macro ends the test as
  // well, so the run never starts with half-written settings.
  ASSERT_NO_FATAL_FAILURE(run.store_accepted_settings());
  // A queued id that the catalog does not know is dropped after its message, which shows that the
  // worker ran without downloading anything.
  testing::write_file(run.data / "setup-seen.json", R"({"seen":true,"profile":null,"downloads":["no-such-model"]})");
  run.start();
  ASSERT_TRUE(run.app.has_value());
  auto runtime = shell::managed<Runtime>(*run.app);
  ASSERT_NE(runtime, nullptr);
  std::optional<std::string> message;
  testing::eventually(
      [&] {
        // The lock is held for this one statement and the message is copied out, so the worker can
        // take the state between polls.
        message = (*lock(runtime->app_state).value()).error;
        return message == std::optional<std::string>(kQueuedSetupModelUnavailableMessage);
      },
      testing::kThreadWaitBound);
  EXPECT_EQ(message, std::optional<std::string>(kQueuedSetupModelUnavailableMessage));
  // The message appears before the id is taken off the list, so the file needs a wait of its own.
  // The text is compared whole: the downloads become an empty list while seen and profile keep
  // their values.
  EXPECT_TRUE(testing::eventually(
      [&] {
        return testing::read_file(run.data / "setup-seen.json") == R"({"seen":true,"profile":null,"downloads":[]})";
      },
      60s))
      << "the unknown id's removal: " << testing::read_file(run.data / "setup-seen.json");
}

TEST(SetUp, ATakenShortcutLeavesTheApplicationRunningWithItsMessage) {
  const std::string reason = "another application already grabbed this key combination (BadAccess).";
  const std::string taken = "Cannot register Ctrl+Space. Another app may be using it: " + reason;
  // Declared before the backend and the run, because the grab function below writes to it by
  // reference.
  std::vector<platform::HotkeyChord> asked;
  ScopedSlotValue hotkeys(
      platform::hotkey_backend_slot(),
      platform::HotkeyBackend{
          .available = [] { return true; },
          .grab = [&](const platform::HotkeyChord& chord, const std::string&, platform::HotkeyHandler) -> Result<void> {
            asked.push_back(chord);
            return fail(reason);
          },
          .release = [] {},
      });
  {
    // The run lives in an inner block so that the application has ended before the replaced hotkey
    // backend is put back.
    SetUpRun run;
    run.start();
    ASSERT_TRUE(run.app.has_value());
    auto runtime = shell::managed<Runtime>(*run.app);
    ASSERT_NE(runtime, nullptr);
    // A copy is taken so that the lock is free again before the main thread is given work below.
    AppState state = *lock(runtime->app_state).value();
    EXPECT_EQ(state.error, taken);
    EXPECT_FALSE(state.capabilities.global_shortcut);
    // Comparing the whole list also proves that the shortcut was asked for once: a second attempt
    // would make it longer.
    EXPECT_EQ(asked, (std::vector<platform::HotkeyChord>{{platform::kHotkeyControl, "space"}}));
    // The main thread still answers after the refusal. If the work cannot be run there, value_or
    // turns that into a failed check.
    EXPECT_TRUE(shell::run_on_main_and_wait(*run.app, [] { return true; }).value_or(false));
  }
}

TEST(SetUp, RegistersTheShortcutWhenItIsFree) {
  ScopedSlotValue hotkeys(platform::hotkey_backend_slot(),
                          platform::HotkeyBackend{
                              .available = [] { return true; },
                              .grab = [](const platform::HotkeyChord&, const std::string&,
                                         platform::HotkeyHandler) -> Result<void> { return ok(); },
                              .release = [] {},
                          });
  {
    // As above, the inner block ends the run while the replaced backend is still in place.
    SetUpRun run;
    run.start();
    ASSERT_TRUE(run.app.has_value());
    auto runtime = shell::managed<Runtime>(*run.app);
    ASSERT_NE(runtime, nullptr);
    EXPECT_TRUE((*lock(runtime->app_state).value()).capabilities.global_shortcut);
  }
}

TEST(SetUp, StartsTheMeetingTitleWorkerOnceWithItsWatch) {
  // Outlive the run, whose title worker reads them until it stops.
  testing::FreshResourceState resources;
  // Left empty here because the title model's pin is known only once its file is written below.
  // Declaring it before the run still makes it the later of the two to be destroyed.
  std::optional<testing::ScopedModelPins> scoped;
  std::atomic<int> asked = 0;
  SetUpRun run;
  // Accepted terms, an installed title model and a meeting that waits for its title.
  ASSERT_NO_FATAL_FAILURE(run.store_accepted_settings());
  ModelPins pins = built_in_model_pins();
  const fs::path models = run.data / "models";
  for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                           "libllama.dylib", "libllama-server-impl.dylib"}) {
    // One byte is enough for each runtime file, because the replaced generate function below
    // answers in place of a real server.
    testing::write_file(llama_metal_runtime_dir(models) / name, "x");
  }
  testing::write_file(llama_metal_runtime_dir(models) / "murmlet-runtime-release", "b10964\n");
  const TextModelDescriptor qwen = find_text_model_descriptor("qwen3-4b-instruct-2507").value();
  // The small generated file gets its own pin, stored under the repository key, a slash and the
  // file name, so that it replaces the built-in entry for this model.
  pins.files[qwen.repository_key + "/" + qwen.file_name] =
      testing::write_model_file(models / "optional" / qwen.id / qwen.file_name, testing::model_bytes(2048, 5));
  // The pins take effect here and must do so before the start, or the small file would be measured
  // against the built-in pin.
  scoped.emplace(pins);
  MeetingRecord meeting = meeting_in_status("needs-title", "transcribed");
  meeting.detail.title = "Untitled meeting";
  meeting.detail.transcript = "We planned the spring release.";
  // The title counts as not chosen by the user, which leaves the worker free to replace it.
  meeting.title_user_edited = false;
  {
    MeetingLibraryContext meetings{.store = make_data_store(run.data.path())};
    fs::create_directories(run.data / "meetings");
    ASSERT_TRUE(write_meeting_record(meetings, meeting).has_value());
  }
  admission_probes_slot().replace({[] {
                                     return MemoryStatus{64ULL << 30, 60ULL << 30, std::nullopt};
                                   },
                                   [] { return std::optional<CudaDevice>(); }});
  // The options are changed through this hook before the set-up uses them, so it has to be
  // assigned before start().
  run.adjust = [&](SetUpOptions& options) {
    options.titles.services.generate = [&](const fs::path&, std::string_view, std::string_view, std::string_view,
                                           std::uint32_t,
                                           const std::shared_ptr<std::atomic<bool>>&) -> Result<std::string> {
      // The worker calls this from its own thread, hence the atomic counter.
      ++asked;
      return std::string("Spring release planning");
    };
  };
  run.start();
  ASSERT_TRUE(run.app.has_value());
  auto runtime = shell::managed<Runtime>(*run.app);
  ASSERT_NE(runtime, nullptr);
  EXPECT_TRUE(runtime->title_worker->watch_registered.load());

  // The set-up's ring lets the first pass run about a second after the start.
  std::string title;
  testing::eventually(
      [&] {
        // The title is read back from the stored record, which shows that the worker saved it and
        // did not merely generate it.
        title = load_meeting_record(runtime->meetings, "needs-title").value().detail.title;
        return title == "Spring release planning";
      },
      testing::kThreadWaitBound);
  EXPECT_EQ(title, "Spring release planning");
  // One meeting led to one request, so the worker was not started twice.
  EXPECT_EQ(asked.load(), 1);
}

TEST(SetUp, FailsWhenTheCrashFolderCannotBeMade) {
  TempDir home;
  TempDir data;
  testing::ScopedEnv home_env("HOME", home.path().c_str());
  testing::ScopedEnv data_env("MURMLET_DATA_DIR", data.path().c_str());
  // A regular file already holds the folder's name, so the folder cannot be created and the set-up
  // has to give up.
  testing::write_file(data / "crash", "a file where the folder belongs");
  ApplicationHooks hooks = application_hooks();
  ::testing::internal::CaptureStderr();
  // The call returns on this thread with status 1, so standard error needs capturing only around
  // it. The expected text is a fixed prefix followed by the set-up's own error.
  int status = run_desktop_application(build_generated_context(embedded_web_assets()), std::move(hooks), {});
  std::string standard_error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(standard_error, "Failed to setup app: Could not create the crash report folder.\n");
}

}  // namespace
}  // namespace murmlet
