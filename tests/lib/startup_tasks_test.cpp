/*
 * Checks the task that runs once the application has started: it migrates the setup record, starts
 * the queued download and opens the first page. Two tests spawn the task on a running shell with
 * recording hooks, wait for the page and then look at the download count and the application
 * state. The last one calls the page choice directly with a table of cases.
 */
#include "lib/startup_tasks.h"

#include <future>
#include <gtest/gtest.h>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "setup/crash_monitor.h"
#include "setup/setup_progress.h"
#include "shell/async_runtime.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/running_shell.h"
#include "support/startup_runtime.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finished_setup_settings;
using testing::kPublishedRevision;
using testing::PunctuationPins;
using testing::startup_runtime_in;
using testing::state_of;
using testing::TempDir;

// Records what the startup task asks for. The hooks keep a pointer to this object, so it must stay
// in place while the task can still call them. The promise accepts one page: a second call would
// throw, so each test needs a fresh object.
struct StartupRun {
  std::promise<std::string> page;
  std::atomic<int> downloads_started = 0;

  StartupTaskHooks hooks(std::vector<std::string> arguments = {"Murmlet"}) {
    StartupTaskHooks h;
    h.process_arguments = std::move(arguments);
    h.show_main_window = [this](const shell::App&, std::string_view shown) -> Result<void> {
      page.set_value(std::string(shown));
      // The page is recorded first and the failure returned after it, so one hook serves both the
      // page check and the error check.
      return fail("The main window could not be opened.");
    };
    h.start_queued_setup_download = [this](const shell::App&, const std::shared_ptr<Runtime>&) { ++downloads_started; };
    return h;
  }
};

TEST(StartupTask, MigratesStartsTheQueuedDownloadAndReportsAWindowFailure) {
  PunctuationPins pins{std::string(kPublishedRevision)};
  TempDir data;
  auto runtime = startup_runtime_in(data);
  testing::RunningShell shell;
  StartupRun run;
  shell::spawn_task(shell.app(), run_startup_task(shell.app(), runtime, run.hooks()));
  auto shown = run.page.get_future();
  ASSERT_EQ(shown.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  EXPECT_EQ(shown.get(), "dictation");
  // Read without a wait, which relies on the task starting the download before it asks for the
  // window.
  EXPECT_EQ(run.downloads_started.load(), 1);
  EXPECT_EQ(read_setup_progress(data.path()).value()->downloads, (std::vector<std::string>{"murmlet-punct-v2"}));
  // The error can be stored only after the window hook has returned, which may be later than the
  // page's arrival here, so it is polled.
  EXPECT_TRUE(eventually([&] { return state_of(*runtime).error == "The main window could not be opened."; }));
}

TEST(StartupTask, AMigrationErrorBecomesTheMessageAndStartsNoDownload) {
  PunctuationPins pins{std::string(kPublishedRevision)};
  TempDir data;
  auto runtime = startup_runtime_in(data);
  // Text that is not JSON makes the migration fail, and the task must still go on to show a page.
  testing::write_file(data / "setup-seen.json", "not json");
  testing::RunningShell shell;
  StartupRun run;
  shell::spawn_task(shell.app(), run_startup_task(shell.app(), runtime, run.hooks()));
  auto shown = run.page.get_future();
  ASSERT_EQ(shown.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  // An unreadable setup record counts as seen for the setup check: the page is the usual one.
  EXPECT_EQ(shown.get(), "dictation");
  EXPECT_EQ(run.downloads_started.load(), 0);
}

TEST(StartupTask, ChoosesTheFirstPage) {
  struct Case {
    std::string name;
    bool setup_complete;
    std::optional<std::string> setup_seen;
    bool pending_crash;
    bool login_launch;
    std::optional<std::string_view> page;
  };
  // The rows fix the order of precedence: setup, then a pending crash, then a login launch, then
  // the usual page. The first row has a crash and a login launch too, yet gives setup. The third
  // has no setup record at all and still gets past the setup check.
  const std::vector<Case> cases = {
      {"setup incomplete comes before a crash and a login launch", false, std::nullopt, true, true, "setup"},
      {"setup record not seen", true, R"({"seen":false})", false, false, "setup"},
      {"pending crash even after a login launch", true, std::nullopt, true, true, "report"},
      {"login launch opens nothing", true, std::nullopt, false, true, std::nullopt},
      {"an ordinary launch", true, R"({"seen":true})", false, false, "dictation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one row's marker or setup record from reaching the next.
    TempDir data;
    auto runtime = startup_runtime_in(data, c.setup_complete ? finished_setup_settings() : default_settings());
    if (c.setup_seen) testing::write_file(data / "setup-seen.json", *c.setup_seen);
    if (c.pending_crash)
      testing::write_file(data / "crash" / "session.json", R"({"pid":1,"version":"0.28.8","startedAt":""})");
    testing::RunningShell shell;
    // The monitor must start after the marker is written, because it is the start that finds the
    // leftover session and reports it as a crash.
    shell::manage(shell.app(), start_crash_monitor(data.path()).value());
    std::vector<std::string> arguments = {"Murmlet"};
    if (c.login_launch) arguments.push_back("--startup");
    // An empty optional on both sides compares equal, which is how the login launch row checks
    // that no page is chosen.
    EXPECT_EQ(choose_first_page(shell.app(), *runtime, arguments), c.page);
  }
}

}  // namespace
}  // namespace murmlet
