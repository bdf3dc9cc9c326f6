/*
 * Runs the desktop application inside the test process and checks its exit rule, window handling,
 * hooks and service registration. A fixture puts the event loop on a second thread and hands the
 * app back through a promise that the set-up hook fulfils, so a test body starts once set-up is
 * over. Tests then act through shell calls and read the run's status from a future. Each test
 * swaps in the hooks it needs before the loop starts, and whatever those hooks capture by
 * reference must outlive the loop.
 */
#include "lib/application_run.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "base/threads.h"
#include "shell/async_runtime.h"
#include "shell/web_assets.h"
#include "shell/windows.h"
#include "support/eventually.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The application run of this build on a thread of the test, with a home and a data folder of
// its own.
class ApplicationUnderTest {
 public:
  // Wraps the caller's set-up hook so that it also reports the app to this thread, then starts the
  // loop and waits for that report. The environment variables are set in the initializer list,
  // before the loop thread exists, so the run sees the temporary folders from its first step.
  explicit ApplicationUnderTest(ApplicationHooks hooks = application_hooks())
      : home_env_("HOME", home_.path().c_str()), data_env_("MURMLET_DATA_DIR", data_.path().c_str()) {
    std::promise<shell::App> started;
    auto app = started.get_future();
    auto inner = std::move(hooks.set_up);
    // A promise can be moved but not copied, and this lambda is not mutable. Behind shared
    // pointers both captures can be used from the const call operator, and copies of the lambda
    // share one promise.
    hooks.set_up = [started = std::make_shared<std::promise<shell::App>>(std::move(started)),
                    inner = std::make_shared<ApplicationSetUp>(std::move(inner))](const shell::App& app,
                                                                                  Instant start) -> Result<void> {
      // The wrapped hook runs first, so a caller that receives the app knows set-up has succeeded.
      // A null hook is skipped, which is how a test runs without any set-up.
      if (*inner) MURMLET_TRY_VOID((*inner)(app, start));
      started->set_value(app);
      return ok();
    };
    std::promise<int> code;
    status_ = code.get_future();
    loop_ = std::thread([hooks = std::move(hooks), code = std::move(code)]() mutable {
      code.set_value(run_desktop_application(build_generated_context(embedded_web_assets()), std::move(hooks), {}));
    });
    // If no app arrives in time, app_ stays empty and a later app() throws
    // std::bad_optional_access instead of using an app that never started.
    if (app.wait_for(testing::kThreadWaitBound) == std::future_status::ready) app_ = app.get();
  }
  ApplicationUnderTest(const ApplicationUnderTest&) = delete;
  ApplicationUnderTest& operator=(const ApplicationUnderTest&) = delete;
  ~ApplicationUnderTest() {
    // The future is no longer valid once wait_for_status has taken the code, and a wait of 0s just
    // polls it. Both checks keep the destructor from asking a finished run to exit again.
    if (app_ && status_.valid() && status_.wait_for(0s) != std::future_status::ready) {
      // An exit with a code always ends in the end, once approved.
      shell::request_exit(*app_, 0);
    }
    // The loop has to end here, before the members are destroyed: destroying a joinable thread
    // terminates the process, and the run still uses the folders and the environment.
    loop_.join();
  }

  const shell::App& app() const { return app_.value(); }
  const TempDir& data() const { return data_; }

  // Gives nullopt when the run is still going after the timeout. The code can be taken once, since
  // get() leaves the future invalid.
  std::optional<int> wait_for_status(std::chrono::milliseconds timeout = testing::kThreadWaitBound) {
    if (status_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return status_.get();
  }

  // Whether the loop still answers.
  bool is_running() const {
    // Sends a small task to the main thread and waits for its answer; a failed round trip counts
    // as not running.
    return shell::run_on_main_and_wait(app(), [] { return true; }).value_or(false);
  }

 private:
  // The folders stand before the environment entries because those are built from their paths.
  // Destruction goes the other way round, so the entries go while the folders they name still
  // exist.
  TempDir home_;
  TempDir data_;
  testing::ScopedEnv home_env_;
  testing::ScopedEnv data_env_;
  std::optional<shell::App> app_;
  std::future<int> status_;
  std::thread loop_;
};

// Sends the same exit request twice and changes just the hook's answer in between, so the
// different outcome comes from the approval.
TEST(ApplicationRun, AnExitWithACodeWaitsForTheExitTasksApproval) {
  std::atomic<int> preparations = 0;
  std::atomic<bool> may_exit = false;
  ApplicationHooks hooks = application_hooks();
  // Counted once decided: a count taken before the answer would let the test allow the exit
  // while the first preparation still decides, which would then approve it.
  hooks.prepare_exit = [&](const shell::App&) {
    // The flag is read once into a local, so the value counted and the value returned belong to
    // the same decision.
    const ExitClearance clearance = may_exit ? ExitClearance::Proceed : ExitClearance::Refused;
    ++preparations;
    return clearance;
  };
  ApplicationUnderTest application(std::move(hooks));
  auto state = shell::managed<ApplicationRunState>(application.app());
  ASSERT_NE(state, nullptr);

  // Refused: the first request was prevented, the task ran and did not approve.
  shell::request_exit(application.app(), 3);
  while (preparations.load() < 1) std::this_thread::yield();
  // The refusal must leave the loop alive, which the round trip to the main thread shows.
  EXPECT_TRUE(application.is_running());
  EXPECT_FALSE(state->exit_approved.load());

  may_exit = true;
  shell::request_exit(application.app(), 3);
  EXPECT_EQ(application.wait_for_status(), 3);
  // One preparation for each request: the approved exit went through without asking a third time.
  EXPECT_EQ(preparations.load(), 2);
  EXPECT_TRUE(state->exit_approved.load());
}

TEST(ApplicationRun, ClosingTheLastWindowKeepsTheApplicationRunning) {
  // Without the set-up, whose start-up task would open the main window at a moment of its own.
  ApplicationHooks hooks = application_hooks();
  hooks.set_up = nullptr;
  ApplicationUnderTest application(std::move(hooks));
  // Any window but the main one, which is only ever hidden.
  auto main = shell::create_window(application.app(), shell::WindowOptions{.label = "cursor", .url = "index.html"});
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(shell::close_window(*main));
  // The window is really gone, not hidden, so the loop now runs with no window at all.
  EXPECT_TRUE(shell::window_labels(application.app()).empty());
  EXPECT_TRUE(application.is_running());
  // Even once an exit has been approved, an exit without a code is prevented.
  shell::managed<ApplicationRunState>(application.app())->exit_approved = true;
  // The handler is called directly, so the two events differ in nothing but the code: without one
  // the exit is prevented, with 0 it passes because of the approval set above.
  EXPECT_EQ(handle_run_event(application.app(), shell::RunEvent{shell::RunEventKind::ExitRequested, std::nullopt}),
            shell::RunEventResponse::PreventExit);
  EXPECT_EQ(handle_run_event(application.app(), shell::RunEvent{shell::RunEventKind::ExitRequested, 0}),
            shell::RunEventResponse::Proceed);
}

TEST(ApplicationRun, ClosingTheMainWindowHidesIt) {
  ApplicationUnderTest application;
  // The start-up task opens it: a fresh data folder starts on the setup page.
  std::optional<shell::Window> main;
  // The result is not needed here: the assertion below tells a found window from a timeout.
  testing::eventually(
      [&] {
        main = shell::find_window(application.app(), "main");
        return main.has_value();
      },
      testing::kThreadWaitBound, 10ms);
  ASSERT_TRUE(main.has_value());
  EXPECT_NE(shell::window_state(*main).value().url.find("page=setup"), std::string::npos);
  EXPECT_TRUE(shell::close_window(*main).has_value());
  const bool hidden =
      testing::eventually([&] { return !shell::window_state(*main).value().visible; }, testing::kThreadWaitBound, 10ms);
  EXPECT_TRUE(hidden);
  // The window still exists under its label, so closing has hidden it and not destroyed it.
  EXPECT_EQ(shell::window_labels(application.app()), std::vector<std::string>{"main"});
}

TEST(ApplicationRun, CleanExitRemovesTheSessionMarker) {
  ApplicationUnderTest application;
  const auto marker = application.data() / "crash" / "session.json";
  // Written while the application is already running, so that its removal below has to come from
  // the exit.
  testing::write_file(marker, R"({"pid":1})");
  // A neighbour in the same folder, to show that the exit removes the marker and not the folder's
  // other contents.
  testing::write_file(application.data() / "crash" / "pending.json", "{}");
  EXPECT_EQ(session_marker_path().value(), marker);
  shell::request_exit(application.app(), 0);
  EXPECT_EQ(application.wait_for_status(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(std::filesystem::exists(application.data() / "crash" / "pending.json"));
}

TEST(ApplicationRun, ReopenShowsTheMainWindowFromTheBlockingPool) {
  // Declared before the application, whose destructor joins the loop, so the promise is still
  // there when the hook uses it.
  std::promise<std::pair<std::string, std::string>> shown;
  auto called = shown.get_future();
  ApplicationHooks hooks = application_hooks();
  hooks.show_main_window = [&shown](const shell::App&, std::string_view page) -> Result<void> {
    // The thread name is taken inside the hook, since that is where it tells which thread the
    // reopen chose.
    shown.set_value({std::string(page), std::string(current_thread_name())});
    return fail("The main window cannot be built.");  // dropped by the reopen
  };
  ApplicationUnderTest application(std::move(hooks));
  shell::request_reopen(application.app());
  ASSERT_EQ(called.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  EXPECT_EQ(called.get(), (std::pair<std::string, std::string>{"dictation", "blocking-worker"}));
  EXPECT_TRUE(application.is_running());
}

TEST(ApplicationRun, RegistersTheShellServicesInOrder) {
  ApplicationUnderTest application;
  const auto& services = shell::registered_services(application.app());
  ASSERT_EQ(services.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<shell::SingleInstanceService>(services[0]));
  EXPECT_TRUE(std::holds_alternative<shell::NativeDialogsService>(services[1]));
  ASSERT_TRUE(std::holds_alternative<shell::UpdaterService>(services[2]));
  // The updater's settings must be the ones the app's context holds for it, not defaults.
  EXPECT_EQ(std::get<shell::UpdaterService>(services[2]).settings,
            shell::app_context(application.app()).service_settings.at("updater"));
  EXPECT_TRUE(std::holds_alternative<shell::ProcessService>(services[3]));
  EXPECT_TRUE(std::holds_alternative<shell::GlobalShortcutService>(services[4]));
}

// Calls the run on the test's own thread, without the fixture: a failing set-up makes the call
// return, so there is no loop to stop.
TEST(ApplicationRun, SetUpGetsTheStartInstantAndItsFailureEndsTheRun) {
  TempDir home;
  TempDir data;
  testing::ScopedEnv home_env("HOME", home.path().c_str());
  testing::ScopedEnv data_env("MURMLET_DATA_DIR", data.path().c_str());
  const auto marker = data / "crash" / "session.json";
  testing::write_file(marker, "{}");
  // Five seconds in the past, so it cannot be mistaken for an instant the run takes by itself.
  const Instant start = std::chrono::steady_clock::now() - 5s;
  std::optional<Instant> seen;
  ApplicationHooks hooks = application_hooks();
  hooks.set_up = [&seen](const shell::App&, Instant instant) -> Result<void> {
    seen = instant;
    return fail("Set MURMLET_DATA_DIR to a writable data directory.");
  };
  ::testing::internal::CaptureStderr();
  int status = run_desktop_application(build_generated_context(embedded_web_assets()), std::move(hooks),
                                       DesktopRunOptions{.start_instant = start});
  std::string standard_error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(seen, start);
  EXPECT_EQ(standard_error, "Failed to setup app: Set MURMLET_DATA_DIR to a writable data directory.\n");
  // No final exit happened, so the run is not marked as clean.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace murmlet
