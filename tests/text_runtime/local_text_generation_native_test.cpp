// Local text generation and slot erasing against llama.cpp's real server with a generated model.
// The stand-in (local_text_generation_test.cpp) keeps only what the real server cannot show:
// the exact request, slow, malformed and refused answers.
#include <gtest/gtest.h>
#include <thread>

#include "support/fake_text_server.h"
#include "support/runtime_models.h"
#include "support/text_model_ids.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::kQwen;

struct RealServer : testing::RealTextServerInstall {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  Result<std::string> generate(std::uint32_t max_tokens = 8) {
    return generate_with_local_text_model(models.path(), kQwen, "Give a title.", "We met and talked.", max_tokens,
                                          cancel);
  }
  std::optional<pid_t> server_pid() const {
    auto slot = lock_text_runtime();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->process.pid;
  }
  std::pair<std::string, std::string> address() const {
    auto slot = lock_text_runtime();
    return {(**slot)->base_url, (**slot)->api_key};
  }
  // A chat completion sent straight to the server; the reply's count of prompt tokens it found
  // in its cache tells whether the slot was erased since the last request.
  std::int64_t cached_prompt_tokens() const {
    auto [base_url, key] = address();
    LocalJobControl control{.deadline = job_deadline_in(60s)};
    json::Record body{{"messages", json::Record::array({{{"role", "system"}, {"content", "Give a title."}},
                                                        {{"role", "user"}, {"content", "We met and talked."}}})},
                      {"temperature", 0},
                      {"max_tokens", 8},
                      {"stream", false},
                      {"cache_prompt", true}};
    auto reply = exchange_with_local_text_server(base_url, key, "/v1/chat/completions", body, control);
    EXPECT_TRUE(reply) << reply.error().message;
    if (!reply) return -1;
    return (*reply)["usage"]["prompt_tokens_details"].value("cached_tokens", std::int64_t{-1});
  }
};

TEST(LocalTextGenerationRuntime, GeneratesAndErasesTheSlotsAfterwards) {
  RealServer server;
  auto text = server.generate();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "ok");
  const auto pid = server.server_pid();
  ASSERT_TRUE(pid);

  // The job erased its slot: the same prompt sent again finds nothing cached; a second request
  // right after it does.
  EXPECT_EQ(server.cached_prompt_tokens(), 0);
  EXPECT_GT(server.cached_prompt_tokens(), 0);

  // The next job reuses the server and erases again.
  auto again = server.generate();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, "ok");
  EXPECT_EQ(server.server_pid(), pid);
  EXPECT_EQ(server.cached_prompt_tokens(), 0);

  // An answer cut by its token limit is not a complete answer.
  auto cut = server.generate(1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "Local model output was not complete.");
}

TEST(LocalTextGenerationRuntime, TheServersAnswersReadAsTheClientExpects) {
  RealServer server;
  ASSERT_TRUE(server.generate());
  auto [base_url, key] = server.address();
  LocalJobControl control{.deadline = job_deadline_in(60s)};

  GenerationCapture capture;
  auto text = run_local_chat_completion(
      base_url, key,
      json::Record{{"messages", json::Record::array({{{"role", "user"}, {"content", "Say hi"}}})},
                   {"temperature", 0},
                   {"max_tokens", 8}},
      control, &capture);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "ok");
  EXPECT_EQ(capture.status, 200);
  EXPECT_EQ(capture.content, "ok");
  EXPECT_EQ(capture.finish_reason, "stop");
  EXPECT_EQ(capture.response_metadata["usage"]["completion_tokens"], 3);  // "o", "k", end of turn
  EXPECT_TRUE(capture.response_metadata["timings"].is_object());

  auto tokens = exchange_with_local_text_server(base_url, key, "/tokenize",
                                                json::Record{{"content", "hello the world"}}, control);
  ASSERT_TRUE(tokens) << tokens.error().message;
  EXPECT_EQ((*tokens)["tokens"], json::Value::parse("[257,108,108,111,258,32,119,111,114,108,100]"));

  auto slots = exchange_with_local_text_server(base_url, key, "/slots", std::nullopt, control);
  ASSERT_TRUE(slots) << slots.error().message;
  ASSERT_TRUE(slots->is_array());
  ASSERT_EQ(slots->size(), 1U);
  EXPECT_EQ((*slots)[0]["id"], 0);
  EXPECT_EQ((*slots)[0]["n_ctx"], 4096);

  auto erased =
      exchange_with_local_text_server(base_url, key, "/slots/0?action=erase", json::Record::object(), control);
  ASSERT_TRUE(erased) << erased.error().message;
  EXPECT_EQ((*erased)["id_slot"], 0);
  EXPECT_GT((*erased)["n_erased"].get<std::int64_t>(), 0);

  EXPECT_EQ(run_local_chat_completion(base_url, "wrong", json::Record::object(), control).error().message,
            "Local generation returned HTTP 401.");
}

TEST(LocalTextGenerationRuntime, ErasingAfterADictationNeverWaitsForABusySlot) {
  RealServer server;
  ASSERT_TRUE(server.generate());
  ASSERT_EQ(server.cached_prompt_tokens(), 0);  // fills the slot again
  {
    auto held = lock_text_runtime();
    std::thread other([] { erase_local_text_slots(); });
    other.join();  // returns although the slot is held, and erases nothing
  }
  EXPECT_GT(server.cached_prompt_tokens(), 0);
  erase_local_text_slots();
  EXPECT_EQ(server.cached_prompt_tokens(), 0);
  // A server it can wipe stays.
  {
    auto slot = lock_text_runtime();
    erase_llama_server_slots(**slot);
    EXPECT_TRUE((**slot).has_value());
  }
}

}  // namespace
}  // namespace murmlet
