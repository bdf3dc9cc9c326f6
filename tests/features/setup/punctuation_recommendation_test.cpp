/*
 * Checks when migrate_punctuation_recommendation queues murmlet-punct-v2 in setup-seen.json and
 * sets its acknowledgement in the settings, and when it must leave both alone. A table starts from
 * a state in which the migration applies and varies one condition per case. Two more tests cover
 * an unreadable setup record, which must be an error that leaves no lock held, and a save running
 * at the same time, where the migration has to wait for the settings locks so that neither change
 * is lost.
 */
#include "features/setup/punctuation_recommendation.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "features/settings/settings_command.h"
#include "install/model_library.h"
#include "models/punctuation_package.h"
#include "setup/setup_progress.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/running_shell.h"
#include "support/startup_runtime.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::finished_setup_settings;
using testing::kPublishedRevision;
using testing::PunctuationPins;
using testing::startup_runtime_in;
using testing::state_of;
using testing::stays_false;
using testing::TempDir;

TEST(PunctuationMigration, FollowsItsConditionsExactly) {
  struct Case {
    std::string name;
    // The defaults describe a state in which the migration applies, so each case names only what
    // it changes. A published revision has 40 characters: dropping the first one gives the
    // 39-digit case, which is refused.
    std::string revision = std::string(kPublishedRevision);
    // A function that does nothing, not an empty one, so the loop can call it without a check.
    std::function<void(Settings&)> change_settings = [](Settings&) {};
    std::optional<std::string> setup_seen;  // the file's bytes, none for no file
    bool v1_installed = false;
    bool v2_installed = false;
    bool applies = true;
    // The whole queue expected afterwards, not just the added id, so lost or repeated entries show
    // up.
    std::vector<std::string> downloads_after = {"murmlet-punct-v2"};
  };
  // The id is appended to the queue only if it is missing: ["a"] becomes ["a","murmlet-punct-v2"],
  // while a queue that already holds it stays at one entry. With "seen":false the migration stands
  // back, as the confirmation that ends setup queues the package itself. Names are compared
  // exactly, so "local-rules " with its trailing space does not count, and format cleanup
  // qualifies where the Original mode does not.
  const std::vector<Case> cases = {
      {.name = "fresh install without a setup record"},
      {.name = "setup record seen",
       .setup_seen = R"({"seen":true,"profile":"light","downloads":["a"]})",
       .downloads_after = {"a", "murmlet-punct-v2"}},
      {.name = "already queued", .setup_seen = R"({"seen":true,"profile":null,"downloads":["murmlet-punct-v2"]})"},
      {.name = "setup unfinished", .setup_seen = R"({"seen":false})", .applies = false},
      {.name = "package not published", .revision = "v2", .applies = false},
      {.name = "revision of 39 digits", .revision = std::string(kPublishedRevision.substr(1)), .applies = false},
      {.name = "no setup profile", .change_settings = [](Settings& s) { s.setup_profile.reset(); }, .applies = false},
      {.name = "cleanup model with a trailing space",
       .change_settings = [](Settings& s) { s.cleanup_model = "local-rules "; },
       .applies = false},
      {.name = "original cleanup",
       .change_settings = [](Settings& s) { s.cleanup_mode = CleanupMode::Original; },
       .applies = false},
      {.name = "format cleanup", .change_settings = [](Settings& s) { s.cleanup_mode = CleanupMode::Format; }},
      {.name = "first recommendation acknowledged",
       .change_settings = [](Settings& s) { s.punctuation_recommendation_acknowledged = true; },
       .applies = false},
      {.name = "second recommendation acknowledged",
       .change_settings = [](Settings& s) { s.punctuation_v2_recommendation_acknowledged = true; },
       .applies = false},
      {.name = "first package installed", .v1_installed = true, .applies = false},
      {.name = "second package installed", .v2_installed = true, .applies = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Named so that it lasts until the end of the case and covers the migration call below.
    PunctuationPins pins(c.revision);
    TempDir data;
    Settings settings = finished_setup_settings();
    c.change_settings(settings);
    auto runtime = startup_runtime_in(data, settings);
    if (c.setup_seen) testing::write_file(data / "setup-seen.json", *c.setup_seen);
    const fs::path models = models_folder(runtime->store);
    // An empty folder at the package's place is enough to count as installed; no model files are
    // needed.
    if (c.v1_installed) fs::create_directories(punctuation_model_dir(PunctuationModelId::V1, models));
    if (c.v2_installed) fs::create_directories(punctuation_model_dir(PunctuationModelId::V2, models));
    testing::RunningShell shell;

    auto outcome = migrate_punctuation_recommendation(shell.app(), *runtime);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, c.applies ? MigrationOutcome::Applied : MigrationOutcome::NotApplicable);
    auto progress = read_setup_progress(data.path()).value();
    if (c.applies) {
      // Fatal, because the lines below dereference the record. It must exist even in the case that
      // started without a file.
      ASSERT_TRUE(progress.has_value());
      EXPECT_TRUE(progress->seen);
      EXPECT_EQ(progress->downloads, c.downloads_after);
      // The acknowledgement has to reach both the running state and the file; in only one of them,
      // the other would still call for the migration.
      EXPECT_TRUE(state_of(*runtime).settings.punctuation_v2_recommendation_acknowledged);
      EXPECT_TRUE(load_settings(runtime->store).value().punctuation_v2_recommendation_acknowledged);
    } else {
      // A migration that does not apply may not create the record either, and an existing one
      // keeps its exact bytes.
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
  // The JSON is well formed, but "fast" is not a profile the reader accepts. This must come back
  // as an error and not as NotApplicable.
  testing::write_file(data / "setup-seen.json", R"({"seen":true,"profile":"fast"})");
  testing::RunningShell shell;
  auto outcome = migrate_punctuation_recommendation(shell.app(), *runtime);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().message.empty());
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  // Every lock was let go.
  EXPECT_TRUE(try_lock(runtime->settings_locks.command).has_value());
  // try_lock makes a lock that was left held fail the test here instead of blocking it. Each guard
  // is a temporary and is released at the end of its own line.
  EXPECT_TRUE(try_lock(runtime->settings_locks.change).has_value());
  EXPECT_TRUE(lock_setup_state().has_value());
}

// The migration is a settings writer like a save: one that ran inside a save's read-modify-write
// would have its acknowledgement overwritten by the save's older record.
TEST(PunctuationMigration, WaitsForASaveInProgressAndKeepsBothChanges) {
  PunctuationPins pins{std::string(kPublishedRevision)};
  TempDir data;
  auto runtime = startup_runtime_in(data);
  testing::RunningShell shell;
  Settings edited = finished_setup_settings();
  // A field the migration does not touch, so both writers' changes can be told apart in the final
  // record.
  edited.start_tab_hidden = !edited.start_tab_hidden;

  // The save is held with both settings locks taken, at the dictation slot it checks the
  // running work under.
  std::optional<LockGuard<DictationSlot>> slot(lock(runtime->dictation.slot).value());
  // The async policy is needed: a deferred call would not run until get(), and the save would
  // never take the locks the test waits for.
  auto save =
      std::async(std::launch::async, [&] { return save_settings(runtime, shell.app(), clone_settings(edited)); });
  // A try that succeeds gives the lock straight back, so polling does not keep the save out. The
  // migration may start only after this point, or it could get in before the save.
  ASSERT_TRUE(eventually([&] { return !try_lock(runtime->settings_locks.command).has_value(); }))
      << "the save never took the settings command lock";
  auto migration =
      std::async(std::launch::async, [&] { return migrate_punctuation_recommendation(shell.app(), *runtime); });
  // wait_for(0s) only asks whether the future is ready, so the migration is watched for half a
  // second without blocking on it.
  EXPECT_TRUE(stays_false([&] { return migration.wait_for(0s) == std::future_status::ready; }, 500ms))
      << "the migration ran while a save held the settings";
  // Has to come before the get() calls: the save waits for this slot and the migration waits for
  // the save, so neither would finish.
  slot.reset();

  Result<AppState> saved = save.get();
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  Result<MigrationOutcome> outcome = migration.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, MigrationOutcome::Applied);
  // Checks the file and the running state alike, since a lost update could show in just one of
  // them.
  for (const Settings& settings : {load_settings(runtime->store).value(), state_of(*runtime).settings}) {
    EXPECT_TRUE(settings.punctuation_v2_recommendation_acknowledged);
    EXPECT_EQ(settings.start_tab_hidden, edited.start_tab_hidden);
  }
  // With no record before, the migration writes one that counts setup as seen and leaves the
  // profile null.
  EXPECT_EQ(testing::read_file(data / "setup-seen.json"),
            R"({"seen":true,"profile":null,"downloads":["murmlet-punct-v2"]})");
}

}  // namespace
}  // namespace murmlet
