// The context pass on llama.cpp's real server with a generated model: the server takes the
// pass's requests as they are, and no transcript text stays cached in it afterwards. The model
// answers "ok" to everything, so a transcript of that one word comes back validated.
#include <gtest/gtest.h>

#include "cleanup/cleanup_prompts.h"
#include "cleanup/context_pass.h"
#include "cleanup/model_pass.h"
#include "models/model_manager.h"
#include "support/runtime_models.h"
#include "support/text_model_ids.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet::cleanup {
namespace {

using namespace std::chrono_literals;
using testing::kQwen;

// How many prompt tokens the server found cached for a request it has seen before: zero once
// the slots were erased since.
std::int64_t cached_prompt_tokens(const json::Record& body) {
  auto slot = lock_text_runtime();
  EXPECT_TRUE(slot && **slot);
  if (!slot || !**slot) return -1;
  LocalJobControl control{.deadline = job_deadline_in(60s)};
  auto reply =
      exchange_with_local_text_server((**slot)->base_url, (**slot)->api_key, "/v1/chat/completions", body, control);
  EXPECT_TRUE(reply) << reply.error().message;
  if (!reply) return -1;
  return (*reply)["usage"]["prompt_tokens_details"].value("cached_tokens", std::int64_t{-1});
}

TEST(ContextPassRuntime, TheRealServerAcceptsThePassAndKeepsNothingCached) {
  testing::RealTextServerInstall server;
  set_cleanup_cpu_override(true);  // the settings ask for the CPU
  for (CleanupMode mode : {CleanupMode::Clean, CleanupMode::Format}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const std::string_view prompt = cleanup_system_prompt(kConservativeProfileVersion, mode);
    CleanupDocument document = run_context_cleanup_pass(server.models.path(), kQwen, prompt, mode,
                                                        new_cleanup_document("ok", "punctuation_rules"), {}, {}, {});
    EXPECT_EQ(document.outcome, "local_model_validated");
    EXPECT_EQ(document.text, "ok");
    EXPECT_EQ(document.accelerator, "cpu");

    // The pass's own request, sent again: nothing of it was left in the cache, and the cache
    // works, since the same request right after finds it.
    const json::Record body = build_cleanup_request_body(prompt, "ok", 2 + 256);
    EXPECT_EQ(cached_prompt_tokens(body), 0);
    EXPECT_GT(cached_prompt_tokens(body), 0);
  }
}

}  // namespace
}  // namespace murmlet::cleanup
