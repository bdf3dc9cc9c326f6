// What the start-up pre-warm asks of the dictation session thread: the speech model, once, and
// only for users who keep their models until they quit. The cleanup model is the local rules
// here, so no text server is involved (cleanup_prewarm_native_test.cpp starts the real one).
#include "features/cleanup/cleanup_prewarm.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

#include "app/runtime.h"
#include "dictation/dictation.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/moonshine_dictation.h"
#include "support/temp_dir.h"
#include "support/test_dictation_engine.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// The commands the session thread has been sent so far.
std::vector<DictationCommand> queued_commands(testing::TestDictationEngine& test) {
  std::vector<DictationCommand> queued;
  while (auto command = test.commands->try_recv()) queued.push_back(std::move(*command));
  return queued;
}

TEST(CleanupPrewarm, OnlyModelsKeptUntilExitAreLoadedAheadStartingWithTheSpeechModel) {
  struct Case {
    std::string name;
    std::function<void(Settings&, DictationEngine&)> change;
    bool prewarmed;
  };
  const std::vector<Case> cases = {
      {"kept until exit", [](Settings&, DictationEngine&) {}, true},
      {"released at once", [](Settings& s, DictationEngine&) { s.model_retention = ModelRetention::Immediately; },
       false},
      {"released after ten minutes",
       [](Settings& s, DictationEngine&) { s.model_retention = ModelRetention::TenMinutes; }, false},
      {"released after thirty minutes",
       [](Settings& s, DictationEngine&) { s.model_retention = ModelRetention::ThirtyMinutes; }, false},
      {"no setup profile", [](Settings& s, DictationEngine&) { s.setup_profile.reset(); }, false},
      {"the engine shutting down", [](Settings&, DictationEngine& e) { e.shutting_down = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FreshResourceState fresh;
    testing::TempDir data;
    testing::TestDictationEngine test;
    Settings settings = testing::quick_dictation_settings(ModelRetention::Exit);
    settings.asr_model = "whisper-small";
    c.change(settings, *test.engine);
    auto runtime =
        std::make_shared<Runtime>(make_data_store(data.path()),
                                  initial_app_state(std::move(settings), std::nullopt, PermissionState::Unsupported));
    runtime->dictation.engine = test.engine;
    prewarm_cleanup_worker(runtime);
    std::vector<DictationCommand> sent = queued_commands(test);
    if (!c.prewarmed) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<DictationPrewarm>(sent[0]));
    EXPECT_EQ(std::get<DictationPrewarm>(sent[0]).asr_model, "whisper-small");
  }
}

TEST(CleanupPrewarm, ASessionThreadThatHasGoneIsNoFailure) {
  testing::FreshResourceState fresh;
  testing::TempDir data;
  testing::TestDictationEngine test;
  test.commands.reset();
  auto runtime = std::make_shared<Runtime>(make_data_store(data.path()),
                                           initial_app_state(testing::quick_dictation_settings(ModelRetention::Exit),
                                                             std::nullopt, PermissionState::Unsupported));
  runtime->dictation.engine = test.engine;
  prewarm_cleanup_worker(runtime);
  EXPECT_FALSE(lock_resource_state().value()->active_speech_job.has_value());
}

TEST(CleanupPrewarm, TheSessionThreadLoadsTheSpeechModelItIsSentAhead) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  testing::MoonshineDictationRun run("", testing::quick_dictation_settings(ModelRetention::Exit));
  ASSERT_TRUE(run.runtime);
  prewarm_cleanup_worker(run.runtime);
  // The model is marked resident while its job still runs; the job ends just after: the
  // pre-warm is over only once both are seen.
  ASSERT_TRUE(testing::eventually(
      [] {
        auto state = lock_resource_state().value();
        return state->loaded_speech_model == testing::kWorkerMoonshineModel && !state->active_speech_job.has_value();
      },
      testing::kProcessWaitBound))
      << "the pre-warm did not end with the speech model resident";
  std::size_t loads = 0;
  for (const std::string& call : run.models.calls()) loads += call.starts_with("load ") ? 1 : 0;
  EXPECT_EQ(loads, 1u);
}

}  // namespace
}  // namespace murmlet
