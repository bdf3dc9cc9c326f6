/*
 * Drives model removal through the command and checks what is refused, what is deleted and what
 * other state is cleaned up with it. A fixture sets up a data folder, a settings file and a
 * runtime; a test then places model files, puts the process-wide install, resource or text server
 * state into the condition it needs, and calls remove. Refusals must come before any file is
 * touched. A removal that succeeds releases the process that serves the model, deletes its folder,
 * forgets its entries and returns a newly built library.
 */
#include "install/model_removal.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

#include "app/runtime.h"
#include "features/models/removal_commands.h"
#include "install/install_state.h"
#include "platform/child_process.h"
#include "resources/model_selection.h"
#include "resources/resource_state.h"
#include "support/fake_text_server.h"
#include "support/fresh_resource_state.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::FreshResourceState;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A successful removal returns a library with hardware figures in it. These probes answer with no
// figures and no device, so the tests don't measure the machine.
HardwareProbes quiet_probes() {
  HardwareProbes probes;
  probes.read_memory = [] { return MemoryStatus{}; };
  probes.query_gpu = [] { return std::optional<CudaDevice>(); };
  return probes;
}

// A data folder of its own with a runtime over it, the settings file the test wants, and an
// install-state table that holds nothing of this test afterwards.
struct RemovalFixture {
  // The order of the members matters: each folder exists before the variable that points at it is
  // set, and since destruction runs backwards, the environment object goes before its folder.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  TempDir data;
  ScopedEnv data_env{"MURMLET_DATA_DIR", data.path().c_str()};
  FreshResourceState resources;
  fs::path models = data / "models";
  // Filled in the constructor body, because the store it needs is made there from the data folder.
  std::shared_ptr<Runtime> runtime;

  // Puts the same settings in the file and in the app state, so the outcome does not depend on
  // which of the two a guard reads.
  explicit RemovalFixture(Settings settings = default_settings()) {
    // The data tree that the runtime's start makes.
    for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"}) {
      fs::create_directories(data / folder);
    }
    DataStore store = make_data_store(data.path());
    // A non-fatal check, since GoogleTest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(store_settings(store, settings).has_value());
    runtime = std::make_shared<Runtime>(store, initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
  }
  // The install table outlives the fixture, and an entry left in it, such as a running download,
  // would make later removals fail. If the lock cannot be had, the table is left alone.
  ~RemovalFixture() {
    if (auto table = lock_install_state()) (*table)->clear();
  }

  // A model folder with one file and a sub-folder, as an install leaves it.
  fs::path install(const fs::path& folder) {
    // Returns the folder so that a test can keep the path it will check later. The nested file
    // makes the removal go down more than one level.
    write_file(folder / "model.bin", "weights");
    write_file(folder / "sub" / "tokens.txt", "tokens");
    return folder;
  }

  // Confirmed by default, so a test that is not about the confirmation gets past that guard.
  Result<ModelLibrary> remove(std::string_view id, bool confirmed = true) {
    return remove_model(*runtime, id, confirmed, quiet_probes());
  }
};

// Selects models that the tests do not try to remove, so the refusal for a selected model appears
// only where a case asks for it and cannot hide another outcome.
Settings settings_selecting_nothing_removable() {
  Settings settings = default_settings();
  settings.asr_model = "moonshine-medium";
  settings.cleanup_model = "local-rules";
  settings.notes_model = "openrouter";
  return settings;
}

// The result points into the library passed in and is valid only as long as that library is. It is
// null when no row has the id.
const CatalogModel* find_row(const ModelLibrary& library, std::string_view id) {
  for (const CatalogModel& row : library.models) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Runs one removal per guard and compares the full message, which also fixes the order of the
// guards where a case breaks more than one.
TEST(ModelRemoval, RefusalsNameTheReasonAndLeaveTheFilesAndNoEntry) {
  using SettingsChange = std::function<void(Settings&)>;
  using StateChange = std::function<void(RemovalFixture&)>;
  const SettingsChange keep = [](Settings&) {};
  const StateChange idle = [](RemovalFixture&) {};
  struct Case {
    const char* id;
    bool confirmed;
    SettingsChange settings;
    StateChange state;
    const char* expected;
  };
  // The first case is both unknown and unconfirmed and gets the confirmation message, so the
  // confirmation is checked before the id is looked up. The local-rules case moves cleanup to
  // another model, because otherwise the refusal for a selected model could answer first. The
  // "../../outside" case shows that an id is matched against the catalog and not simply used as a
  // path.
  const Case cases[] = {
      {"no-such-model", false, keep, idle,
       "Confirm removal in Setup before deleting model files. Nothing was deleted."},
      {"whisper-small-metal", true, keep,
       [](RemovalFixture& f) { (*lock_app_state(f.runtime->app_state))->meeting_recording = true; },
       "Finish recording before changing models."},
      // The recording guard comes before the confirmation.
      {"whisper-small-metal", false, keep,
       [](RemovalFixture& f) { (*lock_app_state(f.runtime->app_state))->state = DictationState::Listening; },
       "Finish recording before changing models."},
      {"whisper-small-metal", true, [](Settings& s) { s.asr_model = "whisper-small-metal"; }, idle,
       "This model is still selected for asr. Select a replacement in Setup before removing it; Murmlet never "
       "switches models silently."},
      {"lfm2.5-1.2b", true,
       [](Settings& s) {
         // Selected for two uses at once, so the message has to name both, in the order cleanup,
         // notes.
         s.cleanup_model = "lfm2.5-1.2b";
         s.notes_model = "lfm2.5-1.2b";
       },
       idle,
       "This model is still selected for cleanup, notes. Select a replacement in Setup before removing it; Murmlet "
       "never switches models silently."},
      {"granite-speech-4.1-2b-nar-q8", true, [](Settings& s) { s.meeting_asr_model = "granite-speech-4.1-2b-nar-q8"; },
       idle,
       "This model is still selected for meetingSpeech. Select a replacement in Setup before removing it; Murmlet "
       "never switches models silently."},
      {"local-rules", true, [](Settings& s) { s.cleanup_model = "lfm2.5-1.2b"; }, idle,
       "This model cannot be removed: it is bundled, rules-only, or not installable."},
      {"../../outside", true, keep, idle,
       "This model cannot be removed: it is bundled, rules-only, or not installable."},
      {"whisper-small-metal", true, keep,
       [](RemovalFixture&) { (*lock_resource_state())->active_speech_job = "whisper-small-metal"; },
       "Local inference is busy. Wait for it to finish before changing models."},
      {"whisper-small-metal", true, keep,
       [](RemovalFixture&) { (*lock_resource_state())->loaded_speech_model = "whisper-small-metal"; },
       "This speech model is still loaded. Wait for idle release, then try again."},
      {"qwen3-asr-1.7b-q8-metal", true, keep,
       [](RemovalFixture&) { (*lock_resource_state())->loaded_speech_model = "qwen3-asr-1.7b-q8-metal"; },
       "This GPU speech model is still loaded. Wait for idle release, then try again."},
      {"granite-speech-4.1-2b-nar-q8", true, keep,
       [](RemovalFixture&) { (*lock_resource_state())->loaded_speech_model = "granite-speech-4.1-2b-nar-q8"; },
       "Granite is still running. Wait for meeting transcription to finish, then try again."},
      {"nemotron-3-diarization", true, keep,
       [](RemovalFixture&) { (*lock_resource_state())->loaded_speech_model = "nemotron-3-diarization"; },
       "Speaker labels are still running. Wait for transcription to finish, then try again."},
      {"whisper-small-metal", true, keep,
       [](RemovalFixture&) {
         (*lock_install_state())
             ->insert_or_assign("lfm2.5-2.6b", InstallEntry{std::nullopt, std::make_shared<std::atomic<bool>>(false),
                                                            10, 100, InstallPhase::Downloading});
       },
       "A model is being installed. Cancel the install before removing it."},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Settings settings = settings_selecting_nothing_removable();
    // Settings are changed before the fixture is built, because the fixture writes them to disk
    // and to the app state. The state change comes after it, as it needs the runtime.
    c.settings(settings);
    RemovalFixture fixture(settings);
    c.state(fixture);
    // Files are placed even for ids that are not real models, so that a deletion would be noticed.
    // For "../../outside" the path leads out of the models folder, to "outside" in the data
    // folder.
    const fs::path folder = fixture.install(fixture.models / "optional" / c.id);

    auto removed = fixture.remove(c.id, c.confirmed);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message, c.expected);
    EXPECT_TRUE(fs::exists(folder / "model.bin"));
    EXPECT_TRUE(fs::exists(folder / "sub" / "tokens.txt"));
    auto entry = read_install_entry(c.id);
    // A refusal must not leave the row marked as being removed, or it would look busy from then
    // on. The download entry in the last case belongs to another id and does not count here.
    EXPECT_FALSE(entry.has_value() && entry->phase == InstallPhase::Removing);
  }
}

// Removal has to give up at once when the selection lock is taken. If it waited, the test would
// hang, because the lock is let go only after remove returns.
TEST(ModelRemoval, RefusedWhileAnInstallHoldsTheSelectionLock) {
  RemovalFixture fixture(settings_selecting_nothing_removable());
  const fs::path folder = fixture.install(fixture.models / "optional" / "whisper-small-metal");
  // The first promise says that the lock is held, the second that it may be released. Together
  // they fix the order of the two threads without sleeping.
  std::promise<void> taken;
  std::promise<void> release;
  std::thread installer([&] {
    // Held until the lambda ends, which is after the release signal.
    auto selection = lock_selection_state();
    taken.set_value();
    release.get_future().wait();
  });
  // Without this wait the removal could run before the installer has the lock, and would then
  // succeed.
  taken.get_future().wait();
  auto removed = fixture.remove("whisper-small-metal");
  release.set_value();
  // Joined before the first fatal assertion: leaving the test with a joinable thread would end the
  // whole process.
  installer.join();

  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message, "A model is being installed. Cancel the install before removing it.");
  EXPECT_TRUE(fs::exists(folder / "model.bin"));
  // Stricter than the table test above: the refused removal leaves no entry of any phase.
  EXPECT_FALSE(read_install_entry("whisper-small-metal").has_value());
}

TEST(ModelRemoval, PunctuationStaysWhileLoadedAndItsWorkerIsReleasedBeforeRemoval) {
  RemovalFixture fixture(settings_selecting_nothing_removable());
  // Punctuation packages have a folder of their own beside "optional", so this test covers the
  // other location as well.
  const fs::path package = fixture.install(fixture.models / "punctuation" / "murmlet-punct-v2");
  (*lock_resource_state())->loaded_text_model = "murmlet-punct-v2";
  // The loaded model alone is enough for a refusal; no release hook has been set up yet.
  auto refused = fixture.remove("murmlet-punct-v2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Punctuation may still be running. Wait for dictation or notes to finish, then try again.");
  EXPECT_TRUE(fs::exists(package / "model.bin"));

  (*lock_resource_state())->loaded_text_model.reset();
  int releases = 0;
  // Replaces the release hook with one that looks at the state in the middle of the removal. Its
  // captures are references to locals of this test, which are alive while remove runs.
  punctuation_release_slot().replace({.release_now =
                                          [&] {
                                            ++releases;
                                            // The worker goes before its files do, while the row shows busy.
                                            EXPECT_TRUE(fs::exists(package / "model.bin"));
                                            // The row is already busy when the hook runs, so the
                                            // removal marks it before it releases the worker.
                                            EXPECT_EQ(library_install_state("murmlet-punct-v2", true).state,
                                                      InstallState::Busy);
                                            // Reports that the worker is gone, which lets the
                                            // removal go on to the files.
                                            return true;
                                          },
                                      .release_idle = {}});
  auto removed = fixture.remove("murmlet-punct-v2");
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(fs::exists(package));
  // Only the package's own folder goes; its parent stays for other packages.
  EXPECT_TRUE(fs::exists(fixture.models / "punctuation"));
}

// Deleting has to unlink a symbolic link and not follow it, or files outside the models folder
// would be lost.
TEST(ModelRemoval, LinksInsideTheFolderAreRemovedWithoutTouchingTheirTargets) {
  RemovalFixture fixture(settings_selecting_nothing_removable());
  TempDir outside;
  write_file(outside / "keep.txt", "precious");
  write_file(outside / "tree" / "deep.txt", "also precious");
  const fs::path folder = fixture.install(fixture.models / "optional" / "whisper-small-metal");
  // Three kinds of link: to a file, to a folder, and one a level down, which is met only when the
  // removal descends into "sub".
  fs::create_symlink(outside / "keep.txt", folder / "file-link");
  fs::create_directory_symlink(outside / "tree", folder / "folder-link");
  fs::create_directory_symlink(outside.path(), folder / "sub" / "outside-link");
  // Shared runtimes beside the model stay.
  write_file(fixture.models / "optional" / "speech-vad" / "silero_vad.onnx", "vad");

  auto removed = fixture.remove("whisper-small-metal");
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  // symlink_status does not follow links, so a dangling link left in the folder's place would
  // still be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "precious");
  EXPECT_EQ(testing::read_file(outside / "tree" / "deep.txt"), "also precious");
  EXPECT_TRUE(fs::exists(fixture.models / "optional" / "speech-vad" / "silero_vad.onnx"));

  // The returned library is built after the deletion and already shows the model as not installed,
  // so a caller need not ask again.
  const CatalogModel* row = find_row(*removed, "whisper-small-metal");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->state, InstallState::NotInstalled);
  EXPECT_FALSE(read_install_entry("whisper-small-metal").has_value());
}

// Here the link is the model's folder or a parent of it, so the path looks right but its files lie
// elsewhere.
TEST(ModelRemoval, FolderOrParentLinkedOutOfTheModelsFolderIsRefused) {
  struct Case {
    const char* id;
    const char* linked;  // relative to the models folder, made a link to an outside folder
  };
  // The first case links the model's own folder, the other two a parent of it. Checking the last
  // part of the path alone would miss those two.
  const Case cases[] = {
      {"whisper-small-metal", "optional/whisper-small-metal"},
      {"murmlet-punct-v1", "punctuation"},
      {"moonshine-tiny-streaming", "optional"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    RemovalFixture fixture(settings_selecting_nothing_removable());
    TempDir outside;
    // A file waits at each place a followed link would lead to. With "punctuation" linked, for
    // instance, the package path ends at murmlet-punct-v1 in the outside folder; with the model
    // folder itself linked, it ends at the outside folder's root.
    write_file(outside / "murmlet-punct-v1" / "model.bin", "precious");
    write_file(outside / "moonshine-tiny-streaming" / "model.bin", "precious");
    write_file(outside / "model.bin", "precious");
    fs::path link = fixture.models / c.linked;
    // Needed for the first case, where "optional" does not exist yet. For the other two the parent
    // is the models folder itself.
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside.path(), link);

    auto removed = fixture.remove(c.id);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message, "Optional model files must stay inside the models folder.");
    EXPECT_TRUE(fs::exists(outside / "model.bin"));
    EXPECT_TRUE(fs::exists(outside / "murmlet-punct-v1" / "model.bin"));
    EXPECT_TRUE(fs::exists(outside / "moonshine-tiny-streaming" / "model.bin"));
    // The refusal leaves the link in place as well as its target.
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// A failed install can leave an entry without a folder. Unlike a running download, such an entry
// does not block the removal but is cleared by it.
TEST(ModelRemoval, MissingFolderCountsAsRemovedAndAFailedEntryIsCleared) {
  RemovalFixture fixture(settings_selecting_nothing_removable());
  (*lock_install_state())
      ->insert_or_assign("qwen3-asr-1.7b-q4-metal",
                         InstallEntry{"The download was refused.", std::make_shared<std::atomic<bool>>(false), 5, 100,
                                      InstallPhase::Failed});
  // No files were placed, so there is nothing to delete and the call still has to succeed.
  auto removed = fixture.remove("qwen3-asr-1.7b-q4-metal");
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_FALSE(read_install_entry("qwen3-asr-1.7b-q4-metal").has_value());
  const CatalogModel* row = find_row(*removed, "qwen3-asr-1.7b-q4-metal");
  ASSERT_NE(row, nullptr);
  // The row must no longer carry the old failure; which other state it shows is left open.
  EXPECT_NE(row->state, InstallState::Failed);
}

// A stand-in for the local text server serving `model_id`: `sleep 60`.
void put_text_server(std::string model_id) {
  // A real process is used so that a test can see by its pid whether it was stopped. Sixty seconds
  // is far longer than a test needs, so it does not end by itself in between.
  auto child = platform::spawn_child({.program = "sleep", .arguments = {"60"}});
  // A fatal assertion leaves only this helper, not the test that called it.
  ASSERT_TRUE(child.has_value());
  **lock_text_runtime() =
      TextRuntime{.model_path = "/models", .model_id = std::move(model_id), .process = std::move(*child)};
}

// Gives 0 both when the lock cannot be had and when no server is held, so 0 stands for no server.
pid_t text_server_pid() {
  auto slot = lock_text_runtime();
  return slot && **slot ? (***slot).process.pid : 0;
}

// The same process goes through both halves: it must survive the removal of lfm2.5-2.6b and end
// with the removal of lfm2.5-1.2b, the model it serves.
TEST(ModelRemoval, TextServerOfAnotherModelKeepsRunningAndThisModelsServerIsStopped) {
  RemovalFixture fixture(settings_selecting_nothing_removable());
  fixture.install(fixture.models / "optional" / "lfm2.5-2.6b");
  put_text_server("lfm2.5-1.2b");
  // Kept because the slot is emptied later, and the pid is then the one way left to ask about the
  // process.
  const pid_t other = text_server_pid();
  ASSERT_TRUE(fixture.remove("lfm2.5-2.6b").has_value());
  EXPECT_EQ(text_server_pid(), other);
  // The slot and the process are checked separately, since a slot that still holds the pid does
  // not prove that the process lives.
  EXPECT_FALSE(testing::process_gone(other));

  fixture.install(fixture.models / "optional" / "lfm2.5-1.2b");
  auto removed = fixture.remove("lfm2.5-1.2b");
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  // The slot is empty and the process has ended. Checking the slot alone would miss a server that
  // was forgotten but left running.
  EXPECT_EQ(text_server_pid(), 0);
  EXPECT_TRUE(testing::process_gone(other));
  EXPECT_FALSE(fs::exists(fixture.models / "optional" / "lfm2.5-1.2b"));
}

// Fields that name the removed model are cleared, those of another model stay, and the generation
// grows so that a change can be told from the earlier state.
TEST(ModelRemoval, TextModelServerIsForgottenAndTheGenerationAdvances) {
  RemovalFixture fixture(settings_selecting_nothing_removable());
  const fs::path folder = fixture.install(fixture.models / "optional" / "lfm2.5-2.6b");
  std::uint64_t generation = 0;
  {
    // The inner block gives the lock back before remove is called, which needs the resource state
    // itself.
    auto state = lock_resource_state();
    (*state)->loaded_text_model = "lfm2.5-2.6b";
    (*state)->text_idle_since = now(resource_clock());
    (*state)->pending_speech_load = "whisper-turbo-metal";  // another model's load stays
    (*state)->speech_reserved_ram = 123;
    // Read last, after the test's own changes, so the comparison at the end measures the removal
    // alone.
    generation = (*state)->generation;
  }
  auto removed = fixture.remove("lfm2.5-2.6b");
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_FALSE(fs::exists(folder));
  auto state = lock_resource_state();
  EXPECT_FALSE((*state)->loaded_text_model.has_value());
  EXPECT_FALSE((*state)->text_idle_since.has_value());
  EXPECT_EQ((*state)->pending_speech_load, "whisper-turbo-metal");
  // The 123 reserved bytes go with the pending whisper-turbo-metal load and not with the removed
  // text model, so they have to stay.
  EXPECT_EQ((*state)->speech_reserved_ram, 123U);
  EXPECT_GT((*state)->generation, generation);
}

// Calls the clean-up step directly, without files or a runtime, which is why the fresh resource
// state is enough here.
TEST(ModelRemoval, ForgettingAPendingLoadDropsItsReservation) {
  FreshResourceState fresh;
  {
    // The model is both pending and loaded, with a release requested, so one call has to clear all
    // of these. The lock ends with the block, before that call.
    auto state = lock_resource_state();
    (*state)->pending_speech_load = "whisper-small-metal";
    (*state)->speech_reserved_ram = 1000;
    (*state)->speech_reserved_vram = 10;
    (*state)->loaded_speech_model = "whisper-small-metal";
    (*state)->speech_release_requested = true;
  }
  forget_removed_model("whisper-small-metal");
  auto state = lock_resource_state();
  EXPECT_FALSE((*state)->pending_speech_load.has_value());
  // The pending load belongs to the removed model, so its 1000 and 10 reserved bytes return to 0.
  // Left in place, they would hold memory back for a load that will not come.
  EXPECT_EQ((*state)->speech_reserved_ram, 0U);
  EXPECT_EQ((*state)->speech_reserved_vram, 0U);
  EXPECT_FALSE((*state)->loaded_speech_model.has_value());
  // The request is dropped too, so that it cannot apply to the next speech model that is loaded.
  EXPECT_FALSE((*state)->speech_release_requested);
}

}  // namespace
}  // namespace murmlet
