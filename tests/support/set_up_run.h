/*
 * Runs the whole application on a background thread while the test drives it from its own. The
 * constructor points the environment at two fresh folders, start() launches the loop and blocks
 * until the set-up has returned, and the destructor asks the loop to exit and joins it. Results
 * cross between the threads through promises: the shown page, the application handle and the exit
 * status. Settings to be found by the run, and any `adjust`, must be in place before start().
 */
#pragma once
// The application run of this build with the real set-up (set_up_application inside
// run_desktop_application on a thread of its own), in a home and data folder of its own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/application_run.h"
#include "lib/setup.h"
#include "shell/app_config.h"
#include "shell/web_assets.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

struct SetUpRun {
  TempDir home;
  TempDir data;
  // The variables are declared after the folders, so on destruction they are restored before the
  // folders are removed.
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv data_env{"MURMLET_DATA_DIR", data.path().c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  // Fulfilled on the application's thread when the main window is shown; a second showing would
  // throw, since a promise takes one value.
  std::promise<std::string> page;
  // Changes the set-up's options before it runs.
  std::function<void(SetUpOptions&)> adjust;
  std::optional<shell::App> app;
  std::future<int> status;
  std::thread loop;

  void start(std::vector<std::string> arguments = {"Murmlet"}) {
    std::promise<shell::App> started;
    auto app_future = started.get_future();
    ApplicationHooks hooks = application_hooks();
    // The promise sits in a shared_ptr because a promise can only be moved, and this keeps the
    // lambda copyable.
    hooks.set_up = [this, arguments, started = std::make_shared<std::promise<shell::App>>(std::move(started))](
                       const shell::App& app, Instant start) -> Result<void> {
      SetUpOptions options = default_set_up_options();
      options.startup.process_arguments = arguments;
      options.startup.show_main_window = [this](const shell::App&, std::string_view shown) -> Result<void> {
        page.set_value(std::string(shown));
        return ok();
      };
      // Runs last, so it can also replace the arguments and the window callback set above.
      if (adjust) adjust(options);
      auto outcome = set_up_application(app, start, std::move(options));
      // Set whatever the outcome, so a failed set-up also releases the waiting test.
      started->set_value(app);
      return outcome;
    };
    std::promise<int> code;
    status = code.get_future();
    loop = std::thread([hooks = std::move(hooks), code = std::move(code)]() mutable {
      code.set_value(run_desktop_application(build_generated_context(embedded_web_assets()), std::move(hooks), {}));
    });
    // A failed assertion returns from start() only, leaving `app` empty; the calling test goes on.
    ASSERT_EQ(app_future.wait_for(kThreadWaitBound), std::future_status::ready) << "the application's set-up";
    app = app_future.get();
  }

  // A data folder with its folders and stored settings whose terms are accepted.
  void store_accepted_settings() {
    Settings settings = default_settings();
    settings.terms_accepted_version = 1;
    settings.terms_accepted_at = "2026-12-16T09:00:00Z";
    for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"}) {
      std::filesystem::create_directories(data / folder);
    }
    auto stored = store_settings(make_data_store(data.path()), settings);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
  }

  ~SetUpRun() {
    // `app` is tested first because `status` has no shared state before start(), and waiting on it
    // then is undefined.
    if (app && status.wait_for(std::chrono::seconds(0)) != std::future_status::ready) shell::request_exit(*app, 0);
    if (loop.joinable()) loop.join();
  }
};

}  // namespace murmlet::testing
