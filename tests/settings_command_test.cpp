/*
 * Runs the command that saves settings against a started runtime whose data lives in a temporary
 * directory. Requests enter either through the page's command dispatch or through the control
 * socket's. The tests compare the answer with the settings file on disk, and in one case with the
 * settings in memory. Refused input must leave no settings file behind.
 */
#include "settings_command.h"

#include <gtest/gtest.h>

#include <future>

#include "cli_dispatch.h"
#include "commands.h"
#include "runtime.h"
#include "settings.h"
#include "support/running_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

struct SaveSettings : ::testing::Test {
  // The order of these members matters: both variables take their paths from `temp` and are set
  // before SetUp starts the runtime, and the directory is the last to go.
  TempDir temp;
  testing::ScopedEnv data_dir{"MURMLET_DATA_DIR", (temp / "data").c_str()};
  testing::ScopedEnv home{"HOME", temp.path().c_str()};
  testing::RunningShell shell;
  std::shared_ptr<Runtime> runtime;

  void SetUp() override {
    auto started = start_runtime();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    runtime = *started;
    ASSERT_TRUE(shell::manage(shell.app(), runtime));
  }

  // The page's answer: the JSON text, or "error: " and the text.
  std::string call(json::Value args) {
    // Shared, because the reply may still be held elsewhere when the wait below gives up after
    // five seconds and this function returns.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", "save_settings", std::move(args)};
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    if (answer.wait_for(5s) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }

  fs::path settings_file() const { return temp / "data" / "settings.json"; }
  // Returns the inner "settings" object and reads the file anew on each call.
  json::Value stored() const {
    return json::parse_document(testing::read_file(settings_file()), json::DuplicateKeys::Refuse).value()["settings"];
  }
};

TEST_F(SaveSettings, AnEmptyObjectStoresTheDefaultsAndAnswersTheSnapshot) {
  std::string answer = call({{"settings", json::Value::object()}});
  auto snapshot = json::parse_document(answer, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(snapshot.has_value()) << answer;
  EXPECT_EQ((*snapshot)["settings"]["hotkey"], "Ctrl+Space");
  EXPECT_EQ((*snapshot)["settings"]["meetingSourceMigrated"], true);
  json::Value file = stored();
  EXPECT_EQ(file["meetingSourceMigrated"], true);
  EXPECT_EQ(file["systemAudioDefaultApplied"], false);
  EXPECT_TRUE(file["setupProfile"].is_null());
}

TEST_F(SaveSettings, StoresAChangeWithoutKeysItDoesNotKnow) {
  std::string answer = call({{"settings", {{"autoStopSeconds", 30}, {"somethingElse", 1}}}});
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  json::Value file = stored();
  EXPECT_EQ(file["autoStopSeconds"], 30);
  EXPECT_FALSE(file.contains("somethingElse"));
  EXPECT_EQ((*lock(runtime->app_state).value()).settings.auto_stop_seconds, 30u);
}

TEST_F(SaveSettings, RefusesBeforeStoringAnything) {
  // Planted to show at the end that a refused save leaves this file in place too.
  testing::write_file(temp / "data" / "last-published.json", "{}");
  struct Case {
    json::Value args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::Value::object(), "error: invalid args `settings` for command `save_settings`: command save_settings "
                              "missing required key settings"},
      {{{"settings", {{"autoStopSeconds", 301}}}}, "error: Auto-stop must be between 0 and 300 seconds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(call(c.args), c.error);
  }
  // Only the prefix is compared, leaving the wording of the parse error open.
  std::string mode = call({{"settings", {{"hotkeyMode", "press"}}}});
  EXPECT_EQ(mode.rfind("error: invalid args `settings` for command `save_settings`: ", 0), 0u) << mode;
  // Also shows that starting the runtime does not write the file by itself.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(fs::exists(temp / "data" / "last-published.json"));
}

TEST_F(SaveSettings, TheControlSocketReachesTheSameCommand) {
  CliApp app{.managed_runtime = [this] { return runtime; }, .events = {}, .start_quit_task = {}};
  auto saved = dispatch_cli_request(app, "save_settings", {{"settings", {{"hotkey", "Alt+F5"}}}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ((*saved)["settings"]["hotkey"], "Alt+F5");
  EXPECT_EQ(stored()["hotkey"], "Alt+F5");
  // A value of the wrong type is refused here as well, but with the socket's own prefix instead of
  // the page's.
  auto refused = dispatch_cli_request(app, "save_settings", {{"settings", {{"hotkeyMode", 3}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("Argument `settings`: ", 0), 0u) << refused.error().message;
}

}  // namespace
}  // namespace murmlet
