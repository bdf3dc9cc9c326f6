#pragma once
// A headless application with a Runtime in its managed state, on fake displays (one 1440 × 900
// main display), a fake desktop of other applications and a manual clock for the windows'
// timers. HOME, the data folder and the configuration folder are fresh temporary folders.

#include <gtest/gtest.h>
#include <memory>

#include "app/app_state.h"
#include "app/runtime.h"
#include "shell/app.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/fake_desktop.h"
#include "support/running_shell.h"
#include "support/runtime_fixture.h"

namespace murmlet::testing {

struct WindowFixture : ::testing::Test, FreshFolders {
  FakeDisplays displays;
  FakeWorkspace workspace;
  ScopedWindowClock clock;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(
      make_data_store(temp.path()), initial_app_state(default_settings(), std::nullopt, PermissionState::Unsupported));
  RunningShell shell;

  WindowFixture() {
    displays.set_monitors(std::vector{monitor_at(0, 0, 1440, 900, 1.0, true)});
    shell::manage(shell.app(), runtime);
  }

  const shell::App& app() const { return shell.app(); }

  // Returns once every job queued for the main thread before the call has run.
  void flush_main_thread() {
    ASSERT_TRUE(shell::run_on_main_and_wait(app(), [] {}).has_value());
  }

  void set_dictation_state(DictationState state) {
    auto guard = lock_app_state(runtime->app_state);
    ASSERT_TRUE(guard.has_value());
    (*guard)->state = state;
  }
};

}  // namespace murmlet::testing
