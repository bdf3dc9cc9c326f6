// Smart layout against llama.cpp's real server with a generated model: the server takes the
// classification request as layout sends it, answers in the shape the classification reader
// expects, lists the one slot that layout erases, and stays for the next job. The generated model
// answers "ok", never a class letter, so the run ends with the classification refused.
#include <gtest/gtest.h>

#include "layout/layout_prompts.h"
#include "layout/smart_layout.h"
#include "support/eventually.h"
#include "support/runtime_models.h"
#include "support/text_model_ids.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet::layout {
namespace {

using namespace std::chrono_literals;
using murmlet::testing::kQwen;

const std::string kSource =
    "things to bring on saturday bullet point the folding table for the stall next bullet the donated books from the "
    "library next bullet the cash tin with change";

TEST(SmartLayoutRuntime, TheRealServerAnswersTheClassificationAsLayoutReadsIt) {
  murmlet::testing::RealTextServerInstall server;
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  // The cold start and the answer of a real server on a busy machine may take longer than the
  // layout's own budget, and what is checked here is the shape of the answer, not its speed.
  const LayoutOutcome outcome =
      run_smart_layout(server.models.path(), kSource, CleanupMode::Clean, kQwen, cancel, stop, std::nullopt,
                       LayoutRunSeams{.clock = make_manual_clock(), .budget = murmlet::testing::kProcessWaitBound});
  EXPECT_EQ(outcome.reason, "invalid_classification");
  EXPECT_EQ(outcome.text, kSource);

  // The slot was erased, not given up: the server still runs for the next job.
  auto slot = lock_text_runtime();
  ASSERT_TRUE(slot && **slot) << "the server stays in the slot after a clean erasure";
  const LocalTextServer& running = ***slot;

  // The answer carries the log-probabilities where the reader looks for them.
  json::Record request = build_layout_request(layout_classification_prompt(), kSource, 1);
  request["logprobs"] = true;
  request["top_logprobs"] = 20;
  request["post_sampling_probs"] = false;
  const LocalJobControl job{.deadline = job_deadline_in(60s)};
  auto answer =
      exchange_with_local_text_server(running.base_url, running.api_key, "/v1/chat/completions", request, job);
  ASSERT_TRUE(answer) << answer.error().message;
  const json::Value& choice = (*answer)["choices"][0];
  ASSERT_TRUE(choice["logprobs"]["content"].is_array()) << answer->dump();
  ASSERT_EQ(choice["logprobs"]["content"].size(), 1U);
  const json::Value& chosen = choice["logprobs"]["content"][0];
  EXPECT_TRUE(chosen["token"].is_string());
  ASSERT_TRUE(chosen["top_logprobs"].is_array());
  EXPECT_FALSE(chosen["top_logprobs"].empty());
  for (const json::Value& entry : chosen["top_logprobs"]) {
    EXPECT_TRUE(entry["token"].is_string());
    EXPECT_TRUE(entry["logprob"].is_number());
    EXPECT_LE(entry["logprob"].get<double>(), 0.0);
  }
}

}  // namespace
}  // namespace murmlet::layout
