#include "cleanup/cleanup_prewarm.h"

#include <gtest/gtest.h>

#include "models/model_admission.h"
#include "models/resource_state.h"
#include "app/runtime.h"
#include "store/settings.h"
#include "support/fake_text_server.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kQwen = "qwen3-4b-instruct-2507";

// Settings that do lead to a pre-warm: models kept until exit, a setup profile chosen and an
// installed cleanup model. The cases further down start from these and spoil one condition.
Settings keeping_models_until_exit() {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-12-16T09:00:00Z";
  settings.setup_profile = SetupProfile::Balanced;
  settings.model_retention = ModelRetention::Exit;
  settings.cleanup_model = std::string(kQwen);
  return settings;
}

struct PrewarmFixture : testing::FakeTextServerInstall {
  // Members are built in the order of declaration and destroyed in reverse, so a folder exists
  // before the variable that names it and outlasts it.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  TempDir data;
  ScopedEnv data_env{"MURMLET_DATA_DIR", data.path().c_str()};

  PrewarmFixture() {
    install_runtime();
    install_model(kQwen);
    activate();
    // Plenty of memory and no GPU: admission lets every cleanup model in.
    admission_probes_slot().replace({[] {
                                return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 60ULL << 30};
                              },
                              [] { return std::optional<CudaDevice>(); }});
  }

  std::shared_ptr<Runtime> runtime_with(Settings settings) {
    auto runtime = std::make_shared<Runtime>(make_data_store(data.path()),
                                             initial_app_state(std::move(settings), std::nullopt,
                                                               PermissionState::Unsupported));
    runtime->rewrite_model_folder = models.path();
    return runtime;
  }
  std::optional<pid_t> server_pid() const {
    auto slot = lock_text_runtime();
    // A failed lock and an empty slot both read as no server. The process id is copied out while
    // the lock is held.
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->process.pid;
  }
};

TEST(CleanupPrewarm, StartsTheCleanupServerWhenModelsStayUntilExit) {
  PrewarmFixture fixture;
  auto runtime = fixture.runtime_with(keeping_models_until_exit());
  prewarm_cleanup_worker(runtime);
  ASSERT_TRUE(fixture.server_pid());
  {
    // The block releases the lock before the second pre-warm below, which works on the same slot.
    auto slot = lock_text_runtime();
    EXPECT_EQ((**slot)->model_id, kQwen);
    EXPECT_EQ((**slot)->model_path, fixture.models.path());
  }
  {
    auto state = lock_resource_state();
    EXPECT_EQ((*state)->loaded_text_model, std::string(kQwen));
    // The model is loaded but no job is running, and the idle time has begun.
    EXPECT_FALSE((*state)->active_text_job);
    EXPECT_TRUE((*state)->text_idle_since);
  }

  // A second pre-warm keeps the running server.
  const auto pid = fixture.server_pid();
  // An equal process id shows that the server was kept and not replaced by a new one.
  prewarm_cleanup_worker(runtime);
  EXPECT_EQ(fixture.server_pid(), pid);
}

TEST(CleanupPrewarm, LoadsNothingUnlessTheSettingsAskForAServer) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
  };
  const Case cases[] = {
      {"models released after ten minutes", [](Settings& s) { s.model_retention = ModelRetention::TenMinutes; }},
      {"models released at once", [](Settings& s) { s.model_retention = ModelRetention::Immediately; }},
      {"no setup profile", [](Settings& s) { s.setup_profile.reset(); }},
      {"rules only", [](Settings& s) { s.cleanup_model = "local-rules"; }},
      {"smart cleanup outside clean mode", [](Settings& s) {
         s.cleanup_model = "duzuvuvira-mini-q4_k_m";
         s.cleanup_mode = CleanupMode::Original;
       }},
      {"smart cleanup not installed", [](Settings& s) { s.cleanup_model = "duzuvuvira-mini-q4_k_m"; }},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so that one case's folders and server script do not reach the
    // next.
    PrewarmFixture fixture;
    Settings settings = keeping_models_until_exit();
    c.change(settings);
    prewarm_cleanup_worker(fixture.runtime_with(std::move(settings)));
    EXPECT_FALSE(fixture.server_pid()) << c.name;
    // The last test finds this file even after a failed start, so its absence here means that no
    // start was tried.
    EXPECT_FALSE(fs::exists(fixture.runtime_dir() / "arguments.json")) << c.name;
    auto state = lock_resource_state();
    EXPECT_FALSE((*state)->active_text_job) << c.name;
    EXPECT_FALSE((*state)->loaded_text_model) << c.name;
  }
}

TEST(CleanupPrewarm, AServerThatCannotStartLeavesNoReservation) {
  PrewarmFixture fixture;
  fixture.write_script(fixture.runtime_dir(), {{"exit_code", 1}});
  prewarm_cleanup_worker(fixture.runtime_with(keeping_models_until_exit()));
  EXPECT_FALSE(fixture.server_pid());
  // Proves that a start was tried; otherwise the empty state below could come from a pre-warm that
  // did nothing.
  EXPECT_TRUE(fs::exists(fixture.runtime_dir() / "arguments.json"));
  auto state = lock_resource_state();
  EXPECT_FALSE((*state)->active_text_job);
  EXPECT_FALSE((*state)->loaded_text_model);
  // A reservation left behind would count memory for a server that is not running.
  EXPECT_EQ((*state)->text_reserved_ram, 0U);
}

}  // namespace
}  // namespace murmlet
