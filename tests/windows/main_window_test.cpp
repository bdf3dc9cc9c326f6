/*
 * Drives the main window in a running shell and reads the outcome back as a window state. The
 * tests cover the address chosen for a page name, the single window that later calls bring
 * forward, its minimum size, and the second-launch and reopen routes. Those two routes return
 * before the window exists, so their tests poll for it, while direct calls wait for the result of
 * show_main_window.
 */
#include "windows/main_window.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "lib/application_run.h"
#include "shell/async_runtime.h"
#include "shell/windows.h"
#include "support/eventually.h"
#include "support/running_shell.h"

namespace murmlet {
namespace {

using testing::RunningShell;

// Runs show_main_window on the blocking pool, as every caller does.
Result<void> show_from_pool(const shell::App& app, std::string page) {
  // The job gets its own copies of app and page but borrows this promise by reference. Blocking on
  // the future keeps the frame in place until the job has stored its result.
  std::promise<Result<void>> answer;
  auto future = answer.get_future();
  EXPECT_TRUE(shell::spawn_blocking(app, [app, page, &answer] { answer.set_value(show_main_window(app, page)); }));
  return future.get();
}

shell::WindowState main_state(const shell::App& app) {
  // A missing window is recorded as a failure and read as a default state, so the caller's
  // comparisons still run instead of dereferencing an empty optional.
  std::optional<shell::Window> window = shell::find_window(app, "main");
  EXPECT_TRUE(window.has_value());
  return window ? shell::window_state(*window).value() : shell::WindowState{};
}

// The main window appears when a detached task has built it; waits a bounded time for it.
bool main_window_appears(const shell::App& app) {
  return testing::eventually([&] { return shell::find_window(app, "main").has_value(); }, testing::kThreadWaitBound,
                             std::chrono::milliseconds(10));
}

TEST(MainWindow, PageChoosesTheAddressByteForByte) {
  // Matching is exact: "Setup" and "setup " fall back to the plain address, as do unknown and
  // empty names. The dictation page has no query either, which is why the second-launch and reopen
  // tests expect a bare index.html.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"setup", "index.html?page=setup"},
      {"report", "index.html?page=report"},
      {"meetings", "index.html?page=meetings"},
      {"shortcuts", "index.html?page=shortcuts"},
      {"appearance", "index.html?page=appearance"},
      {"microphone", "index.html?page=microphone"},
      {"dictation", "index.html"},
      {"vocabulary", "index.html"},
      {"about", "index.html"},
      {"Setup", "index.html"},
      {"setup ", "index.html"},
      {"", "index.html"},
  };
  for (const auto& [page, address] : cases) EXPECT_EQ(main_window_address(page), address) << page;
}

TEST(MainWindow, OpensOnThePageAndLaterCallsOnlyBringItForward) {
  RunningShell shell;
  const shell::App& app = shell.app();
  ASSERT_TRUE(show_from_pool(app, "meetings"));

  shell::WindowState opened = main_state(app);
  EXPECT_EQ(opened.url, "murmlet://localhost/index.html?page=meetings");
  EXPECT_EQ(opened.title, "Murmlet");
  EXPECT_EQ(opened.icon, (shell::IconSize{512, 512}));
  EXPECT_EQ(opened.inner_size, (shell::LogicalSize{1220, 860}));
  EXPECT_EQ(opened.min_inner_size, (shell::LogicalSize{740, 540}));
  EXPECT_TRUE(opened.visible);
  EXPECT_TRUE(opened.focused);

  // Minimised and hidden, another call restores it and keeps its page.
  shell::Window window = *shell::find_window(app, "main");
  ASSERT_TRUE(shell::minimize_window(window));
  ASSERT_TRUE(shell::hide_window(window));
  ASSERT_TRUE(show_from_pool(app, "setup"));
  shell::WindowState again = main_state(app);
  // This call asked for setup, yet the address is still meetings: the page counts only when the
  // window is built.
  EXPECT_EQ(again.url, "murmlet://localhost/index.html?page=meetings");
  EXPECT_FALSE(again.minimized);
  EXPECT_TRUE(again.visible);
  EXPECT_TRUE(again.focused);
  // The label alone would also match a rebuilt window; an equal id shows that it is the same one.
  EXPECT_EQ(shell::find_window(app, "main")->id, window.id);
  EXPECT_EQ(shell::window_labels(app), std::vector<std::string>{"main"});
}

TEST(MainWindow, ResizesDownToItsMinimumButNotBelow) {
  RunningShell shell;
  const shell::App& app = shell.app();
  ASSERT_TRUE(show_from_pool(app, "dictation"));
  shell::Window window = *shell::find_window(app, "main");

  ASSERT_TRUE(shell::set_window_size(window, {740, 540}));
  EXPECT_EQ(main_state(app).inner_size, (shell::LogicalSize{740, 540}));
  // Each axis is clamped by itself: the width 600 is raised to 740 while the height 900 stays.
  ASSERT_TRUE(shell::set_window_size(window, {600, 900}));
  EXPECT_EQ(main_state(app).inner_size, (shell::LogicalSize{740, 900}));
  ASSERT_TRUE(shell::set_window_size(window, {100, 100}));
  EXPECT_EQ(main_state(app).inner_size, (shell::LogicalSize{740, 540}));
}

TEST(MainWindow, CallersRacingToBuildItAllSucceedWithOneWindow) {
  RunningShell shell;
  const shell::App& app = shell.app();
  std::vector<std::future<Result<void>>> answers;
  for (int i = 0; i < 6; ++i) {
    // The async policy starts the calls on separate threads so that they can overlap; deferred
    // calls would run one by one inside get().
    answers.push_back(std::async(std::launch::async, [&app] { return show_main_window(app, "setup"); }));
  }
  for (auto& answer : answers) EXPECT_TRUE(answer.get().has_value());
  EXPECT_EQ(shell::window_labels(app), std::vector<std::string>{"main"});
  EXPECT_EQ(main_state(app).url, "murmlet://localhost/index.html?page=setup");
}

TEST(MainWindow, SecondLaunchOpensTheDictationPageWithoutWaiting) {
  RunningShell shell;
  const shell::App& app = shell.app();
  // The callback runs on the main thread and must return at once.
  auto returned = shell::run_on_main_and_wait(app, [&app] {
    // The lookup that follows runs in the same main-thread job and must find nothing, since the
    // window is built later. Waiting here for work that needs the main thread would block that
    // thread on itself.
    on_second_launch(app, {"Murmlet", "--startup"}, "/");
    return shell::find_window(app, "main").has_value();
  });
  ASSERT_TRUE(returned);
  EXPECT_FALSE(*returned);
  ASSERT_TRUE(main_window_appears(app));
  EXPECT_EQ(main_state(app).url, "murmlet://localhost/index.html");
}

TEST(MainWindow, ReopenRequestOpensTheDictationPage) {
  RunningShell shell({}, handle_run_event);
  const shell::App& app = shell.app();
  // The function that opens the window reaches the event handler through managed state, so it is
  // registered before the reopen request is raised.
  auto state = std::make_shared<ApplicationRunState>();
  state->show_main_window = show_main_window;
  ASSERT_TRUE(shell::manage(app, state));
  shell::request_reopen(app);
  ASSERT_TRUE(main_window_appears(app));
  EXPECT_EQ(main_state(app).url, "murmlet://localhost/index.html");
}

}  // namespace
}  // namespace murmlet
