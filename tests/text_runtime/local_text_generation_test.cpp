// Local text generation against the stand-in server, for what only it can show: the exact request
// on the wire, refusals before any request, malformed, refused and slow answers, and slot listings
// the real server never gives. The real server's answers are local_text_generation_native_test.cpp.
#include "text_runtime/local_text_generation.h"

#include <gtest/gtest.h>
#include <thread>

#include "support/fake_text_server.h"
#include "support/text_model_ids.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTextServerInstall;
using testing::process_gone;

using testing::kQwen;

// Builds the body of a chat completion reply as text. `content` and `finish_reason` are JSON
// values, not strings, so that a case can pass what a proper reply would not hold, such as the
// number 42 or null. The fixed model, usage and timings come back in the metadata that ReplyRules
// compares word for word.
std::string completion_with(const json::Value& content, const json::Value& finish_reason) {
  json::Value reply = {{"choices", json::Value::array({{{"index", 0},
                                                        {"message", {{"role", "assistant"}, {"content", content}}},
                                                        {"finish_reason", finish_reason}}})},
                       {"model", "fake-model"},
                       {"usage", {{"completion_tokens", 2}}},
                       {"timings", {{"predicted_ms", 1.5}}}};
  return reply.dump();
}

// A completion of exactly `size` bytes whose content is padding.
std::string completion_of_size(std::size_t size) {
  // The reply with empty content measures everything around the padding. Each 'a' needs no JSON
  // escape and so adds exactly one byte. `size` must not be below that measure, or the unsigned
  // subtraction wraps to a huge count.
  std::string empty = completion_with("", "stop");
  return completion_with(std::string(size - empty.size(), 'a'), "stop");
}

// An install with kQwen in place and made active. No server is asked for until the first
// generate(), so a test that reads the base URL, key or pid from the slot has to generate once
// before.
struct RunningFake : FakeTextServerInstall {
  // Shared by every generate() of one fake and not cleared between calls: once a test sets it,
  // later jobs of that fake are cancelled too.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  RunningFake() {
    install_runtime();
    install_model(kQwen);
    activate();
  }
  // An empty object brings back the default answers.
  void script(const json::Value& value) const { write_script(runtime_dir(), value); }
  Result<std::string> generate(std::string_view system = "Give a title.", std::string_view user = "We met.",
                               std::uint32_t max_tokens = 64) {
    return generate_with_local_text_model(models.path(), kQwen, system, user, max_tokens, cancel);
  }
  std::vector<json::Value> seen() const { return requests(runtime_dir()); }
  // Health checks are left out, so the list is the same whether a job had to start the server or
  // found one running.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : seen()) {
      if (request["target"] != "/health")
        out.push_back(request["method"].get<std::string>() + " " + request["target"].get<std::string>());
    }
    return out;
  }
  // Empty both when the lock is not obtained and when the slot holds no server. The lock ends with
  // the call, so the pid is a snapshot.
  std::optional<pid_t> server_pid() const {
    auto slot = lock_text_runtime();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->process.pid;
  }
};

TEST(LocalTextGeneration, SendsTheChatRequestAndErasesTheSlotsAfterwards) {
  RunningFake fake;
  auto text = fake.generate("System words.", "User words.", 77);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Hello");
  // The order matters: the answer comes first, then the listing, whose ids decide which slots are
  // erased.
  EXPECT_EQ(fake.targets(),
            (std::vector<std::string>{"POST /v1/chat/completions", "GET /slots", "POST /slots/0?action=erase"}));
  const std::string key = testing::read_file(fake.runtime_dir() / "api_key.txt");
  ASSERT_FALSE(key.empty());
  // This runs over seen(), not targets(), so recorded health checks have to carry the key as well.
  for (const auto& request : fake.seen()) EXPECT_EQ(request["authorization"], "Bearer " + key);

  // The job ends with completion, listing and erase, so the third request from the end is the
  // completion, however many health checks came before it.
  const json::Value request = fake.seen()[fake.seen().size() - 3];
  EXPECT_EQ(request["connection"], "close");
  EXPECT_EQ(request["content_type"], "application/json");
  // A key sent twice makes the parse fail here, where a lenient parser would let one value hide
  // the other.
  const json::Value body =
      json::parse_document(request["body"].get<std::string>(), json::DuplicateKeys::Refuse).value();
  // The count catches a sixth field that the checks below would not look for.
  EXPECT_EQ(body.size(), 5U);
  EXPECT_EQ(body["messages"], json::Value::parse(R"([{"role":"system","content":"System words."},
                                                     {"role":"user","content":"User words."}])"));
  // The type is checked apart from the value, because 0 and 0.0 can compare equal as numbers.
  EXPECT_TRUE(body["temperature"].is_number_integer());
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["max_tokens"], 77);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["cache_prompt"], true);

  // The next job reuses the server.
  const auto pid = fake.server_pid();
  ASSERT_TRUE(fake.generate());
  EXPECT_EQ(fake.server_pid(), pid);
}

TEST(LocalTextGeneration, RefusesBeforeAnyRequest) {
  RunningFake fake;
  const std::string limits = "Local generation input exceeds its size limit.";
  struct Case {
    const char* name;
    std::size_t system;
    std::size_t user;
    std::optional<std::string> error;
  };
  // Three limits meet here: 8,000 bytes for the system prompt, 24,000 for the user prompt and
  // 28,000 for both. 8,000 + 20,000 just fits; one byte more is refused though each prompt is
  // within its own limit. The last case breaks the smaller limits too, yet gets the message for
  // 200,000 together, so that check has to come first.
  const Case cases[] = {
      {"system prompt of 8,001 bytes", 8001, 10, limits},
      {"user prompt of 24,001 bytes", 10, 24001, limits},
      {"8,000 and 20,000 bytes", 8000, 20000, std::nullopt},
      {"8,000 and 20,001 bytes", 8000, 20001, limits},
      {"above 200,000 together", 100000, 100001, "The requested AI operation exceeds its text or output limit."},
  };
  for (const Case& c : cases) {
    // Without this the requests of the accepted third case would still be listed and fail the
    // empty check of the cases after it.
    fake.forget_requests(fake.runtime_dir());
    auto text = fake.generate(std::string(c.system, 's'), std::string(c.user, 'u'));
    if (c.error) {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().message, *c.error) << c.name;
      EXPECT_TRUE(fake.targets().empty()) << c.name;
    } else {
      EXPECT_TRUE(text) << c.name;
    }
  }

  auto smart = generate_with_local_text_model(fake.models.path(), "duzuvuvira-mini-q4_k_m", "s", "u", 8, fake.cancel);
  // Not installed comes first; the small model refuses even when installed.
  EXPECT_EQ(smart.error().message,
            "The selected notes model is not installed. Choose an installed model in Setup before generating notes.");
  fake.install_model("duzuvuvira-mini-q4_k_m");
  fake.activate();
  smart = generate_with_local_text_model(fake.models.path(), "duzuvuvira-mini-q4_k_m", "s", "u", 8, fake.cancel);
  EXPECT_EQ(smart.error().message, "Smart cleanup is available only through Clean dictation.");

  // This has to stay last, since the flag is never cleared. A job cancelled before it begins has
  // its own message, unlike one cancelled during its exchange.
  fake.cancel->store(true);
  EXPECT_EQ(fake.generate().error().message, "AI operation cancelled.");
}

TEST(LocalTextGeneration, ReplyRules) {
  RunningFake fake;
  // Starts the server; the slot would otherwise be empty and the value() calls below would fail.
  ASSERT_TRUE(fake.generate());
  // The lock lasts only to the end of the statement, so the address is copied out and the cases
  // talk to the server without holding the slot.
  const std::string base_url = lock_text_runtime().value()->value().base_url;
  const std::string key = lock_text_runtime().value()->value().api_key;
  const std::string incomplete = "Local model output was not complete.";
  struct Case {
    const char* name;
    json::Value completion;
    Result<std::string> result;
  };
  // Text counts from after the last closing think tag and is trimmed, so "a</think>b</think> c"
  // gives "c". A block that never closes is incomplete even with the finish reason "stop", while
  // spaces alone are a valid empty answer. The size limit is on the whole body: at 131,072 bytes
  // the expected text is that number less the bytes around the content, and one byte more is
  // refused.
  const Case cases[] = {
      {"think block then text", {{"body", completion_with("<think>plan</think>\n  Hello  ", "stop")}}, "Hello"},
      {"unclosed think block", {{"body", completion_with("<think>plan", "stop")}}, fail(incomplete)},
      {"text after the last closing tag", {{"body", completion_with("a</think>b</think> c", "stop")}}, "c"},
      {"spaces only", {{"body", completion_with("   ", "stop")}}, ""},
      {"stopped by length", {{"body", completion_with("Hello", "length")}}, fail(incomplete)},
      {"no finish reason", {{"body", completion_with("Hello", nullptr)}}, fail(incomplete)},
      {"content not text", {{"body", completion_with(42, "stop")}}, fail("Local model response did not contain text.")},
      {"no choices", {{"body", R"({"choices":[]})"}}, fail(incomplete)},
      {"HTTP 500", {{"status", 500}, {"body", R"({"error":"x"})"}}, fail("Local generation returned HTTP 500.")},
      {"not JSON", {{"body", "{\"choices\":"}}, fail("Local model returned invalid JSON.")},
      {"exactly 131,072 bytes",
       {{"body", completion_of_size(131072)}},
       std::string(131072 - completion_with("", "stop").size(), 'a')},
      {"131,073 bytes", {{"body", completion_of_size(131073)}}, fail("Local model response exceeded its size limit.")},
  };
  for (const Case& c : cases) {
    // The same server process serves all cases; only its script changes between them.
    fake.script({{"completion", c.completion}});
    LocalJobControl control{.deadline = job_deadline_in(60s)};
    GenerationCapture capture;
    auto text =
        run_local_chat_completion(base_url, key, json::Record{{"messages", json::Record::array()}}, control, &capture);
    // Both results become one string with a prefix, so a text that happens to read like an error
    // message cannot pass for that error, and a mismatch prints both sides.
    EXPECT_EQ(text ? "text: " + *text : "error: " + text.error().message,
              c.result ? "text: " + *c.result : "error: " + c.result.error().message)
        << c.name;
    // The status is captured for refused answers too: 500 in the HTTP 500 case, and 200 where the
    // script names none, even when the body is too large or not JSON.
    EXPECT_EQ(capture.status, c.completion.value("status", 200)) << c.name;
  }

  // The capture keeps what came back even when the answer is refused.
  fake.script({{"completion", {{"body", completion_with("Hello", "length")}}}});
  GenerationCapture capture;
  LocalJobControl control;
  EXPECT_FALSE(run_local_chat_completion(base_url, key, json::Record::object(), control, &capture));
  EXPECT_EQ(capture.content, "Hello");
  EXPECT_EQ(capture.finish_reason, "length");
  // The reply has no system_fingerprint, and the metadata shows it as null instead of leaving it
  // out. Comparing the dump also fixes the order of the keys.
  EXPECT_EQ(
      capture.response_metadata.dump(),
      R"({"model":"fake-model","usage":{"completion_tokens":2},"timings":{"predicted_ms":1.5},"system_fingerprint":null})");

  // A wrong key is refused by the server.
  EXPECT_EQ(run_local_chat_completion(base_url, "wrong", json::Record::object(), control).error().message,
            "Local generation returned HTTP 401.");
}

TEST(LocalTextGeneration, CancelEndsTheExchangeAndStillErasesTheSlots) {
  RunningFake fake;
  // Brings the server up first, so that there is a pid to compare with at the end.
  ASSERT_TRUE(fake.generate());
  const auto pid = fake.server_pid();
  // The server answers only after ten minutes, so an answer within the test can only be the
  // cancel's.
  fake.script({{"completion", {{"delay_ms", 600'000}}}});
  // The first job's completion request must be forgotten, or the thread below would find it at
  // once and cancel before the new request is sent.
  fake.forget_requests(fake.runtime_dir());
  // The flag is set only after the request has reached the server, which makes this a cancel in
  // the middle of an exchange and not a refusal beforehand.
  std::thread canceller([&] {
    if (fake.wait_for_request(fake.runtime_dir(), "/v1/chat/completions")) fake.cancel->store(true);
  });
  auto text = fake.generate();
  canceller.join();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "Local generation cancelled.");
  // The flag is still set while the listing and the erase are sent, so slot erasing must not obey
  // the job's cancel.
  EXPECT_EQ(fake.targets(),
            (std::vector<std::string>{"POST /v1/chat/completions", "GET /slots", "POST /slots/0?action=erase"}));
  EXPECT_EQ(fake.server_pid(), pid);
}

TEST(LocalTextGeneration, DeadlineDuringAnExchange) {
  RunningFake fake;
  ASSERT_TRUE(fake.generate());
  const std::string base_url = lock_text_runtime().value()->value().base_url;
  const std::string key = lock_text_runtime().value()->value().api_key;
  // Never answered within the test: only the deadline can end the exchange.
  fake.script({{"completion", {{"delay_ms", 600'000}}}});
  fake.forget_requests(fake.runtime_dir());
  // The deadline is measured on a clock the test moves by hand, so the sixty seconds pass in one
  // step.
  ManualClock clock = make_manual_clock();
  LocalJobControl control{.deadline = job_deadline_in(60s, clock)};
  // Time moves only once the request is at the server; moved earlier, the deadline would have
  // passed before the exchange began.
  std::thread advancer([&] {
    if (fake.wait_for_request(fake.runtime_dir(), "/v1/chat/completions")) advance(clock, 60s);
  });
  auto reply = exchange_with_local_text_server(base_url, key, "/v1/chat/completions", json::Record::object(), control);
  advancer.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Local cleanup reached its deadline.");
  EXPECT_EQ(job_time_left(control).error().message, "Local cleanup reached its deadline.");
  // A control without a deadline is no error: it succeeds with an empty value, meaning no limit.
  EXPECT_EQ(job_time_left(LocalJobControl{}).value(), std::nullopt);
}

TEST(LocalTextGeneration, SlotErasingStopsAServerItCannotWipe) {
  struct Case {
    const char* name;
    json::Value script;
    // The erase requests expected, in order. `kept` tells whether the server is still running
    // afterwards.
    std::vector<std::string> erases;
    bool kept;
  };
  // The listing is judged as a whole before anything is erased: with ids 0 and -1 not even slot 0
  // gets a request. An erase counts only if the reply confirms the same slot and has `n_erased`,
  // which may be 0. Whatever falls short of this costs the server its life.
  const Case cases[] = {
      {"one slot", json::Value::object(), {"/slots/0?action=erase"}, true},
      {"two slots",
       {{"slots", {{"body", R"([{"id":0},{"id":1}])"}}}},
       {"/slots/0?action=erase", "/slots/1?action=erase"},
       true},
      {"nothing erased is fine",
       {{"erase", {{"body", R"({"id_slot":0,"n_erased":0})"}}}},
       {"/slots/0?action=erase"},
       true},
      {"no slots", {{"slots", {{"body", "[]"}}}}, {}, false},
      {"not a list", {{"slots", {{"body", R"({"id":0})"}}}}, {}, false},
      {"negative id", {{"slots", {{"body", R"([{"id":0},{"id":-1}])"}}}}, {}, false},
      {"fractional id", {{"slots", {{"body", R"([{"id":1.5}])"}}}}, {}, false},
      {"discovery refused", {{"slots", {{"status", 503}}}}, {}, false},
      {"discovery too large", {{"slots", {{"body", "[" + std::string(65536, ' ') + "]"}}}}, {}, false},
      {"wrong slot confirmed",
       {{"erase", {{"body", R"({"id_slot":1,"n_erased":0})"}}}},
       {"/slots/0?action=erase"},
       false},
      {"no n_erased", {{"erase", {{"body", R"({"id_slot":0})"}}}}, {"/slots/0?action=erase"}, false},
      {"erase refused", {{"erase", {{"status", 500}}}}, {"/slots/0?action=erase"}, false},
  };
  RunningFake fake;
  for (const Case& c : cases) {
    // generate() erases slots itself, so the default script has to be back before it runs. It also
    // starts a new server when the previous case had the old one stopped.
    fake.script(json::Value::object());
    ASSERT_TRUE(fake.generate()) << c.name;
    fake.script(c.script);
    fake.forget_requests(fake.runtime_dir());
    // Read before the erase, because the slot may be empty afterwards.
    const pid_t pid = *fake.server_pid();
    {
      // The block releases the lock before server_pid() takes it again below.
      auto slot = lock_text_runtime();
      erase_llama_server_slots(**slot);
    }
    std::vector<std::string> erases;
    for (const auto& request : fake.seen()) {
      // Everything but the listing is collected, so a request of an unexpected kind fails the
      // comparison too.
      if (request["target"] != "/slots") erases.push_back(request["target"].get<std::string>());
    }
    EXPECT_EQ(erases, c.erases) << c.name;
    EXPECT_EQ(fake.server_pid().has_value(), c.kept) << c.name;
    // An empty slot is not enough: the process itself must have ended.
    EXPECT_EQ(process_gone(pid), !c.kept) << c.name;
  }
  // The temporary folder has content exactly as long as a server is kept. After the last case,
  // which stops it, both sides are true.
  EXPECT_EQ(testing::names_in(fake.temp.path()).empty(), !fake.server_pid());
}

}  // namespace
}  // namespace murmlet
