#pragma once
// Fresh folders for one test (HOME, the data folder and the configuration folder), and the
// Runtime that start-up builds in them, managed by a headless shell.

#include <gtest/gtest.h>
#include <memory>

#include "app/runtime.h"
#include "lib/setup.h"
#include "shell/app.h"
#include "support/running_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

// HOME is the temporary folder itself, the data folder (MURMLET_DATA_DIR) its "data" and the
// configuration folder its "config"; none of them exists beyond the temporary folder yet.
struct FreshFolders {
  TempDir temp;
  ScopedEnv home{"HOME", temp.path().c_str()};
  ScopedEnv data_dir{"MURMLET_DATA_DIR", (temp / "data").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (temp / "config").c_str()};
};

struct RuntimeFixture : ::testing::Test, FreshFolders {
  RunningShell shell;
  std::shared_ptr<Runtime> runtime;

  // A fixture that adds a set-up of its own calls this first.
  void SetUp() override {
    auto started = start_runtime(runtime_start_hooks());
    ASSERT_TRUE(started.has_value()) << started.error().message;
    runtime = *started;
    ASSERT_TRUE(attach_runtime(shell.app(), runtime));
  }
};

}  // namespace murmlet::testing
