// A dictation's text delivered into a real GTK window on a private Xvfb: the test plays the
// window manager, the window's entry writes what it receives to a file.

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/runtime.h"
#include "features/dictation/paste_delivery.h"
#include "platform/clipboard.h"
#include "shell/async_runtime.h"
#include "support/eventually.h"
#include "support/running_program.h"
#include "support/runtime_fixture.h"
#include "support/x11_window_manager.h"
#include "support/xvfb_display.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// Gives nullopt when the file cannot be opened and an empty string when it exists without content.
// Binary mode keeps the bytes exact for the comparison.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Without a wanted text any content ends the wait; with one, the content must match in full, so a
// half-written file is read again. After a timeout the last text read is returned, which lets the
// failed comparison show it.
std::optional<std::string> wait_for_file(const std::filesystem::path& path, const std::string& wanted = {}) {
  std::optional<std::string> text;
  testing::eventually(
      [&] {
        text = read_file(path);
        return text && (wanted.empty() ? !text->empty() : *text == wanted);
      },
      testing::kProcessWaitBound, 10ms);
  return text;
}

struct PasteIntoWindow : testing::RuntimeFixture {
  // One server serves the whole suite, so it is created and deleted in the static suite hooks and
  // not for each test.
  static inline testing::XvfbDisplay* server = nullptr;
  static void SetUpTestSuite() { server = new testing::XvfbDisplay(); }
  static void TearDownTestSuite() {
    // The clipboard owner is stopped while the display server still exists.
    platform::stop_clipboard_owner();
    delete server;
    server = nullptr;
  }
  std::optional<testing::ScopedEnv> display;

  void SetUp() override {
    // The variable is set before the base SetUp, so whatever that starts already sees the private
    // display.
    display.emplace("DISPLAY", server->name().c_str());
    RuntimeFixture::SetUp();
  }
  void TearDown() override { platform::stop_clipboard_owner(); }
};

TEST_F(PasteIntoWindow, TheWindowInFrontReceivesTheDictatedText) {
  const std::filesystem::path received = temp / "received.txt";
  const std::filesystem::path ready = temp / "ready.txt";
  testing::RunningProgram window =
      testing::start_program(PASTE_TARGET_WINDOW, {"paste_target_window", received.string(), ready.string()},
                             {{"DISPLAY", server->name()}, {"HOME", temp.path().string()}, {"NO_AT_BRIDGE", "1"}});
  // The window writes its id to this file, so content here means it exists and can be activated.
  std::optional<std::string> xid = wait_for_file(ready);
  ASSERT_TRUE(xid.has_value()) << window.standard_error_so_far();
  ASSERT_TRUE(testing::activate_window(server->name(), std::stoull(*xid)));

  {
    // The session number must match the job's. The scope releases the slot before the delivery,
    // which changes it, is started.
    auto slot = lock(runtime->dictation.slot).value();
    slot->session_active = true;
    slot->engine_session = 4;
    slot->final_text_copying = true;
  }
  DeliveryJob job;
  // The escaped bytes are a check mark in UTF-8, so the paste has to carry more than ASCII.
  job.text = "Ship it on Friday \xE2\x9C\x93";
  job.engine_session = 4;
  job.target = window.pid();
  job.auto_paste = true;
  // Shared with the coroutine, so the promise outlives this test body if the wait below times out.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The lambda captures nothing: its closure is destroyed once this statement ends, while
  // parameters are kept in the coroutine frame.
  shell::spawn_task(shell.app(),
                    [](shell::App app, std::shared_ptr<Runtime> runtime, DeliveryJob job,
                       std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
                      co_await deliver_dictation_text(app, runtime, std::move(job));
                      done->set_value();
                    }(shell.app(), runtime, job, done));
  ASSERT_EQ(finished.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  std::optional<std::string> trace = *lock(runtime->dictation.last_delivery_trace).value();
  ASSERT_TRUE(trace.has_value());
  // Only the start is compared, since the rest of the trace depends on real timing.
  EXPECT_TRUE(trace->starts_with("code=paste_sent ")) << *trace;
  // The trace says that the keys were sent, not that the window has handled them, hence a second
  // wait.
  EXPECT_EQ(wait_for_file(received, job.text), job.text);
  EXPECT_FALSE(lock(runtime->dictation.slot).value()->session_active);
}

}  // namespace
}  // namespace murmlet
