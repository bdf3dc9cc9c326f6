/*
 * Starts the whole runtime on a throwaway data folder and checks what start-up leaves on disk, in
 * the shared app state and among the process's threads. A test arranges files and environment
 * first, then calls start_runtime and reads the app state under its lock. Trouble shows in two
 * ways: some faults make start_runtime return an error, others let it start and leave a message in
 * the app state. The model list test skips start-up, builds a Runtime by hand and checks one
 * refresh and the event it publishes.
 */
#include "app/runtime.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/app_snapshot.h"
#include "lib/setup.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "support/app_state_samples.h"
#include "support/model_fixtures.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_observation.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Member order matters: data is built from temp, and the environment entries take their text from
// both. Destruction runs backwards, so the environment objects go before the folder does.
struct RuntimeStart : ::testing::Test {
  TempDir temp;
  fs::path data = temp / "data";
  ScopedEnv data_dir{"MURMLET_DATA_DIR", data.c_str()};
  ScopedEnv home{"HOME", temp.path().c_str()};
  // With both cleared, no legacy folder from the surrounding environment can enter a start. The
  // import test sets LOCALAPPDATA again itself.
  ScopedEnv legacy_local{"LOCALAPPDATA", nullptr};
  ScopedEnv legacy_roaming{"APPDATA", nullptr};

  // An empty result means the start succeeded. The runtime lives only inside this call, so each
  // call is a complete start and release.
  std::string start_error() {
    auto runtime = start_runtime(runtime_start_hooks());
    return runtime ? "" : runtime.error().message;
  }
};

TEST_F(RuntimeStart, CreatesAPrivateDataTreeAndLoadsTheSettings) {
  auto runtime = start_runtime(runtime_start_hooks());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  // The empty name stands for the data folder itself, which must be as private as its subfolders.
  for (const char* name : {"", "meetings", "dictations", "models", "logs", "migrations"}) {
    fs::path folder = data / name;
    ASSERT_TRUE(fs::is_directory(folder)) << name;
    struct stat info {};
    stat(folder.c_str(), &info);
    // The mask drops the file type bits from st_mode, leaving the permissions: full access for the
    // owner and none for others.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
  }
  // The store keeps the resolved path, so the expected value is resolved too. Otherwise a
  // temporary folder behind a symbolic link would compare unequal.
  EXPECT_EQ(data_root((*runtime)->store), fs::canonical(data));
  auto state = lock_app_state((*runtime)->app_state);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)->settings, default_settings());
  EXPECT_FALSE((*state)->error.has_value());
}

TEST_F(RuntimeStart, RefusesTheLegacyApplicationsFolderInAnyCase) {
  // The name is all lower case here, while the import test writes it as LanternwickData; the
  // refusal has to disregard case.
  ScopedEnv legacy{"MURMLET_DATA_DIR", (temp / "lanternwickdata").c_str()};
  EXPECT_EQ(start_error(), "Murmlet must use a separate data directory from the legacy C# app.");
  // The refusal must come before the folder is made, so nothing may be left behind.
  EXPECT_FALSE(fs::exists(temp / "lanternwickdata"));
}

TEST_F(RuntimeStart, SweepsOnlyAbandonedTemporaryFilesAtTheTopAndInDictations) {
  // The 32 digits mix upper and lower case, so both have to count as hexadecimal.
  const std::string hex32 = "0123456789ABCDEF0123456789abcdef";
  const std::vector<fs::path> removed = {
      data / (".murmlet-" + hex32 + ".tmp"),
      data / "dictations" / (".lanternwick-" + hex32 + ".tmp"),
      data / "last-published.json",
      data / "logs" / "delivery.jsonl",
  };
  // Near misses, each wrong in one respect: another folder, 31 digits, a longer suffix, 32
  // characters ending in a "g", no leading dot, and a single letter in place of the digits.
  const std::vector<fs::path> kept = {
      data / "meetings" / (".murmlet-" + hex32 + ".tmp"),
      data / (".murmlet-" + hex32.substr(1) + ".tmp"),
      data / (".murmlet-" + hex32 + ".tmpx"),
      data / (".murmlet-" + hex32.substr(1) + "g.tmp"),
      data / ("murmlet-" + hex32 + ".tmp"),
      data / "dictations" / ".murmlet-x.tmp",
  };
  for (const auto& path : removed) write_file(path, "x");
  for (const auto& path : kept) write_file(path, "x");
  ASSERT_EQ(start_error(), "");
  for (const auto& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(RuntimeStart, ReportsTheFirstFailingStepInOrder) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string expected_prefix;
  };
  // Each case plants one fault, listed in the order of the start-up steps. A data folder that is a
  // file would spoil the later steps as well, so its message shows that this folder is made first.
  // For the trace, a folder with something in it takes the file's place, which a plain file
  // removal cannot delete.
  const std::vector<Case> cases = {
      {"data folder is a file", [&] { write_file(data, "x"); },
       "Cannot create the app data directory: Not a directory"},
      {"meetings is a file", [&] { write_file(data / "meetings", "x"); },
       "Cannot create meetings directory: Not a directory"},
      {"logs links outside",
       [&] {
         // The link needs an existing parent folder, so the data folder is made by hand here.
         fs::create_directories(data);
         fs::create_directories(temp / "elsewhere");
         fs::create_directory_symlink(temp / "elsewhere", data / "logs");
       },
       "The app data path points outside its owned directory."},
      {"trace cannot be removed", [&] { fs::create_directories(data / "last-published.json" / "inside"); },
       "Cannot remove app-owned dictation data: "},
  };
  for (const Case& c : cases) {
    fs::remove_all(data);
    // Removing the data folder deletes the link in it but not the link's target, so the target is
    // cleared separately.
    fs::remove_all(temp / "elsewhere");
    c.prepare();
    // The streamed text is evaluated only when the check fails; the message then comes from a
    // second start.
    EXPECT_TRUE(start_error().starts_with(c.expected_prefix)) << c.name << ": " << start_error();
  }
}

TEST_F(RuntimeStart, UnusableSettingsStartWithDefaultsAndSayWhy) {
  // This is valid JSON, so the version number is what makes the file unusable, not its syntax.
  write_file(data / "settings.json", R"({"schemaVersion": 7, "settings": {}})");
  auto runtime = start_runtime(runtime_start_hooks());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  auto state = lock_app_state((*runtime)->app_state);
  ASSERT_TRUE((*state)->error.has_value());
  EXPECT_TRUE(
      (*state)->error->starts_with("Murmlet started with default settings because settings.json could not be "
                                   "used (This settings file uses an unsupported schema version)"))
      << *(*state)->error;
  // The rejected file must be gone from its place, neither left there nor replaced by a file of
  // defaults.
  EXPECT_FALSE(fs::exists(data / "settings.json"));
}

TEST_F(RuntimeStart, LegacyImportAndHistoryProblemsBecomeTheFirstMessage) {
  // A dictation file whose name is no record identifier makes the history check fail.
  write_file(data / "dictations" / "bad name.json", "{}");
  auto runtime = start_runtime(runtime_start_hooks());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  // Copies the message out. The lock lasts only for this statement, so the runtime can be released
  // below.
  auto message = (*lock_app_state((*runtime)->app_state))->error;
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, "Invalid record identifier.");
  runtime->reset();

  // A legacy import that fails is reported before the history: here the data folder lies
  // inside the legacy folder.
  fs::path nested = temp / "LanternwickData" / "data";
  // The same bad record is planted here, so the history check would fail again. Seeing the import
  // message instead proves which one wins.
  write_file(nested / "dictations" / "bad name.json", "{}");
  ScopedEnv local{"LOCALAPPDATA", temp.path().c_str()};
  ScopedEnv nested_data{"MURMLET_DATA_DIR", nested.c_str()};
  runtime = start_runtime(runtime_start_hooks());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  EXPECT_EQ((*lock_app_state((*runtime)->app_state))->error, "Legacy and new app data directories must be separate.");
}

TEST_F(RuntimeStart, LaunchAtLoginFollowsTheLoginItemWhenItCanBeRead) {
  Settings stored = default_settings();
  stored.launch_at_login = true;
  DataStore store = make_data_store(fs::weakly_canonical(data));
  // fs::canonical fails for a path that does not exist, so the folders must be there before the
  // next line.
  fs::create_directories(data / "logs");
  ASSERT_TRUE(store_settings(make_data_store(fs::canonical(data)), stored).has_value());

  // No login item is registered under this HOME, so the setting follows the file: off.
  auto runtime = start_runtime(runtime_start_hooks());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  EXPECT_FALSE((*lock_app_state((*runtime)->app_state))->settings.launch_at_login);
  runtime->reset();

  // Without a home folder the login item cannot be read and the stored value stays.
  ScopedEnv no_home{"HOME", nullptr};
  runtime = start_runtime(runtime_start_hooks());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  // Still true here also shows that the first start did not write its "off" back to the settings
  // file.
  EXPECT_TRUE((*lock_app_state((*runtime)->app_state))->settings.launch_at_login);
}

TEST_F(RuntimeStart, ReleasingTheRuntimeStopsTheCaptureAndEndsBothDictationThreads) {
  // Other runtimes of this process (when all tests share one) keep their own threads.
  const int sessions_before = testing::threads_named("dictation-recog");
  const int publishers_before = testing::threads_named("dictation-event");
  auto runtime = start_runtime(runtime_start_hooks());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  // Polled rather than read once, because a new thread needs a moment before it shows up under its
  // name.
  EXPECT_EQ(testing::threads_named_soon("dictation-recog", sessions_before + 1), sessions_before + 1);
  EXPECT_EQ(testing::threads_named_soon("dictation-event", publishers_before + 1), publishers_before + 1);

  CaptureControl capture;
  capture.start = now(system_clock());
  {
    // Puts a listening session in place by hand, without a microphone. The block ends the lock
    // before the runtime is released.
    auto slot = lock(*(*runtime)->dictation.engine->session);
    ASSERT_TRUE(slot.has_value());
    **slot = ActiveSession{.capture = capture, .session = 1, .cancel = capture.shared->abort_flag};
  }
  std::weak_ptr<Runtime> weak = *runtime;
  runtime->reset();
  // Expired means that nothing, such as a thread still running, kept a strong reference to the
  // runtime.
  EXPECT_TRUE(weak.expired());
  // The session received a copy of capture that shares its flags, so they can still be read after
  // the runtime is gone.
  EXPECT_TRUE(capture.stop_flag->load());
  EXPECT_TRUE(capture.shared->abort_flag->load());  // the listening session was cancelled
  EXPECT_NE(capture.shared->stop_time.load(), 0u);
  EXPECT_EQ(testing::threads_named_soon("dictation-recog", sessions_before), sessions_before);
  EXPECT_EQ(testing::threads_named_soon("dictation-event", publishers_before), publishers_before);
}

TEST(RefreshModelList, ReplacesTheModelOptionsAndPublishesWhileTheRuntimeLives) {
  TempDir temp;
  const fs::path data = temp / "data";
  // The built-in entry is swapped for one describing a generated 256-byte file, so a tiny file
  // passes as the installed model.
  ModelPins pins = built_in_model_pins();
  pins.files.insert_or_assign("whisper.cpp/ggml-small.bin",
                              testing::write_model_file(data / "models/optional/whisper-small-metal/ggml-small.bin",
                                                        testing::model_bytes(256, 7)));
  testing::ScopedModelPins scoped_pins(std::move(pins));
  // The data folder exists by now only because the model file was written into it above;
  // fs::canonical needs that.
  auto runtime = std::make_shared<Runtime>(make_data_store(fs::canonical(data)),
                                           initial_app_state(Settings{}, std::nullopt, PermissionState::Unsupported));
  // Waits for the digest, so that the refresh does not meet a check still under way.
  ASSERT_EQ(check_catalog_model_files(data / "models", "whisper-small-metal", WaitForDigest::Yes),
            InstallCheck::Installed);
  testing::RecordingEventSink sink;

  refresh_model_list(runtime, sink.sink());
  {
    auto state = lock_app_state(runtime->app_state);
    ASSERT_TRUE(state.has_value());
    // The list holds all options, not just the one model present on disk.
    ASSERT_EQ((*state)->models.size(), 34u);
    EXPECT_EQ((*state)->models.front().id, "whisper-small-metal");
    EXPECT_TRUE((*state)->models.front().ready);
  }
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, kAppStateEvent);
  EXPECT_NE(
      events[0].payload.find(R"({"id":"whisper-small-metal","name":"Whisper Small · CPU","kind":"asr","ready":true)"),
      std::string::npos);

  // A broken state lock drops the list; the publish that follows has nothing to send.
  testing::poison(runtime->app_state);
  refresh_model_list(runtime, sink.sink());
  EXPECT_EQ(sink.events().size(), 1u);

  // Once the runtime is gone the callback does nothing.
  std::weak_ptr<Runtime> weak = runtime;
  runtime.reset();
  refresh_model_list(weak, sink.sink());
  EXPECT_EQ(sink.events().size(), 1u);
}

}  // namespace
}  // namespace murmlet
