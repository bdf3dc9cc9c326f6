// The real programs over the control socket: Murmlet running headless, murmlet-cli driving it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "json/json.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

struct RunningApplication : ::testing::Test {
  TempDir home;
  TempDir data;
  std::map<std::string, std::string> environment = {
      {"HOME", home.path().string()},
      {"MURMLET_DATA_DIR", data.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  };

  ProgramRun cli(std::vector<std::string> args) {
    args.insert(args.begin(), "murmlet-cli");
    return testing::run_program(MURMLET_CLI_BINARY, args, environment);
  }

  // Waits until the application answers ping without being started by the tool.
  bool wait_until_serving() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (cli({"--no-launch", "ping"}).exit_status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(RunningApplication, AnswersTheToolAndQuitsCleanly) {
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  ASSERT_TRUE(wait_until_serving());

  ProgramRun ping = cli({"ping"});
  ASSERT_EQ(ping.exit_status, 0) << ping.standard_error;
  auto pong = json::parse_document(ping.standard_output, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(pong.has_value()) << ping.standard_output;
  EXPECT_EQ((*pong)["pid"], application.pid());
  EXPECT_EQ((*pong)["protocol"], 1);
  EXPECT_EQ((*pong)["version"], MURMLET_VERSION);

  ProgramRun status = cli({"status"});
  EXPECT_EQ(status.exit_status, 0) << status.standard_error;
  ProgramRun settings = cli({"settings", "get"});
  ASSERT_EQ(settings.exit_status, 0) << settings.standard_error;
  auto values = json::parse_document(settings.standard_output, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ((*values)["hotkey"], "Ctrl+Space");

  ProgramRun quit = cli({"quit"});
  EXPECT_EQ(quit.exit_status, 0) << quit.standard_error;
  // The answer comes first; the quit sequence then runs to its exit.
  EXPECT_NE(quit.standard_output.find("quitting"), std::string::npos) << quit.standard_output;
  auto ended = application.wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  std::string log = testing::read_file(data / "diagnostics" / "recognition.jsonl");
  EXPECT_NE(log.find("\"event\":\"desktop-start\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"event\":\"cli-quit-requested\""), std::string::npos) << log;
  EXPECT_LT(log.find("\"event\":\"cli-quit-requested\""), log.find("\"event\":\"shutdown-complete\"")) << log;
  EXPECT_TRUE(fs::exists(data / "crash")) << "the crash monitor prepared its folder";
  EXPECT_FALSE(fs::exists(data / "crash" / "session.json")) << "a quit is a clean exit";
}

TEST_F(RunningApplication, CopiesThroughTheSocketAndSaysWhyWithoutAClipboard) {
  fs::create_directories(data / "dictations");
  testing::write_file(data / "dictations" / "saved.json",
                      R"({"id": "saved", "createdAt": "2026-01-05T09:03:07Z", "raw": "raw words", "published": "Words."})");
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  ASSERT_TRUE(wait_until_serving());
  const fs::path socket = home / "Library" / "Application Support" / "Murmlet" / "cli.sock";
  auto ask = [&](std::string_view request) { return testing::exchange_raw(socket, request).reply; };

  // No display here: the copy reaches the clipboard and is told there is none.
  std::string copied = ask(R"({"version":1,"command":"copy_history","args":{"id":"saved","original":true}})"
                           "\n");
  EXPECT_NE(copied.find("Could not copy text to the clipboard: The macOS pasteboard is unavailable."), std::string::npos)
      << copied;
  std::string last = ask(R"({"version":1,"command":"copy_last_dictation"})"
                         "\n");
  EXPECT_NE(last.find("Finish a dictation before copying its text."), std::string::npos) << last;

  EXPECT_EQ(cli({"quit"}).exit_status, 0);
  auto ended = application.wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
}

TEST_F(RunningApplication, PrintsTheSnapshotAndOpensASettingsPage) {
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  ASSERT_TRUE(wait_until_serving());

  ProgramRun snapshot = cli({"snapshot"});
  ASSERT_EQ(snapshot.exit_status, 0) << snapshot.standard_error;
  auto state = json::parse_document(snapshot.standard_output, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(state.has_value()) << snapshot.standard_output;
  EXPECT_EQ((*state)["settings"]["hotkey"], "Ctrl+Space");
  EXPECT_TRUE((*state)["devices"].is_array()) << snapshot.standard_output;

  ProgramRun opened = cli({"open", "meetings"});
  EXPECT_EQ(opened.exit_status, 0) << opened.standard_error << opened.standard_output;
  ProgramRun refused = cli({"open", "report"});
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_NE((refused.standard_error + refused.standard_output).find("Choose a settings page."), std::string::npos)
      << refused.standard_error << refused.standard_output;

  EXPECT_EQ(cli({"quit"}).exit_status, 0);
  auto ended = application.wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
}

// A home folder so deep that the control socket's path does not fit a socket address, with the
// data folder in its default place below it: the application starts and runs on without the
// control socket, and the tool says it is not running.
TEST(LongHomeFolder, ApplicationRunsOnWithoutItsControlSocket) {
  TempDir base;
  const fs::path home = base / std::string(80, 'h');
  const fs::path data = home / "Library" / "Application Support" / "Murmlet";
  fs::create_directories(home);
  ASSERT_GT((data / "cli.sock").native().size(), 103u);
  const std::map<std::string, std::string> environment = {
      {"HOME", home.string()},
      {"MURMLET_DATA_DIR", data.string()},
      {"XDG_CONFIG_HOME", (base / "config").string()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  };
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  const fs::path log_path = data / "diagnostics" / "recognition.jsonl";
  auto log_has = [&](std::string_view event) {
    return fs::exists(log_path) &&
           testing::read_file(log_path).find("\"event\":\"" + std::string(event) + "\"") != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually([&] { return log_has("cli-server-stopped"); }, std::chrono::seconds(30)))
      << application.standard_error_so_far();

  // Still running, and still the one instance of its data folder: a second launch hands over.
  ASSERT_TRUE(application.wait_until_catching(SIGTERM, std::chrono::seconds(10))) << application.standard_error_so_far();
  auto second = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment);
  auto handed_over = second.wait_for_exit(std::chrono::seconds(15));
  ASSERT_TRUE(handed_over.has_value()) << "the second launch ran as an instance of its own";
  EXPECT_EQ(handed_over->exit_status, 0) << handed_over->standard_error;

  ProgramRun ping = testing::run_program(MURMLET_CLI_BINARY, {"murmlet-cli", "--no-launch", "ping"}, environment);
  EXPECT_EQ(ping.exit_status, 3) << ping.standard_error;
  EXPECT_NE(ping.standard_error.find("Murmlet is not running ("), std::string::npos) << ping.standard_error;

  application.send(SIGTERM);
  auto ended = application.wait_for_exit(std::chrono::seconds(15));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
}

TEST_F(RunningApplication, ToolReportsNotRunningWithoutLaunching) {
  ProgramRun ping = cli({"--no-launch", "ping"});
  EXPECT_EQ(ping.exit_status, 3) << ping.standard_error;
}

}  // namespace
}  // namespace murmlet
