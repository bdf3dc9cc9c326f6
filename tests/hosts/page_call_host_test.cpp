// The page-call host, driven as the browser tests drive it: calls from the main window reach the
// real command layer through the bridge, the events its page listens to come back before the
// answer of the call that caused them, and the host ends with its client.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/eventually.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test's end of the host's socket: JSON lines out, JSON lines in.
class HostClient {
 public:
  explicit HostClient(const fs::path& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;
  ~HostClient() { close(); }

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(const json::Value& request) {
    const std::string line = request.dump() + "\n";
    ASSERT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }

  // The next line, or none once the host has not written one within the bound for a child process.
  std::optional<json::Value> next() {
    const auto give_up = std::chrono::steady_clock::now() + testing::kProcessWaitBound;
    for (;;) {
      if (std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return json::Value::parse(line);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The lines up to and including the answer with this id.
  std::vector<json::Value> until_answer(int id) {
    std::vector<json::Value> lines;
    while (auto line = next()) {
      lines.push_back(*line);
      if (line->contains("id") && (*line)["id"] == id) break;
    }
    return lines;
  }

  // Sends a page call of the main window and gives its answer line.
  json::Value call(int id, std::string_view name, json::Value args = json::Value::object(),
                   std::string_view window = "main") {
    send({{"id", id}, {"window", window}, {"call", name}, {"args", std::move(args)}});
    std::vector<json::Value> lines = until_answer(id);
    return lines.empty() ? json::Value() : lines.back();
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

struct PageCallHost : ::testing::Test {
  testing::TempDir home;
  fs::path socket_path = home / "host.sock";
  std::optional<testing::RunningProgram> host;

  void SetUp() override {
    host.emplace(testing::start_program(PAGE_CALL_HOST_BINARY, {"page_call_host", socket_path.string()},
                                        {{"HOME", home.path().string()},
                                         {"MURMLET_DATA_DIR", (home / "data").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"DISPLAY", ""},
                                         {"WAYLAND_DISPLAY", ""}}));
    testing::eventually([&] { return host->standard_output_so_far().find("ready\n") != std::string::npos; },
                        testing::kProcessWaitBound, 25ms);
    ASSERT_NE(host->standard_output_so_far().find("ready\n"), std::string::npos) << host->standard_error_so_far();
  }
};

TEST_F(PageCallHost, AnswersAsTheBridgeAndRelaysTheEventsOfTheCall) {
  HostClient client(socket_path);
  ASSERT_TRUE(client.connected());

  client.send({{"id", 1}, {"open", "setup"}});
  EXPECT_EQ(client.until_answer(1).back(), (json::Value{{"id", 1}, {"ok", nullptr}}));
  EXPECT_TRUE(client.call(2, "event|listen", {{"event", "navigate-page"}})["ok"].is_number_unsigned());

  json::Value snapshot = client.call(3, "get_snapshot");
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
  EXPECT_EQ(snapshot["ok"]["settings"]["hotkey"], "Ctrl+Space");
  EXPECT_TRUE(snapshot["ok"]["devices"].is_array());

  EXPECT_EQ(client.call(4, "begin_onboarding"), (json::Value{{"id", 4}, {"ok", true}}));
  EXPECT_TRUE(fs::is_regular_file(home / "data" / "setup-seen.json"));

  client.send({{"id", 5}, {"call", "show_page"}, {"args", {{"page", "meetings"}}}});
  const std::vector<json::Value> lines = client.until_answer(5);
  const std::vector<json::Value> expected = {
      {{"window", "main"}, {"event", "navigate-page"}, {"payload", "meetings"}},
      {{"id", 5}, {"ok", nullptr}},
  };
  EXPECT_EQ(lines, expected);

  // The bridge's own refusals come back as its texts.
  EXPECT_EQ(client.call(6, "show_page", {{"page", "report"}}),
            (json::Value{{"id", 6}, {"error", "Choose a settings page."}}));
  EXPECT_EQ(client.call(7, "get_snapshot", json::Value::object(), "overlay"),
            (json::Value{{"id", 7}, {"error", "The window overlay is not open."}}));
  EXPECT_EQ(client.call(8, "no_such_command"),
            (json::Value{{"id", 8}, {"error", "Command no_such_command not found"}}));

  client.close();
  auto ended = host->wait_for_exit(testing::kProcessWaitBound);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
}

// The host's cloud side is its own: an in-memory keychain and the fake OpenRouter, so the AI
// settings answer as on a machine that was never connected.
TEST_F(PageCallHost, AnswersTheAiSettingsCommandsWithItsOwnKeychain) {
  HostClient client(socket_path);
  ASSERT_TRUE(client.connected());
  client.send({{"id", 0}, {"open", "setup"}});
  ASSERT_EQ(client.until_answer(0).back(), (json::Value{{"id", 0}, {"ok", nullptr}}));
  const json::Value view = client.call(1, "get_ai_settings");
  ASSERT_TRUE(view.contains("ok")) << view.dump();
  EXPECT_EQ(view["ok"]["backend"], "local");
  EXPECT_EQ(view["ok"]["quickModels"], json::Value::array());
  EXPECT_EQ(view["ok"]["connected"], false);
  EXPECT_EQ(view["ok"]["supported"], true);

  const json::Value cloud = {{"settings", {{"backend", "openrouter"}, {"model", "openai/gpt-6-luna"}}}};
  EXPECT_EQ(client.call(2, "save_ai_settings", cloud),
            (json::Value{{"id", 2}, {"error", "Connect to OpenRouter before using a cloud model."}}));
  const json::Value local = {{"settings", {{"backend", "local"}, {"model", ""}, {"speechModel", "google/ear-2"}}}};
  const json::Value saved = client.call(3, "save_ai_settings", local);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["speechModel"], "google/ear-2");
  EXPECT_TRUE(fs::is_regular_file(home / "data" / "ai-settings.json"));
  const json::Value disconnected = client.call(4, "disconnect_openrouter");
  ASSERT_TRUE(disconnected.contains("ok")) << disconnected.dump();
  EXPECT_EQ(disconnected["ok"]["connected"], false);
}

}  // namespace
}  // namespace murmlet
