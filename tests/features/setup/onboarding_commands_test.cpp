/*
 * Drives the onboarding commands through the same IPC dispatch the page uses and checks their
 * answers against the progress file, the settings store and the in-memory app state. The usual
 * path is begin, confirm, finish: begin leaves an empty progress record, confirm writes the
 * profile and download queue into it, and finish copies the profile into the settings and marks
 * the record seen. The fixture turns each asynchronous reply into a string, so tests can compare
 * whole answers. Further tests start from hand-written state, or hold one lock to fix the order of
 * two concurrent operations.
 */
#include "features/setup/onboarding_commands.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "commands/commands.h"
#include "features/settings/settings_command.h"
#include "features/setup/setup_queue.h"
#include "install/install_state.h"
#include "json/json.h"
#include "setup/setup_progress.h"
#include "shell/events.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using testing::write_file;

// The whole string as `call` returns it: `call` puts "error: " in front, and the rest is the
// command's own message.
const std::string kConfirmFirst = "error: Confirm a model profile before finishing setup.";
// Everything the light profile would download: the queue stays empty, so nothing is fetched.
const json::Value kSkipEverything =
    json::Value::array({"whisper-small-metal", "murmlet-punct-v2", "qwen3-4b-instruct-2507"});

// What identifies one version of a file on disk.
struct DiskVersion {
  // Both fields are compared because a rewrite can show in either: replacing the file by a rename
  // brings in another inode, while writing in place keeps the inode and moves the modification
  // time.
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const DiskVersion&) const = default;
};
// A failed stat is recorded as a test failure and yields zeros, so two missing files cannot pass
// as an unchanged one.
DiskVersion disk_version(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // Seconds are scaled to nanoseconds before adding the remainder: 2 s and 5 ns become
  // 2,000,000,005.
  return {status.st_ino, status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec};
}

// A started application whose Terms of Use are accepted, counting the app-state events it sends.
struct Onboarding : testing::RuntimeFixture {
  testing::FreshResourceState resources;
  // Shared with the listener, which keeps its own reference to the counter, and atomic so that an
  // event sent from another thread is counted correctly.
  std::shared_ptr<std::atomic<int>> published = std::make_shared<std::atomic<int>>(0);
  fs::path data = temp / "data";

  void SetUp() override {
    RuntimeFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would use a runtime that may not exist.
    if (HasFatalFailure()) return;
    shell::listen_event(shell::event_sink(shell.app()), "app-state",
                        [published = published](std::string_view) { ++*published; });
    // The guard lives to the end of SetUp, so both terms fields change under one lock.
    auto state = lock_app_state(runtime->app_state).value();
    state->settings.terms_accepted_version = 1;
    state->settings.terms_accepted_at = "2026-12-19T09:00:00Z";
  }

  // The page's answer: the JSON text, or "error: " and the text.
  std::string call(std::string command, json::Value args = json::Value::object()) {
    // Held by shared pointer because a promise cannot be copied, and because a reply arriving
    // after the timeout below must still find it alive.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", std::move(command), std::move(args)};
    // "unhandled" and "no answer" begin with neither "{" nor "error: ", so they cannot be mistaken
    // for a real result.
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    // The wait is bounded so that a command stuck on a lock becomes a failed expectation.
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }
  // An empty optional leaves the `skip` key out altogether, which is a different request from
  // sending JSON null.
  std::string confirm(json::Value profile, std::optional<json::Value> skip = kSkipEverything) {
    json::Value args = {{"profile", std::move(profile)}};
    if (skip) args["skip"] = *skip;
    return call("confirm_onboarding_profile", std::move(args));
  }
  json::Value settings_in(const std::string& answer) { return json::Value::parse(answer)["settings"]; }

  fs::path progress_file() const { return data / "setup-seen.json"; }
  fs::path settings_file() const { return data / "settings.json"; }
  // The copy is made before the temporary guard is released, so callers can read and edit it
  // without the lock.
  Settings state_settings() { return clone_settings(lock_app_state(runtime->app_state).value()->settings); }
};

TEST_F(Onboarding, RunsFromAFreshFolderToAFinishedSetupAndFinishesOnlyOnce) {
  ASSERT_EQ(call("begin_onboarding"), "true");
  // Finishing before a confirmation changes nothing.
  EXPECT_EQ(call("finish_onboarding"), kConfirmFirst);
  // The text is compared exactly, so key order and spacing count as well as the values.
  EXPECT_EQ(read_file(progress_file()), R"({"seen":false,"profile":null,"downloads":[]})");

  const std::string confirmed = confirm("light");
  ASSERT_TRUE(confirmed.starts_with("{")) << confirmed;
  // Confirming records the profile in the progress file only; the settings keep a null profile
  // until the finish.
  EXPECT_TRUE(settings_in(confirmed)["setupProfile"].is_null());
  EXPECT_EQ(settings_in(confirmed)["asrModel"], "whisper-small-metal");
  EXPECT_EQ(read_file(progress_file()), R"({"seen":false,"profile":"light","downloads":[]})");

  // Read right before the finish, so events from begin and confirm are left out and exactly one
  // more is expected.
  const int before_finish = published->load();
  const std::string finished = call("finish_onboarding");
  ASSERT_TRUE(finished.starts_with("{")) << finished;
  EXPECT_EQ(published->load(), before_finish + 1);
  EXPECT_EQ(settings_in(finished)["setupProfile"], "light");
  EXPECT_EQ(read_file(progress_file()), R"({"seen":true,"profile":"light","downloads":[]})");
  // Reads the store itself, since the answer alone would not prove that the profile reached the
  // disk.
  EXPECT_EQ(load_settings(runtime->store).value().setup_profile, SetupProfile::Light);

  // Already finished: the snapshot, and neither file is written again.
  const DiskVersion settings_version = disk_version(settings_file());
  const DiskVersion progress_version = disk_version(progress_file());
  const int before_again = published->load();
  const std::string again = call("finish_onboarding");
  ASSERT_TRUE(again.starts_with("{")) << again;
  EXPECT_EQ(settings_in(again)["setupProfile"], "light");
  EXPECT_EQ(disk_version(settings_file()), settings_version);
  EXPECT_EQ(disk_version(progress_file()), progress_version);
  EXPECT_EQ(published->load(), before_again);
}

TEST_F(Onboarding, FinishRefusesWithoutAConfirmedProfileInTheProgressFile) {
  // A profile in the settings but no progress file: setup was never confirmed here.
  lock_app_state(runtime->app_state).value()->settings.setup_profile = SetupProfile::Balanced;
  EXPECT_EQ(call("finish_onboarding"), kConfirmFirst);
  EXPECT_FALSE(fs::exists(progress_file()));
  EXPECT_FALSE(fs::exists(settings_file()));

  // The progress file now names a profile, so the missing confirmation no longer explains a
  // refusal and the terms check is what answers.
  lock_app_state(runtime->app_state).value()->settings.terms_accepted_version = 0;
  write_file(progress_file(), R"({"seen":false,"profile":"light","downloads":[]})");
  EXPECT_EQ(call("finish_onboarding"), "error: TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  EXPECT_EQ(read_file(progress_file()), R"({"seen":false,"profile":"light","downloads":[]})");
}

// A finish whose progress write failed has stored the settings with the profile and left the
// progress unseen; the next finish completes it.
TEST_F(Onboarding, FinishCompletesWhatAFailedProgressWriteLeft) {
  // The store and the memory both get the light profile, as they would after a finish that got
  // past its settings write.
  Settings stored = state_settings();
  stored.setup_profile = SetupProfile::Light;
  ASSERT_TRUE(store_settings(runtime->store, stored).has_value());
  lock_app_state(runtime->app_state).value()->settings = clone_settings(stored);
  // A download is left in the queue to show that finishing changes only `seen` and keeps the
  // pending entries.
  write_file(progress_file(), R"({"seen":false,"profile":"light","downloads":["murmlet-punct-v2"]})");

  const std::string finished = call("finish_onboarding");
  ASSERT_TRUE(finished.starts_with("{")) << finished;
  EXPECT_EQ(read_file(progress_file()), R"({"seen":true,"profile":"light","downloads":["murmlet-punct-v2"]})");
  EXPECT_EQ(load_settings(runtime->store).value().setup_profile, SetupProfile::Light);
}

TEST_F(Onboarding, ASettingsSaveSentDuringTheFinishRunsAfterIt) {
  write_file(progress_file(), R"({"seen":false,"profile":"light","downloads":[]})");
  Settings edited = state_settings();
  edited.setup_profile = SetupProfile::Light;
  // Flipped so that the last check on this flag can pass only if the save was stored; the profile
  // is Light from either writer.
  edited.start_tab_hidden = !edited.start_tab_hidden;

  // The finish is held at the progress file with the settings command lock taken.
  std::optional<Result<SetupStateGuard>> setup_state(lock_setup_state());
  ASSERT_TRUE(setup_state->has_value());
  auto finish =
      std::async(std::launch::async, [&] { return finish_onboarding(*runtime, shell::event_sink(shell.app())); });
  // A successful try_lock gives its guard up at the end of the expression, so polling does not
  // keep the finish out. The save must not start before this, or it could take the command lock
  // first.
  ASSERT_TRUE(eventually([&] { return !try_lock(runtime->settings_locks.command).has_value(); }))
      << "the finish never took the settings command lock";
  auto save =
      std::async(std::launch::async, [&] { return save_settings(runtime, shell.app(), clone_settings(edited)); });
  // Lets the finish go on. The save need not have reached the command lock yet: the finish already
  // holds it, so the order is the same either way.
  setup_state.reset();

  Result<AppState> finished = finish.get();
  Result<AppState> saved = save.get();
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // The save read the settings only after the finish had answered.
  EXPECT_GT(saved->revision, finished->revision);
  Settings stored = load_settings(runtime->store).value();
  EXPECT_EQ(stored.setup_profile, SetupProfile::Light);
  EXPECT_EQ(stored.start_tab_hidden, edited.start_tab_hidden);
  EXPECT_EQ(read_file(progress_file()), R"({"seen":true,"profile":"light","downloads":[]})");
}

TEST_F(Onboarding, ConfirmReadsItsArgumentsBeforeTakingAnyLock) {
  ASSERT_EQ(call("begin_onboarding"), "true");
  {
    // Held throughout: a call that waited for it would never answer.
    auto held = lock(runtime->settings_locks.command);
    ASSERT_TRUE(held.has_value());
    // `key` is the argument the refusal must name; an empty `skip` leaves that argument out of the
    // call.
    struct Case {
      json::Value profile;
      std::optional<json::Value> skip;
      std::string key;
    };
    // The `skip` cases are a bare string, an object and a list holding a number; the `profile`
    // cases are an object with two keys, a number and an unknown name.
    const Case refused[] = {
        {"light", json::Value("whisper-small-metal"), "skip"},
        {"light", json::Value({{"id", "x"}}), "skip"},
        {"light", json::Value::array({1}), "skip"},
        {json::Value{{"light", nullptr}, {"custom", nullptr}}, std::nullopt, "profile"},
        {3, std::nullopt, "profile"},
        {"fast", std::nullopt, "profile"},
    };
    for (const Case& c : refused) {
      const std::string answer = confirm(c.profile, c.skip);
      // Only the start is compared, so the explanation after the colon may vary. The first case
      // must begin "error: invalid args `skip` for command `confirm_onboarding_profile`: ".
      EXPECT_TRUE(answer.starts_with("error: invalid args `" + c.key + "` for command `confirm_onboarding_profile`: "))
          << c.profile.dump() << " → " << answer;
    }
  }
  // The refused calls left the record as begin wrote it.
  EXPECT_EQ(read_file(progress_file()), R"({"seen":false,"profile":null,"downloads":[]})");

  // Absent, null and an empty list skip nothing; the one-key object is the profile's name. An
  // install that seems to run keeps the woken queue worker waiting, so the queue stays as the
  // confirmation wrote it and nothing is fetched.
  (*lock_install_state())
      ->insert_or_assign("lfm2.5-2.6b", InstallEntry{std::nullopt, std::make_shared<std::atomic<bool>>(false), 1, 100,
                                                     InstallPhase::Downloading});
  const std::string full_queue =
      R"({"seen":false,"profile":"light","downloads":["whisper-small-metal","murmlet-punct-v2","qwen3-4b-instruct-2507"]})";
  for (const json::Value& profile : {json::Value("light"), json::Value{{"light", nullptr}}}) {
    // The second value is an optional that holds JSON null, so `confirm` sends `skip` as null. Two
    // profile forms by three skip forms make six rounds.
    for (const std::optional<json::Value>& skip :
         {std::optional<json::Value>(), std::optional<json::Value>(nullptr), std::optional(json::Value::array())}) {
      SCOPED_TRACE(profile.dump() + " " + (skip ? skip->dump() : "absent"));
      // Reset each round, or the queue written by the round before would satisfy the check.
      write_file(progress_file(), R"({"seen":false,"profile":null,"downloads":[]})");
      const std::string answer = confirm(profile, skip);
      ASSERT_TRUE(answer.starts_with("{")) << answer;
      EXPECT_EQ(read_file(progress_file()), full_queue);
    }
  }
  EXPECT_TRUE(is_setup_queue_worker_running());
  // Withdrawn terms end the worker at its next look, before the stand-in install goes.
  lock_app_state(runtime->app_state).value()->settings.terms_accepted_version = 0;
  // Waiting here matters: the install entry is what keeps the worker from fetching, so it may be
  // cleared only once the worker has ended.
  EXPECT_TRUE(eventually([] { return !is_setup_queue_worker_running(); })) << "the queue worker never ended";
  (*lock_install_state())->clear();
}

}  // namespace
}  // namespace murmlet
