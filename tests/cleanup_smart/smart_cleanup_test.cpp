// The smart cleanup pass against the stand-in server: what it sends, what it keeps of the answer,
// the outcome it writes, and that the server's cache slot is erased (or the server stopped)
// after every run that reached it. The 3-second deadline runs on a manual clock.
#include "cleanup_smart/smart_cleanup.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text_unicode.h"
#include "cleanup/cleanup_prompts.h"
#include "cleanup/source_words.h"
#include "models/text_models.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"
#include "support/scoped_env.h"
#include "text_runtime/text_runtime.h"

namespace murmlet::cleanup {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeTextServerInstall;

// Ten words in which "in the park" stands twice in a row; dropping one copy gives the seven words
// of kReduced, a rewrite that the guards accept.
constexpr std::string_view kRepeated = "Then we met in the park in the park today.";
constexpr std::string_view kReduced = "Then we met in the park today.";

// Builds the body of a chat completion reply. An empty argument leaves its member out altogether
// instead of writing null, which is how the cases for a missing content or finish reason are made.
std::string completion(std::optional<std::string> content, std::optional<std::string> finish_reason) {
  json::Value message = {{"role", "assistant"}};
  if (content) message["content"] = *content;
  json::Value choice = {{"index", 0}, {"message", message}};
  if (finish_reason) choice["finish_reason"] = *finish_reason;
  return json::Value{{"choices", json::Value::array({choice})}}.dump();
}

json::Value answering(std::optional<std::string> content, std::optional<std::string> finish = "stop") {
  return {{"completion", {{"body", completion(std::move(content), std::move(finish))}}}};
}

// One token for each white-space-separated word, as the stand-in counts by default.
std::size_t default_tokens(std::string_view text) { return split_at_unicode_white_space(text).size(); }

// Installs the runtime and the model but starts no server, so the pass under test makes the cold
// start itself. The environment variable is a member and therefore stays set for as long as the
// install is in use.
struct SmartFake : FakeTextServerInstall {
  testing::ScopedEnv cpu{"MURMLET_CLEANUP_CPU", "1"};  // one start attempt, labelled "cpu"
  SmartFake() {
    install_runtime();
    install_model(kSmartCleanupModelId);
    activate();
    // The small model's start does not wait for its digest; the application has it from the
    // check of its models at start-up, and so does this install.
    EXPECT_EQ(text_model_install_state(models.path(), kSmartCleanupModelId, WaitForDigest::Yes),
              InstallCheck::Installed);
  }
  void script(const json::Value& value) const { write_script(runtime_dir(), value); }
  // Matches the whole target, query included, so "/slots" finds the listing but not
  // "/slots/0?action=erase".
  std::vector<json::Value> requests_to(std::string_view target) const {
    std::vector<json::Value> found;
    for (const json::Value& request : requests(runtime_dir())) {
      if (request["target"] == target) found.push_back(request);
    }
    return found;
  }
  // Counts requests to every target, so zero shows that no server was even asked whether it is
  // ready.
  std::size_t request_count() const { return requests(runtime_dir()).size(); }
  // Creates the file that a "hold_until" entry of the script names, which lets the held reply go.
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  void release(std::string_view name) const { std::ofstream(runtime_dir() / name) << "go"; }
};

// The lock is a temporary that lasts only for this expression, so the answer is a snapshot and the
// runtime is not kept locked while the test goes on.
bool server_in_slot() { return lock_text_runtime().value()->has_value(); }

// Stands for a document that has been through punctuation. Its starting outcome,
// "punctuation_rules", is what must remain when the pass declines a mode other than clean.
CleanupDocument punctuated(std::string_view text) { return new_cleanup_document(text, "punctuation_rules"); }

// The pass on a clock that only the test moves, so that a loaded machine never reaches the
// deadline by itself.
CleanupDocument run(const SmartFake& fake, std::string_view text, CleanupMode mode = CleanupMode::Clean,
                    const SharedFlag& cancel = std::make_shared<std::atomic<bool>>(false),
                    Clock clock = make_manual_clock()) {
  // Default arguments are evaluated at each call, so every run without its own flag or clock gets
  // a fresh, uncancelled flag and a clock that stands still.
  return run_smart_cleanup(fake.models.path(), punctuated(text), mode, {}, cancel, {}, std::move(clock));
}

// Runs each case from a cold install and compares the whole document, then the requests sent, then
// whether a server remains. The last two matter as much as the text: a refused answer must still
// be followed by the slot check.
TEST(SmartCleanup, OutcomesAgainstTheStandIn) {
  // The full stop is part of the count: 11,999 + 1 is exactly the limit of 12,000 bytes, and the
  // next text is one byte over.
  const std::string limit_text = std::string(11'999, 'x') + ".";
  const std::string over_limit = std::string(12'000, 'x') + ".";
  const std::size_t prompt_tokens = default_tokens(kSmartCleanupSystemPrompt);
  // The largest text that leaves itself room to answer: 2n + p + 512 <= 4,096.
  const std::size_t fitting = (kSmartContextTokens - kSmartContextReserveTokens - prompt_tokens) / 2;
  // The defaults describe a run in clean mode that reaches the server and leaves it running, so a
  // case names only what differs. An empty guard_reason or accelerator is itself an expectation:
  // the document must have none.
  struct Case {
    std::string name;
    std::string text;
    CleanupMode mode = CleanupMode::Clean;
    json::Value script = json::Value::object();
    std::string outcome;
    std::optional<std::string> guard_reason;
    std::string text_after;
    bool asks_the_model = true;
    bool server_stays = true;
    std::optional<std::string> accelerator;
  };
  const std::string x = std::string(kRepeated);
  // The accelerator is expected as soon as the model's reply has been received, even when that
  // reply is refused or has no content. An HTTP error and a stop at the token counts leave it
  // empty, because there was no completion to credit.
  const Case cases[] = {
      {.name = "a blank text takes neither the slot nor the server",
       .text = " \n ",
       .outcome = "local_model_noop",
       .text_after = " \n ",
       .asks_the_model = false,
       .server_stays = false},
      {.name = "a mode other than clean leaves the outcome",
       .text = x,
       .mode = CleanupMode::Format,
       .outcome = "punctuation_rules",
       .guard_reason = "mode_not_clean",
       .text_after = x,
       .asks_the_model = false,
       .server_stays = false},
      {.name = "12,001 bytes are refused before any request",
       .text = over_limit,
       .outcome = "safe_formatting_validation_failed",
       .guard_reason = "input_limit",
       .text_after = over_limit,
       .asks_the_model = false,
       .server_stays = false},
      {.name = "12,000 bytes are sent, and the same text back changes nothing",
       .text = limit_text,
       .script = answering(limit_text),
       .outcome = "local_model_noop",
       .text_after = limit_text,
       .accelerator = "cpu"},
      {.name = "an accepted rewrite replaces the text",
       .text = x,
       .script = answering(std::string(kReduced)),
       .outcome = "local_model_validated",
       .text_after = std::string(kReduced),
       .accelerator = "cpu"},
      {.name = "a refused rewrite names its guard and keeps the text",
       .text = "go to the to the store",
       .script = answering("go to the store"),
       .outcome = "safe_formatting_validation_failed",
       .guard_reason = "unsafe_deletion_or_reordering",
       .text_after = "go to the to the store",
       .accelerator = "cpu"},
      {.name = "the token limit refuses even a good rewrite",
       .text = x,
       .script = answering(std::string(kReduced), "length"),
       .outcome = "safe_formatting_validation_failed",
       .guard_reason = "length_stop",
       .text_after = x,
       .accelerator = "cpu"},
      {.name = "no finish reason",
       .text = x,
       .script = answering(std::string(kReduced), std::nullopt),
       .outcome = "safe_formatting_validation_failed",
       .guard_reason = "incomplete_output",
       .text_after = x,
       .accelerator = "cpu"},
      {.name = "another finish reason",
       .text = x,
       .script = answering(std::string(kReduced), "tool_calls"),
       .outcome = "safe_formatting_validation_failed",
       .guard_reason = "incomplete_output",
       .text_after = x,
       .accelerator = "cpu"},
      {.name = "no content",
       .text = x,
       .script = answering(std::nullopt),
       .outcome = "safe_formatting_validation_failed",
       .guard_reason = "model_error",
       .text_after = x,
       .accelerator = "cpu"},
      {.name = "an HTTP error",
       .text = x,
       .script = {{"completion", {{"status", 500}, {"body", R"({"error":"down"})"}}}},
       .outcome = "safe_formatting_validation_failed",
       .guard_reason = "model_error",
       .text_after = x},
      {.name = "a text that counts no token",
       .text = x,
       .script = {{"tokenize", {{"body", R"({"tokens":[]})"}}}},
       .outcome = "safe_formatting_validation_failed",
       .guard_reason = "context_limit",
       .text_after = x},
      {.name = "a tokenizer answer without tokens",
       .text = x,
       .script = {{"tokenize", {{"body", R"({"count":3})"}}}},
       .outcome = "safe_formatting_validation_failed",
       .guard_reason = "model_error",
       .text_after = x},
      {.name = "a text one token too long for its answer",
       .text = x,
       .script = {{"tokenize", {{"counts", {{x, fitting + 1}}}}}},
       .outcome = "safe_formatting_validation_failed",
       .guard_reason = "context_limit",
       .text_after = x},
      {.name = "a text that just fits",
       .text = x,
       .script = {{"tokenize", {{"counts", {{x, fitting}}}}},
                  {"completion", {{"body", completion(std::string(kReduced), "stop")}}}},
       .outcome = "local_model_validated",
       .text_after = std::string(kReduced),
       .accelerator = "cpu"},
      {.name = "two slots listed: the server is stopped and the result stands",
       .text = x,
       .script = {{"slots", {{"body", R"([{"id":0},{"id":1}])"}}},
                  {"completion", {{"body", completion(std::string(kReduced), "stop")}}}},
       .outcome = "local_model_validated",
       .text_after = std::string(kReduced),
       .server_stays = false,
       .accelerator = "cpu"},
      {.name = "an erase receipt for another slot stops the server",
       .text = x,
       .script = {{"erase", {{"body", R"({"id_slot":7,"n_erased":1})"}}},
                  {"completion", {{"body", completion(std::string(kReduced), "stop")}}}},
       .outcome = "local_model_validated",
       .text_after = std::string(kReduced),
       .server_stays = false,
       .accelerator = "cpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new install for each case keeps the request log to that case, which the exact counts below
    // depend on.
    SmartFake fake;
    fake.script(c.script);
    const CleanupDocument document = run(fake, c.text, c.mode);
    EXPECT_EQ(document.outcome, c.outcome);
    EXPECT_EQ(document.guard_reason, c.guard_reason);
    EXPECT_EQ(document.text, c.text_after);
    // The input is kept here whatever happens to text, so an accepted rewrite can still be
    // compared with what it replaced.
    EXPECT_EQ(document.pre_model_text, c.text);
    EXPECT_EQ(document.profile, "smart-v1");
    EXPECT_EQ(document.accelerator, c.accelerator);
    // A rewrite is recorded in model_edits_json and not here, so this list stays empty even when
    // the text was replaced.
    EXPECT_TRUE(document.edits.empty());
    const bool accepted = c.outcome == "local_model_validated";
    EXPECT_EQ(document.publication_stage, accepted ? "smart_cleanup" : "rules");
    if (accepted) {
      // An accepted rewrite is one edit over the whole source, from byte 0 to its size, tied to
      // the revision of the source text and not to that of the result.
      const CleanupEdit edit = new_cleanup_edit(c.text, 0, c.text.size(), c.text_after, "smart_cleanup_guarded",
                                                compute_source_revision(c.text).value());
      // The span views the single edit in place, as the writer takes a sequence.
      EXPECT_EQ(document.model_edits_json, write_cleanup_edits_json(std::span<const CleanupEdit>(&edit, 1)));
    } else {
      EXPECT_FALSE(document.model_edits_json);
    }
    if (!c.asks_the_model) {
      EXPECT_EQ(fake.request_count(), 0u);
    } else {
      EXPECT_FALSE(fake.requests_to("/tokenize").empty());
      // Every run that reached the server had its slot listed.
      EXPECT_EQ(fake.requests_to("/slots").size(), 1u);
    }
    // A false value has two meanings in the table: no server was ever started, or one was stopped
    // because its slot could not be shown to be erased.
    EXPECT_EQ(server_in_slot(), c.server_stays);
  }
}

// Pins the requests themselves, as a change in their members, order or number would go unnoticed
// in the outcome alone.
TEST(SmartCleanup, SendsTheFixedPromptAndTheTextWithItsBudget) {
  SmartFake fake;
  fake.script(answering(std::string(kReduced)));
  const CleanupDocument document = run(fake, kRepeated);
  ASSERT_EQ(document.outcome, "local_model_validated");

  const std::vector<json::Value> counts = fake.requests_to("/tokenize");
  // The text is counted first and the prompt second; both counts are needed before the room for
  // the answer is known.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(json::Value::parse(counts[0]["body"].get<std::string>()), (json::Value{{"content", kRepeated}}));
  EXPECT_EQ(json::Value::parse(counts[1]["body"].get<std::string>()),
            (json::Value{{"content", kSmartCleanupSystemPrompt}}));

  const std::vector<json::Value> chats = fake.requests_to("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  const std::string raw = chats[0]["body"].get<std::string>();
  // Ten words count as ten tokens, so max_tokens below must be 2 * 10 + 64 = 84.
  const std::size_t n = default_tokens(kRepeated);
  const json::Value expected = {
      {"messages", json::Value::array({{{"role", "system"}, {"content", kSmartCleanupSystemPrompt}},
                                       {{"role", "user"}, {"content", kRepeated}}})},
      {"temperature", 0},
      {"max_tokens", 2 * n + 64},
      {"stream", false},
      {"cache_prompt", false},
      {"chat_template_kwargs", {{"enable_thinking", false}}}};
  // Compares the whole object, so an added member fails the test just as a missing one does.
  EXPECT_EQ(json::Value::parse(raw), expected);
  // Checked in the raw bytes, because a parsed comparison may treat 0.0 and 0 as equal while the
  // text sent differs.
  EXPECT_NE(raw.find(R"("temperature":0,)"), std::string::npos) << raw;
  // Pins the size in bytes, so an edit to the prompt that changes its length has to be made here
  // too.
  EXPECT_EQ(kSmartCleanupSystemPrompt.size(), 1'020u);
  // Every request carries the server's key.
  const std::string authorization = chats[0]["authorization"].get<std::string>();
  EXPECT_TRUE(authorization.starts_with("Bearer ")) << authorization;
  for (const json::Value& request : fake.requests(fake.runtime_dir()))
    EXPECT_EQ(request["authorization"], authorization);

  const std::vector<json::Value> erases = fake.requests_to("/slots/0?action=erase");
  // One erasure, aimed at slot 0, is what allows the server to stay in place for the next run.
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0]["method"], "POST");
  EXPECT_EQ(erases[0]["body"], "{}");
  EXPECT_TRUE(server_in_slot());
}

// A cancel that arrives while the slot is being erased fails the erasure, so the server is
// stopped, and the check after the erasure turns even an acceptable rewrite into "cancelled".
TEST(SmartCleanup, ACancelAtTheErasureStopsTheServerAndKeepsTheText) {
  SmartFake fake;
  json::Value script = answering(std::string(kReduced));
  // Only the slot listing is held back. The completion is still answered at once, so an acceptable
  // rewrite is already there when the cancel arrives.
  script["slots"] = {{"hold_until", "slots-released"}};
  fake.script(script);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The flag is set before the reply is released, so the pass cannot finish the listing without
  // the cancel being visible. The release happens even if the request never came, so that a held
  // reply is not left waiting.
  std::thread canceller([&] {
    if (fake.wait_for_request(fake.runtime_dir(), "/slots")) cancel->store(true);
    fake.release("slots-released");
  });
  const CleanupDocument document = run(fake, kRepeated, CleanupMode::Clean, cancel);
  canceller.join();
  EXPECT_EQ(document.outcome, "cancelled");
  EXPECT_EQ(document.guard_reason, "cancelled");
  EXPECT_EQ(document.text, kRepeated);
  // The model did answer on the CPU, but a cancelled run names no accelerator.
  EXPECT_FALSE(document.accelerator);
  EXPECT_FALSE(server_in_slot());
  // The cancel took effect at the listing, the step before the erasure, so no erase request was
  // sent.
  EXPECT_TRUE(fake.requests_to("/slots/0?action=erase").empty());
}

// The deadline passing while the model answers cuts the request off; the erasure that follows
// fails for the same reason and stops the server.
TEST(SmartCleanup, TheDeadlineDuringTheAnswerEndsInTimeout) {
  SmartFake fake;
  // The reply is held until a file appears that the test creates only after the run has ended, so
  // the answer cannot win against the deadline.
  fake.script({{"chat", {{"otherwise", {{"content", std::string(kReduced)}, {"hold_until", "chat-released"}}}}}});
  ManualClock clock = make_manual_clock();
  // Waiting for the chat request puts the whole 3 seconds inside the model's answer; the start and
  // the token counts before it take no time on this clock. The thread and the pass must share the
  // clock for the advance to be noticed.
  std::thread advancer([&] {
    if (fake.wait_for_request(fake.runtime_dir(), "/v1/chat/completions")) advance(clock, 3s);
  });
  const CleanupDocument document =
      run(fake, kRepeated, CleanupMode::Clean, std::make_shared<std::atomic<bool>>(false), clock);
  advancer.join();
  fake.release("chat-released");
  EXPECT_EQ(document.outcome, "safe_formatting_deadline");
  EXPECT_EQ(document.guard_reason, "timeout");
  EXPECT_EQ(document.text, kRepeated);
  EXPECT_FALSE(server_in_slot());
}

// A cold start that has not loaded when the pass's 3 seconds are over is killed.
TEST(SmartCleanup, AColdStartPastTheDeadlineIsKilled) {
  SmartFake fake;
  fake.script({{"never_ready", true}});
  ManualClock clock = make_manual_clock();
  // Written by the advancing thread and read only after join, which orders the two without a lock.
  std::optional<std::uint32_t> pid;
  std::thread advancer([&] {
    if (!fake.wait_for_request(fake.runtime_dir(), "/health")) return;
    // The process id is read before the clock moves, as the status may be gone once the server is
    // killed. The status is copied and its lock released within the condition, so the lock is not
    // held while the clock advances.
    if (auto status = *lock_text_runtime_status().value()) pid = status->pid;
    advance(clock, 3s);
  });
  const CleanupDocument document =
      run(fake, kRepeated, CleanupMode::Clean, std::make_shared<std::atomic<bool>>(false), clock);
  advancer.join();
  EXPECT_EQ(document.outcome, "safe_formatting_deadline");
  EXPECT_EQ(document.guard_reason, "timeout");
  EXPECT_EQ(document.text, kRepeated);
  EXPECT_FALSE(server_in_slot());
  ASSERT_TRUE(pid) << "the loading server reported no status";
  // The end of a killed process may show a little later, so this polls instead of checking once.
  EXPECT_TRUE(eventually([&] { return testing::process_gone(static_cast<int>(*pid)); }))
      << "the loading server was not killed";
  // The pass gave up during the start and never came to count tokens.
  EXPECT_TRUE(fake.requests_to("/tokenize").empty());
}

// Through the engine: the DuzuvuVira model in mode clean runs this pass after punctuation.
TEST(SmartCleanup, TheEngineRunsItForDuzuvuViraInModeClean) {
  SmartFake fake;
  fake.script(answering(std::string(kReduced)));
  const CleanupDocument document =
      clean_transcript(fake.models.path(), kRepeated, CleanupMode::Clean, {}, {}, kSmartCleanupModelId,
                       CleanupProfile{}, std::make_shared<std::atomic<bool>>(false), {}, 0);
  EXPECT_EQ(document.profile, "smart-v1");
  EXPECT_EQ(document.outcome, "local_model_validated");
  EXPECT_EQ(document.text, kReduced);
  const std::vector<json::Value> chats = fake.requests_to("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  // What the pass was handed is the engine's punctuated text.
  EXPECT_EQ(json::Value::parse(chats[0]["body"].get<std::string>())["messages"][1]["content"], document.pre_model_text);
  // The pass has overwritten outcome, so the origin of the punctuation is checked in this field of
  // its own.
  EXPECT_EQ(document.punctuation_source, "punctuation_rules");
}

}  // namespace
}  // namespace murmlet::cleanup
