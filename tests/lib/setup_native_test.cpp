// The set-up's start of the cleanup server, with llama.cpp's real server as this installation
// builds it and the tiny qwen3 model the tests generate.
#include <gtest/gtest.h>

#include "lib/setup.h"
#include "resources/model_admission.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/runtime_models.h"
#include "support/set_up_run.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The memory probes and the settings file must be in place before run.start(), since the set-up
// acts on them as it starts.
TEST(SetUpRuntime, StartsTheCleanupServerWhenSetupIsCompleteAndModelsStayUntilExit) {
  testing::RealTextServerInstall install;
  testing::ScopedEnv models_env{"MURMLET_MODELS", install.models.path().c_str()};
  // Fixed probes keep the machine's own memory and graphics card out of the decision. 64ULL << 30
  // is 64 GiB, of which 60 GiB are available, and the empty optional reports no CUDA device.
  admission_probes_slot().replace(
      {[] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 60ULL << 30}; },
       [] { return std::optional<CudaDevice>(); }});
  testing::SetUpRun run;
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-12-16T09:00:00Z";
  settings.setup_profile = SetupProfile::Balanced;
  settings.model_retention = ModelRetention::Exit;
  settings.cleanup_model = "qwen3-4b-instruct-2507";
  testing::write_file(run.data / "settings.json", write_settings_file_json({.settings = settings}).value());
  run.start();
  ASSERT_TRUE(run.app.has_value());

  std::optional<std::string> served;
  std::optional<pid_t> pid;
  // The lock can yield nothing and the slot can still be empty, so both are checked before the
  // model id and pid are copied out under the lock.
  testing::eventually(
      [&] {
        if (auto slot = lock_text_runtime(); slot && **slot) {
          served = (**slot)->model_id;
          pid = (**slot)->process.pid;
        }
        return served.has_value();
      },
      testing::kProcessWaitBound);
  EXPECT_EQ(served, "qwen3-4b-instruct-2507");
  ASSERT_TRUE(pid);
  // The expected path has its links resolved, so the process must have been started by the real
  // file's path.
  EXPECT_EQ(testing::process_arguments(*pid).front(), fs::canonical(testing::installed_llama_server()).string());
}

}  // namespace
}  // namespace murmlet
