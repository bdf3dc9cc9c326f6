// A dictation from the engine's launch to its Result on the real recognition worker (this build's
// Murmlet) running the sherpa-onnx of the installation with the generated Qwen3-ASR set; the
// microphone is MURMLET_TEST_AUDIO playing speech that espeak-ng spoke, in real time.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "cleanup/cleanup_engine.h"
#include "dictation/dictation.h"
#include "models/test_pins_override.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "support/dictation_session_harness.h"
#include "support/fresh_resource_state.h"
#include "support/runtime_models.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

TEST(DictationSessionRuntime, ALaunchedDictationEndsInAResultFromTheQwenWorker) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  testing::FreshResourceState fresh;
  admission_probes_slot().replace(AdmissionProbes{
      .read_memory = [] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 48ULL << 30}; },
      .query_gpu = [] { return std::optional<CudaDevice>{}; }});
  testing::TempDir data;
  testing::install_generated_qwen3_asr(data / "models");
  testing::pin_qwen3_asr_worker_install(data / "models", data / "pins.json");
  testing::ScopedEnv pins{std::string(kTestModelPinsVariable), (data / "pins.json").c_str()};
  testing::write_speech_wav(data / "speech.wav", {"Hello world, this is a short dictation."}, 0, 2.5);
  testing::ScopedEnv microphone{"MURMLET_TEST_AUDIO", (data / "speech.wav").c_str()};

  auto started = start_dictation_engine(make_data_store(data.path()), data / "rewrite");
  ASSERT_TRUE(started) << started.error().message;
  SessionOptions options;
  options.asr_model = "qwen3-asr-1.7b";
  options.cleanup_model = "local-rules";
  options.data_root = data.path();
  // The capture spools what it hears whatever the worker's pace: three seconds of it hold the
  // whole sentence.
  const auto launched = std::chrono::steady_clock::now();
  const std::vector<DictationEvent> events = testing::launch_and_stop_dictation(
      *started->engine, started->events, options,
      [&](const auto&) { return std::chrono::steady_clock::now() - launched >= 3s; });

  std::vector<std::string> names;
  for (const std::string& name : testing::describe_dictation_events(events)) {
    if (!name.starts_with("Level") && !name.starts_with("Interim")) names.push_back(name);
  }
  ASSERT_FALSE(events.empty());
  const auto* finished = std::get_if<DictationFinished>(&events.back());
  ASSERT_NE(finished, nullptr) << testing::describe_dictation_event(events.back());
  const DictationResult& result = finished->result;
  // Whatever the random-weight model says about the speech is the dictation's text.
  EXPECT_FALSE(result.raw.empty());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Started", "Phase loading", "Phase transcribing", "Result " + result.published}));
  EXPECT_EQ(result.asr_model, "qwen3-asr-1.7b");
  EXPECT_FALSE(result.incomplete);
  EXPECT_EQ(result.published,
            cleanup::clean_transcript({}, result.raw, CleanupMode::Clean, {}, {}, kLocalRulesModelId,
                                      cleanup::CleanupProfile{}, std::make_shared<std::atomic<bool>>(false),
                                      std::make_shared<std::atomic<bool>>(false), 1)
                .text);
  EXPECT_EQ(lock_resource_state().value()->loaded_speech_model, "qwen3-asr-1.7b") << "kept loaded for the next";
}

}  // namespace
}  // namespace murmlet
