// The cleanup pre-warm with llama.cpp's real server, as this installation builds it, and the tiny
// qwen3 model the tests generate.
#include <gtest/gtest.h>

#include "app/runtime.h"
#include "features/cleanup/cleanup_prewarm.h"
#include "platform/files.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "support/fake_text_server.h"
#include "support/runtime_models.h"
#include "support/text_model_ids.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

using testing::kQwen;

// The slot folders in `folder`: every start of a server makes one first, and a server that ends
// takes its folder with it.
std::vector<std::string> slot_folders(const fs::path& folder) {
  std::vector<std::string> names = testing::names_in(folder);
  std::erase_if(names, [](const std::string& name) { return !name.starts_with("murmlet-slot-erase-"); });
  return names;
}

Settings keeping_models_until_exit() {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-12-16T09:00:00Z";
  settings.setup_profile = SetupProfile::Balanced;
  settings.model_retention = ModelRetention::Exit;
  settings.cleanup_model = std::string(kQwen);
  return settings;
}

struct PrewarmFixture : testing::RealTextServerInstall {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  TempDir data;
  ScopedEnv data_env{"MURMLET_DATA_DIR", data.path().c_str()};

  explicit PrewarmFixture(std::initializer_list<std::string_view> ids = {kQwen}) : RealTextServerInstall(ids) {
    // Plenty of memory and no GPU: admission lets every cleanup model in.
    admission_probes_slot().replace(
        {[] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 60ULL << 30}; },
         [] { return std::optional<CudaDevice>(); }});
  }

  std::shared_ptr<Runtime> runtime_with(Settings settings) {
    auto runtime =
        std::make_shared<Runtime>(make_data_store(data.path()),
                                  initial_app_state(std::move(settings), std::nullopt, PermissionState::Unsupported));
    runtime->rewrite_model_folder = models.path();
    return runtime;
  }
  std::optional<pid_t> server_pid() const {
    auto slot = lock_text_runtime();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->process.pid;
  }
};

TEST(CleanupPrewarmRuntime, StartsTheCleanupServerWhenModelsStayUntilExit) {
  PrewarmFixture fixture;
  auto runtime = fixture.runtime_with(keeping_models_until_exit());
  prewarm_cleanup_worker(runtime);
  const auto pid = fixture.server_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(testing::process_arguments(*pid).front(),
            platform::canonical_path(testing::installed_llama_server())->string());
  {
    auto slot = lock_text_runtime();
    EXPECT_EQ((**slot)->model_id, kQwen);
    EXPECT_EQ((**slot)->model_path, fixture.models.path());
    // The warmed server answers the way cleanup will ask it.
    LocalJobControl control{.deadline = job_deadline_in(60s)};
    auto answer = run_local_chat_completion(
        (**slot)->base_url, (**slot)->api_key,
        json::Record{{"messages", json::Record::array({{{"role", "user"}, {"content", "Hi"}}})}, {"max_tokens", 8}},
        control);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "ok");
  }
  {
    auto state = lock_resource_state();
    EXPECT_EQ((*state)->loaded_text_model, std::string(kQwen));
    EXPECT_FALSE((*state)->active_text_job);
    EXPECT_TRUE((*state)->text_idle_since);
  }

  // A second pre-warm keeps the running server.
  prewarm_cleanup_worker(runtime);
  EXPECT_EQ(fixture.server_pid(), pid);
}

TEST(CleanupPrewarmRuntime, LoadsNothingUnlessTheSettingsAskForAServer) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
  };
  const Case cases[] = {
      {"models released after ten minutes", [](Settings& s) { s.model_retention = ModelRetention::TenMinutes; }},
      {"models released at once", [](Settings& s) { s.model_retention = ModelRetention::Immediately; }},
      {"no setup profile", [](Settings& s) { s.setup_profile.reset(); }},
      {"rules only", [](Settings& s) { s.cleanup_model = "local-rules"; }},
      {"smart cleanup outside clean mode",
       [](Settings& s) {
         s.cleanup_model = "duzuvuvira-mini-q4_k_m";
         s.cleanup_mode = CleanupMode::Original;
       }},
      {"smart cleanup not installed", [](Settings& s) { s.cleanup_model = "duzuvuvira-mini-q4_k_m"; }},
  };
  for (const Case& c : cases) {
    PrewarmFixture fixture;
    Settings settings = keeping_models_until_exit();
    c.change(settings);
    prewarm_cleanup_worker(fixture.runtime_with(std::move(settings)));
    EXPECT_FALSE(fixture.server_pid()) << c.name;
    // No server was started: a start makes its slot folder in TMPDIR first.
    EXPECT_EQ(slot_folders(fixture.temp.path()), std::vector<std::string>{}) << c.name;
    auto state = lock_resource_state();
    EXPECT_FALSE((*state)->active_text_job) << c.name;
    EXPECT_FALSE((*state)->loaded_text_model) << c.name;
  }
}

TEST(CleanupPrewarmRuntime, AServerThatCannotLoadItsModelLeavesNoReservation) {
  // A model file that verifies against its pin but is no GGUF: the real server exits while loading.
  PrewarmFixture fixture({});
  testing::write_file(fixture.temp / "broken.gguf", "GGUF but nothing after it");
  fixture.install_model_file(kQwen, fixture.temp / "broken.gguf");
  fs::remove(fixture.temp / "broken.gguf");
  fixture.activate();

  prewarm_cleanup_worker(fixture.runtime_with(keeping_models_until_exit()));
  EXPECT_FALSE(fixture.server_pid());
  EXPECT_EQ(slot_folders(fixture.temp.path()), std::vector<std::string>{});
  {
    auto state = lock_resource_state();
    EXPECT_FALSE((*state)->active_text_job);
    EXPECT_FALSE((*state)->loaded_text_model);
    EXPECT_EQ((*state)->text_reserved_ram, 0U);
  }
  // What the pre-warm met: the server started and exited while loading the model.
  auto started = prewarm_local_cleanup_server(fixture.models.path(), kQwen);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "Local cleanup process exited during loading.");
}

}  // namespace
}  // namespace murmlet
