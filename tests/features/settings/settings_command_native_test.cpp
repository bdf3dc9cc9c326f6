// The settings save that warms the cleanup model, with llama.cpp's real server as this
// installation builds it and the tiny qwen3 model the tests generate.
#include <gtest/gtest.h>
#include <thread>

#include "app/runtime.h"
#include "features/settings/settings_command.h"
#include "models/model_manager.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"
#include "support/fresh_resource_state.h"
#include "support/runtime_fixture.h"
#include "support/runtime_models.h"
#include "support/text_model_ids.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

using testing::kQwen;

struct SaveSettingsRuntime : testing::RuntimeFixture {
  testing::RealTextServerInstall text;

  void TearDown() override { set_cleanup_cpu_override(false); }

  // The save's error text, or "saved".
  template <class Edit>
  std::string save_edited(Edit edit) {
    Settings settings = clone_settings((*lock(runtime->app_state).value()).settings);
    edit(settings);
    auto saved = save_settings(runtime, shell.app(), std::move(settings));
    return saved ? "saved" : saved.error().message;
  }
};

TEST_F(SaveSettingsRuntime, ModelsKeptSideBySideWarmTheCleanupModelOnceTheTermsAreAccepted) {
  admission_probes_slot().replace(
      {[] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 60ULL << 30}; },
       [] { return std::optional<CudaDevice>(); }});
  runtime->rewrite_model_folder = text.models.path();
  {
    auto state = lock(runtime->app_state).value();
    state->settings.setup_profile = SetupProfile::Balanced;
    state->settings.cleanup_model = std::string(kQwen);
    state->settings.model_retention = ModelRetention::Exit;
  }
  auto server_pid = []() -> std::optional<pid_t> {
    auto slot = lock_text_runtime();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->process.pid;
  };
  auto accept_terms = [](Settings& s) {
    s.terms_accepted_version = 1;
    s.terms_accepted_at = "2026-12-16T09:00:00Z";
  };

  // Neither without accepted terms nor with models loaded one after the other.
  EXPECT_EQ(save_edited([](Settings& s) { s.auto_stop_seconds = 40; }), "saved");
  EXPECT_EQ(save_edited([&](Settings& s) {
              accept_terms(s);
              s.memory_mode = MemoryMode::Sequential;
            }),
            "saved");
  EXPECT_TRUE(testing::stays_false([&] { return static_cast<bool>(server_pid()); }, 200ms)) << "a text server started";
  // No server was started: a start makes its slot folder in TMPDIR first.
  std::vector<std::string> slot_folders = testing::names_in(text.temp.path());
  std::erase_if(slot_folders, [](const std::string& name) { return !name.starts_with("murmlet-slot-erase-"); });
  EXPECT_EQ(slot_folders, std::vector<std::string>{});

  EXPECT_EQ(save_edited([](Settings& s) { s.memory_mode = MemoryMode::Overlap; }), "saved");
  // The warm-up ends with the server up, the model resident and no job running.
  EXPECT_TRUE(eventually(
      [&] {
        auto state = lock_resource_state();
        return state && (*state)->loaded_text_model == std::string(kQwen) && !(*state)->active_text_job;
      },
      testing::kProcessWaitBound))
      << "the warm-up did not leave the cleanup model resident in a running text server";
  const auto pid = server_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(testing::process_arguments(*pid).front(), fs::canonical(testing::installed_llama_server()).string());
}

}  // namespace
}  // namespace murmlet
