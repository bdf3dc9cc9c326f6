/*
 * Checks the OpenRouter code from two sides: first its pure steps (choosing an effort and a token
 * budget, building the request body, judging the answer), then whole calls over HTTPS to a
 * scripted server on 127.0.0.1. CloudFixture starts that server, puts its address into the shared
 * settings slot and stores a key, so it has to be alive while a call runs. A test scripts the
 * routes and, where it wants one, writes a model policy cache, then makes the call. Afterwards it
 * compares the returned text or error, the requests the server recorded and the cache file left in
 * the data folder.
 */
#include "ai/ai.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

#include "ai/openrouter_key.h"
#include "support/eventually.h"
#include "support/fake_keychain.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedResponse;

constexpr std::string_view kChatPath = "/api/v1/chat/completions";
constexpr std::string_view kModelsPath = "/api/v1/models";
// These sentences are spelled out here instead of being taken from the program, so a change of
// wording there fails the tests that compare against them.
constexpr std::string_view kIncompleteText =
    "The model did not return a complete text response. Try again or choose another model.";
constexpr std::string_view kEmptyText = "The model returned an empty or oversized text response.";
constexpr std::string_view kInvalidCompletionText = "OpenRouter returned an invalid completion.";
// Both are std::string, not string_view like the constants above, because they are joined to
// literals with +, for example into the Bearer header.
const std::string kProofKey = "sk-or-v1-proof0123456789";
const std::string kProofAccount = "0f8e7a52-3c1d-4b6e-9a2f-5d4c3b2a1908";

// A bad fixture does not stop the test: ADD_FAILURE marks it as failed, and the caller goes on
// with a default json::Value. With KeepLast, a repeated key takes its last value and is not an
// error.
json::Value parse_json(std::string_view text) {
  auto value = json::parse_document(text, json::DuplicateKeys::KeepLast);
  if (!value) ADD_FAILURE() << "bad fixture JSON: " << value.error().reason << " in " << text;
  return value ? std::move(*value) : json::Value();
}

// When the value cannot be written the result is a marker text, so a comparison against expected
// JSON fails visibly and no empty result is read.
std::string compact_value(const json::Value& value) { return json::write_compact(value).value_or("<unwritable>"); }

// Builds an answer with one choice, finish reason stop and the given content. It goes through the
// JSON writer, so line breaks and quotes in the content come out escaped and callers can pass raw
// text.
std::string chat_answer(std::string_view content) {
  json::Value answer = {
      {"choices",
       json::Value::array({{{"finish_reason", "stop"}, {"message", {{"content", content}, {"role", "assistant"}}}}})}};
  return compact_value(answer);
}

// ---- The effort choice ----

ModelReasoning reasoning(bool mandatory, bool default_enabled, std::vector<std::string> supported,
                         std::optional<std::uint32_t> max_completion_tokens = std::nullopt,
                         std::optional<std::string> default_effort = std::nullopt) {
  // The helper takes its arguments in another order than the struct's fields: default_effort comes
  // last here but third in ModelReasoning, so that most rows can leave it out.
  return ModelReasoning{mandatory, default_enabled, std::move(default_effort), std::move(supported),
                        max_completion_tokens};
}

// A recommended effort is matched to the nearest one the model supports, and an empty list leaves
// it as it is. On a mandatory model "none" is no candidate, so with none and low on offer the
// choice is low. If the recommendation is missing or no known word, the default path decides: the
// model's default effort if listed, else the last listed entry. A model that offers only "none"
// also lands there, and its listed default "none" is then sent after all.
TEST(ReasoningEffortChoice, FollowsTheRecommendationOrTheModelDefault) {
  struct Case {
    const char* what;
    std::uint32_t limit;
    std::optional<ModelReasoning> reasoning;
    std::optional<std::string> recommended;
    EffortChoice expected;
  };
  // The budget is the limit divided by one minus the effort's share, rounded up, raised to 8,192
  // and then held under a cap. The cap is 32,768 without maxCompletionTokens, otherwise that
  // number but at most 128,000, and it does not fall below the limit. So xhigh at 4,000 wishes
  // 4,000 / 0.05 = 80,000 and gets 32,768, while with maxCompletionTokens 1,000 it gets 4,000,
  // which shows the cap beating the 8,192 floor. The default path does not scale: it gives 8,192
  // even under a limit of 20,000.
  const Case cases[] = {
      {"high, limit 600: 1 - 0.8 is a little below 0.2, wish 3,001, raised to 8,192",
       600,
       reasoning(false, false, {}),
       "high",
       {"high", 8'192}},
      {"high, limit 4,000: wish 20,001 under the 32,768 cap",
       4'000,
       reasoning(false, false, {}),
       "high",
       {"high", 20'001}},
      {"high, limit 4,000, maxCompletionTokens 16,000",
       4'000,
       reasoning(false, false, {}, 16'000),
       "high",
       {"high", 16'000}},
      {"low, limit 4,000: exactly 5,000, raised to 8,192", 4'000, reasoning(false, false, {}), "low", {"low", 8'192}},
      {"xhigh, limit 4,000: wish 80,000", 4'000, reasoning(false, false, {}), "xhigh", {"xhigh", 32'768}},
      {"xhigh, maxCompletionTokens 200,000: cap 128,000",
       4'000,
       reasoning(false, false, {}, 200'000),
       "xhigh",
       {"xhigh", 80'000}},
      {"xhigh, maxCompletionTokens 1,000: cap is the limit",
       4'000,
       reasoning(false, false, {}, 1'000),
       "xhigh",
       {"xhigh", 4'000}},
      {"max: a wish beyond 32 bits saturates, the cap is the limit",
       4'000'000'000u,
       reasoning(false, false, {}, 200'000),
       "max",
       {"max", 4'000'000'000u}},
      {"medium between high and low: the lower effort wins the tie",
       1'000,
       reasoning(false, false, {"high", "low"}),
       "medium",
       {"low", 8'192}},
      {"medium with xhigh and low: low is nearer",
       1'000,
       reasoning(false, false, {"xhigh", "low"}),
       "medium",
       {"low", 8'192}},
      {"words that are not efforts are no candidates",
       1'000,
       reasoning(false, false, {"High", "extreme", "minimal"}),
       "high",
       {"minimal", 8'192}},
      {"none on a mandatory model with none and low: low",
       1'000,
       reasoning(true, false, {"none", "low"}),
       "none",
       {"low", 8'192}},
      {"none on a mandatory model without efforts or default: no effort, 8,192",
       1'000,
       reasoning(true, false, {}),
       "none",
       {std::nullopt, 8'192}},
      {"none on a mandatory model offering only none: the default path",
       1'000,
       reasoning(true, false, {"none"}, std::nullopt, "none"),
       "none",
       {"none", 8'192}},
      {"none on a model that may switch reasoning off: budget is the limit",
       1'000,
       reasoning(false, false, {}),
       "none",
       {"none", 1'000}},
      {"no recommendation, on by default, minimal and low: low at 8,192",
       20'000,
       reasoning(false, true, {"minimal", "low"}),
       std::nullopt,
       {"low", 8'192}},
      {"no recommendation, off by default: no effort, the limit",
       20'000,
       reasoning(false, false, {"low"}),
       std::nullopt,
       {std::nullopt, 20'000}},
      {"a recommendation that is no effort word takes the default path",
       20'000,
       reasoning(true, false, {"xhigh", "high"}),
       "turbo",
       {"high", 8'192}},
      {"default path: the default effort when listed",
       20'000,
       reasoning(true, false, {"xhigh", "max"}, std::nullopt, "xhigh"),
       std::nullopt,
       {"xhigh", 8'192}},
      {"default path: else the last entry",
       20'000,
       reasoning(true, false, {"xhigh", "max"}, std::nullopt, "none"),
       std::nullopt,
       {"max", 8'192}},
      {"default path without efforts: the default effort",
       20'000,
       reasoning(false, true, {}, std::nullopt, "medium"),
       std::nullopt,
       {"medium", 8'192}},
      {"no reasoning record, whatever the recommendation", 3'000, std::nullopt, "high", {std::nullopt, 3'000}},
      {"no reasoning record and no recommendation", 3'000, std::nullopt, std::nullopt, {std::nullopt, 3'000}},
  };
  // The trace names the row in a failure message, and EXPECT lets the remaining rows run after one
  // has failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_reasoning_effort(c.limit, c.reasoning, c.recommended), c.expected);
  }
}

// The table's order is part of the check: the enum counts from max = 0 down to none = 6, so a
// larger number means less effort. Reordering the enum breaks the index comparison below.
TEST(ReasoningEffortChoice, WordsIndicesAndShares) {
  const std::pair<std::string_view, double> words[] = {{"max", 0.95}, {"xhigh", 0.95},  {"high", 0.8}, {"medium", 0.5},
                                                       {"low", 0.2},  {"minimal", 0.1}, {"none", 0.0}};
  for (std::size_t index = 0; index < std::size(words); ++index) {
    auto [word, share] = words[index];
    SCOPED_TRACE(word);
    auto effort = parse_reasoning_effort(word);
    ASSERT_TRUE(effort.has_value());
    EXPECT_EQ(static_cast<std::size_t>(*effort), index);
    EXPECT_EQ(reasoning_effort_word(*effort), word);
    // Exact comparison of doubles works here because both sides come from the same decimal literal
    // and nothing is computed in between.
    EXPECT_EQ(reasoning_share(word), share);
  }
  EXPECT_EQ(parse_reasoning_effort("High"), std::nullopt);
  // An unknown word is given the highest share, the one of max and xhigh, so it reserves the most
  // room for reasoning and not none.
  EXPECT_EQ(reasoning_share("turbo"), 0.95);
  // Being mandatory rules out "none" and leaves minimal allowed. The empty supported list given
  // here restricts nothing by itself.
  EXPECT_FALSE(effort_allowed(reasoning(true, false, {}), ReasoningEffort::none));
  EXPECT_TRUE(effort_allowed(reasoning(true, false, {}), ReasoningEffort::minimal));
  EXPECT_TRUE(effort_allowed(reasoning(false, true, {}), ReasoningEffort::none));
}

// ---- The body and the answer ----

TEST(ChatRequestBody, MembersComeInByteOrder) {
  // The body is compared as one exact string, so the order of members counts as well as their
  // values: max_tokens sorts before messages, messages before model. The quotes in the user text
  // show that content is escaped.
  EXPECT_EQ(compact_value(build_chat_request_body("v/think", "Be brief.", "Hi \"you\"", 20'001, "high")),
            R"({"max_tokens":20001,"messages":[{"content":"Be brief.","role":"system"},)"
            R"({"content":"Hi \"you\"","role":"user"}],"model":"v/think","provider":{"data_collection":"deny"},)"
            R"("reasoning":{"effort":"high"},"stream":false})");
  // An empty system text is still sent as a message of its own, so the user text stays the second
  // one. Without an effort the reasoning member is left out entirely, not sent as null.
  EXPECT_EQ(compact_value(build_chat_request_body("v/plain", "", "x", 300, std::nullopt)),
            R"({"max_tokens":300,"messages":[{"content":"","role":"system"},{"content":"x","role":"user"}],)"
            R"("model":"v/plain","provider":{"data_collection":"deny"},"stream":false})");
  // A stray byte cannot make the body unwritable.
  EXPECT_EQ(build_chat_request_body("v/plain", "a\xff", "b", 1, std::nullopt)["messages"][0]["content"],
            "a\xEF\xBF\xBD");
}

// There are three kinds of refusal: a wrong outer shape (no object, or not exactly one choice) is
// an invalid completion, a choice that did not finish properly is incomplete, and missing, blank
// or too long content is empty or oversized. Several rows carry the usable content "a" next to the
// fault, so they fail if the fault is overlooked and the text returned.
TEST(ChatAnswer, AcceptsOnlyOneFinishedTextChoice) {
  // The two sides of the limit: 65,536 bytes are still accepted, one byte more is refused.
  const std::string big(65'537, 'a');
  const std::string largest(65'536, 'a');
  struct Case {
    const char* what;
    std::string answer;
    std::string expected;  // "text: …" or "error: …"
  };
  auto failed = [](std::string_view text) { return "error: " + std::string(text); };
  // A tool_calls member only counts when it holds a call: an empty array and null both pass. The
  // blank row and the trimmed row use Unicode spaces such as U+00A0, U+3000 and U+2003, so
  // trimming that knows only ASCII blanks would fail them.
  const Case cases[] = {
      {"not an object", "[]", failed(kInvalidCompletionText)},
      {"no choices", "{}", failed(kInvalidCompletionText)},
      {"choices not an array", R"({"choices":{}})", failed(kInvalidCompletionText)},
      {"no choice", R"({"choices":[]})", failed(kInvalidCompletionText)},
      {"two choices",
       R"({"choices":[{"finish_reason":"stop","message":{"content":"a"}},{"finish_reason":"stop","message":{"content":"b"}}]})",
       failed(kInvalidCompletionText)},
      {"a top-level error", R"({"choices":[{"finish_reason":"stop","message":{"content":"a"}}],"error":{"code":1}})",
       failed(kIncompleteText)},
      {"a choice that is no object", R"({"choices":["a"]})", failed(kIncompleteText)},
      {"a choice error", R"({"choices":[{"error":{},"finish_reason":"stop","message":{"content":"a"}}]})",
       failed(kIncompleteText)},
      {"no finish reason", R"({"choices":[{"message":{"content":"a"}}]})", failed(kIncompleteText)},
      {"a finish reason that is no string", R"({"choices":[{"finish_reason":1,"message":{"content":"a"}}]})",
       failed(kIncompleteText)},
      {"content_filter", R"({"choices":[{"finish_reason":"content_filter","message":{"content":"a"}}]})",
       failed("The model declined to produce text for this request. Try different text or another model.")},
      {"length", R"({"choices":[{"finish_reason":"length","message":{"content":"a"}}]})",
       failed("The model used its output budget before finishing, possibly on reasoning. Try again or choose "
              "another model.")},
      {"tool_calls as the reason", R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"a"}}]})",
       failed(kIncompleteText)},
      {"one tool call", R"({"choices":[{"finish_reason":"stop","message":{"content":"a","tool_calls":[{"id":"t"}]}}]})",
       failed(kIncompleteText)},
      {"an empty tool_calls array",
       R"({"choices":[{"finish_reason":"stop","message":{"content":"a","tool_calls":[]}}]})", "text: a"},
      {"null tool_calls", R"({"choices":[{"finish_reason":"stop","message":{"content":"a","tool_calls":null}}]})",
       "text: a"},
      {"no message", R"({"choices":[{"finish_reason":"stop"}]})", failed(kEmptyText)},
      {"content not a string", R"({"choices":[{"finish_reason":"stop","message":{"content":["a"]}}]})",
       failed(kEmptyText)},
      {"blank content", chat_answer(" \n\t\u00a0\u3000 "), failed(kEmptyText)},
      {"65,537 bytes", chat_answer(big), failed(kEmptyText)},
      {"65,536 bytes", chat_answer(largest), "text: " + largest},
      {"a good answer, trimmed", chat_answer("\u2003 Fixed text.\n\n"), "text: Fixed text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = read_chat_answer(parse_json(c.answer));
    // The prefix keeps the two outcomes apart: an error sentence returned as text by mistake would
    // not match a row that expects the error.
    EXPECT_EQ(text ? "text: " + *text : "error: " + text.error().message, c.expected);
  }
}

// ---- Against the fake OpenRouter ----

OpenRouterSettings fake_settings(std::uint16_t port, const testing::TestCertificates& certificates) {
  // The server's certificate comes from an authority made for the test, so the client has to be
  // told its file or the handshake would be refused. The port differs from fixture to fixture, as
  // each starts its own server.
  OpenRouterSettings settings;
  settings.api_base = fmt::format("https://127.0.0.1:{}", port);
  settings.maker_origin = "https://maker.example.invalid";
  settings.certificate_authority_file = certificates.authority_file.string();
  return settings;
}

// The fake OpenRouter, the program's settings pointing at it, a data folder connected through
// the fake keychain.
struct CloudFixture {
  // A test can change the settings through adjust before they go into the slot. The constructor
  // body runs once all members exist, so the data folder and the keychain are ready to take the
  // account file and the key.
  explicit CloudFixture(std::function<void(OpenRouterSettings&)> adjust = {})
      : certificates(testing::make_test_certificates(temp.path(), {"localhost"})),
        server(certificates),
        settings(adjusted(fake_settings(server.port(), certificates), adjust)),
        slot(openrouter_settings_slot(), settings) {
    // The file in the data folder names only the account. The key itself lies in the keychain
    // under the same account, so both entries have to agree for the program to count as connected.
    testing::write_file(data.path() / kOpenRouterKeyFileName,
                        "{\n  \"version\": 1,\n  \"account\": \"" + kProofAccount + "\"\n}");
    keychain.put(std::string(kOpenRouterKeychainService), kProofAccount, kProofKey);
  }
  // Runs while the settings member is still being initialised, so it works on its own copy and
  // touches no member. An empty function leaves the settings unchanged.
  static OpenRouterSettings adjusted(OpenRouterSettings settings, const std::function<void(OpenRouterSettings&)>& f) {
    if (f) f(settings);
    return settings;
  }

  // Setting a route again replaces its earlier answer, which lets one test send several requests
  // with a different answer for each.
  void answer_chat(ScriptedResponse response) { server.route("POST", std::string(kChatPath), std::move(response)); }
  void answer_models(ScriptedResponse response) { server.route("GET", std::string(kModelsPath), std::move(response)); }
  // The moves empty only the list handed out for this call. The server keeps its own record, so a
  // test can count the same target again later, and counts grow over the whole life of the
  // fixture.
  std::vector<RecordedRequest> requests_to(std::string_view target) const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& request : server.requests()) {
      if (request.target == target) found.push_back(std::move(request));
    }
    return found;
  }
  // ASSERT_TRUE returns from this function only. If the write fails the test is marked as failed
  // but still runs on, without the cache it wanted.
  void write_cache(PolicyCache cache) const {
    ASSERT_TRUE(write_model_policy_file(store, model_policy_path(store), cache).has_value());
  }

  // The order of these members matters, since they are initialised from top to bottom: the
  // certificates need the temp folder, the server needs the certificates, the settings need the
  // server's port, and the slot takes the finished settings. Destruction runs the other way, so
  // the slot is gone before the server stops.
  testing::TempDir temp;
  testing::TestCertificates certificates;
  testing::HttpsTestServer server;
  OpenRouterSettings settings;
  ScopedSlotValue<OpenRouterSettings> slot;
  testing::TempDir data;
  // canonical needs an existing folder, so data has to be declared above store.
  DataStore store = make_data_store(std::filesystem::canonical(data.path()));
  testing::FakeKeychain keychain;
};

// A fresh cache that knows "v/think" as a reasoning model recommended at "high".
PolicyCache fresh_cache() {
  // The three proofreader entries differ in what the tests need: v/think supports reasoning,
  // v/plain does not, and v/paid has the flag set that makes the proofreader ask for training
  // consent. Tests make the cache stale by moving fetched_at, which counts Unix seconds, into the
  // past.
  PolicyCache cache;
  cache.fetched_at = unix_time_seconds();
  cache.models["v/think"] = ModelReasoning{false, false, std::nullopt, {"high", "low"}, std::nullopt};
  cache.proofreader_models["v/think"] = ProofreaderModelPolicy{{"max_tokens", "reasoning"}, false};
  cache.proofreader_models["v/plain"] = ProofreaderModelPolicy{{"max_tokens"}, false};
  cache.proofreader_models["v/paid"] = ProofreaderModelPolicy{{}, true};
  cache.recommended_efforts = EffortTable{{"v/think", "high"}};
  return cache;
}

// The list knows neither v/think nor v/plain. A successful refetch therefore drops them from the
// proofreader table, which the stale cache case below depends on.
constexpr std::string_view kModelList =
    R"({"data":[{"id":"v/listed","supported_parameters":["reasoning","temperature"]},{"id":"v/other"}]})";

// Each row breaks one condition, except the one that has both too much text and no model and shows
// that the limit is checked first. The scripted answer would come back if a request slipped
// through.
TEST(CloudChat, RefusesBeforeAnyTraffic) {
  CloudFixture fake;
  fake.write_cache(fresh_cache());
  fake.answer_chat(testing::json_response(200, chat_answer("never")));
  struct Case {
    const char* what;
    std::string model;
    std::size_t system_bytes;
    std::size_t user_bytes;
    bool cancelled;
    bool connected;
    std::string text;
  };
  // The limit counts both texts together: 100,000 + 100,001 = 200,001 is one byte too many, though
  // neither part alone is over it.
  const Case cases[] = {
      {"cancelled", "v/think", 10, 10, true, true, std::string(kAiCancelledText)},
      {"200,001 bytes", "v/think", 100'000, 100'001, false, true,
       "The requested AI operation exceeds its text or output limit."},
      {"the limit before the model", "", 200'001, 0, false, true,
       "The requested AI operation exceeds its text or output limit."},
      {"no model", "", 1, 1, false, true, "Choose an OpenRouter model before using it."},
      {"not a model id", "https://v/think", 1, 1, false, true, "Choose a text model from the OpenRouter model list."},
      {"not connected", "v/think", 1, 1, false, false, "Connect to OpenRouter before using a cloud model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture and nothing puts the key file back, so the row that is not
    // connected has to stay last.
    if (!c.connected) std::filesystem::remove(fake.data.path() / kOpenRouterKeyFileName);
    std::atomic<bool> cancel{c.cancelled};
    auto text = complete_with_openrouter(fake.store, c.model, std::string(c.system_bytes, 's'),
                                         std::string(c.user_bytes, 'u'), 1'000, cancel);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, c.text);
    // Counts connections, not requests, so even a handshake without a request would show. The
    // count covers the earlier rows too and has to stay at zero throughout.
    EXPECT_EQ(fake.server.accepted_connections(), 0u);
  }
}

TEST(CloudChat, SendsTheBodyWithTheKeyAndReadsTheAnswer) {
  CloudFixture fake;
  fake.write_cache(fresh_cache());
  fake.answer_chat(testing::json_response(200, chat_answer("  The notes.\n")));
  std::atomic<bool> cancel{false};

  auto text = complete_with_openrouter(fake.store, "v/think", "Summarise.", "Meeting text", 4'000, cancel);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, "The notes.");

  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 1u) << "a fresh cache needs no model list";
  RecordedRequest request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kChatPath);
  // Header names are looked up in lower case. A header that was not sent reads as an empty string
  // here and fails the comparison.
  EXPECT_EQ(request.headers["authorization"], "Bearer " + kProofKey);
  EXPECT_EQ(request.headers["content-type"], "application/json");
  EXPECT_EQ(request.headers["user-agent"], "Murmlet");
  EXPECT_EQ(request.headers["http-referer"], "https://maker.example.invalid");
  EXPECT_EQ(request.headers["x-openrouter-title"], "Murmlet");
  // "high" between the supported high and low, 4,000 ÷ 0.2 rounded up.
  EXPECT_EQ(request.body,
            R"({"max_tokens":20001,"messages":[{"content":"Summarise.","role":"system"},)"
            R"({"content":"Meeting text","role":"user"}],"model":"v/think","provider":{"data_collection":"deny"},)"
            R"("reasoning":{"effort":"high"},"stream":false})");

  // A model the cache does not know: no effort, the caller's limit.
  fake.answer_chat(testing::json_response(200, chat_answer("ok")));
  ASSERT_TRUE(complete_with_openrouter(fake.store, "v/unknown", "s", "u", 700, cancel).has_value());
  EXPECT_EQ(fake.server.requests().back().body,
            R"({"max_tokens":700,"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],)"
            R"("model":"v/unknown","provider":{"data_collection":"deny"},"stream":false})");

  // The answer's checks and the client's sentences come through.
  fake.answer_chat(testing::json_response(200, R"({"choices":[]})"));
  EXPECT_EQ(complete_with_openrouter(fake.store, "v/think", "s", "u", 700, cancel).error().message,
            kInvalidCompletionText);
  // Two layers produce the messages: the row above is a 200 whose content is refused, this one an
  // HTTP status that is turned into a sentence without looking at choices.
  fake.answer_chat(testing::json_response(402, "{}"));
  EXPECT_EQ(complete_with_openrouter(fake.store, "v/think", "s", "u", 700, cancel).error().message,
            "OpenRouter needs more account credit before this model can run.");
}

// The accepted side of the text limit: 100,000 + 100,000 is exactly 200,000 bytes. The two texts
// use different letters, so swapped messages would be noticed.
TEST(CloudChat, TakesTwoHundredThousandBytesOfText) {
  CloudFixture fake;
  fake.write_cache(fresh_cache());
  fake.answer_chat(testing::json_response(200, chat_answer("ok")));
  std::atomic<bool> cancel{false};
  const std::string system(100'000, 's');
  const std::string user(100'000, 'u');
  ASSERT_TRUE(complete_with_openrouter(fake.store, "v/plain", system, user, 500, cancel).has_value());
  auto requests = fake.requests_to(kChatPath);
  ASSERT_EQ(requests.size(), 1u);
  json::Value sent = parse_json(requests[0].body);
  EXPECT_EQ(sent["messages"][0]["content"], system);
  EXPECT_EQ(sent["messages"][1]["content"], user);
}

TEST(CloudChat, StaleCacheIsRefetchedOnceWithThePolicyTimeOut) {
  // The policy fetch hangs: only its own short time-out lets the chat go on. Short, but time enough
  // for a starved machine's handshake to put the request on the server.
  CloudFixture fake([](OpenRouterSettings& settings) { settings.policy_models_timeout = 3s; });
  fake.answer_chat(testing::json_response(200, chat_answer("ok")));
  fake.answer_models(testing::hanging_response());
  std::atomic<bool> cancel{false};

  PolicyCache stale = fresh_cache();
  // The tests treat a cache as stale after six hours: 21,600 seconds plus one.
  stale.fetched_at -= 21'601;
  fake.write_cache(stale);
  // The call has to sit out the hanging list request first and may then send the chat, so a
  // success here means the failed refresh did not fail the chat.
  auto text = complete_with_openrouter(fake.store, "v/think", "s", "u", 4'000, cancel);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The server records each request on the thread of its connection: the hanging fetch's thread
  // may not have run yet. The answered chat was recorded before its answer went out.
  EXPECT_TRUE(testing::eventually([&] { return fake.requests_to(kModelsPath).size() == 1u; }))
      << "the hanging policy fetch at the server";
  EXPECT_EQ(fake.requests_to(kChatPath).size(), 1u);
  // The failed refresh kept the tables, so the effort still comes from them.
  EXPECT_EQ(parse_json(fake.requests_to(kChatPath)[0].body)["reasoning"]["effort"], "high");

  // Now stamped fresh: no further list request.
  ASSERT_TRUE(complete_with_openrouter(fake.store, "v/think", "s", "u", 4'000, cancel).has_value());
  EXPECT_EQ(fake.requests_to(kModelsPath).size(), 1u);
  EXPECT_EQ(fake.requests_to(kChatPath).size(), 2u);

  // With no cache at all the list is fetched, and a list that answers rebuilds it. It answers
  // under the program's own time-out: a starved machine's handshake alone may outlast the short one.
  std::filesystem::remove(model_policy_path(fake.store));
  // replace swaps the whole settings value, so the copy has to start from the fixture's settings.
  // Starting from default ones would lose the server's address and its certificate authority.
  OpenRouterSettings usual_policy = fake.settings;
  usual_policy.policy_models_timeout = OpenRouterSettings{}.policy_models_timeout;
  (void)openrouter_settings_slot().replace(usual_policy);
  fake.answer_models(testing::json_response(200, std::string(kModelList)));
  ASSERT_TRUE(complete_with_openrouter(fake.store, "v/listed", "s", "u", 4'000, cancel).has_value());
  // The count includes the hanging fetch from the first part: one from then and one now.
  EXPECT_EQ(fake.requests_to(kModelsPath).size(), 2u);
  auto rebuilt = load_model_policy_cache(fake.store);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_TRUE(rebuilt->proofreader_models.contains("v/listed"));
}

TEST(CloudChat, CancelEndsASlowAnswerAndDiscardsALateOne) {
  {
    SCOPED_TRACE("a cancel while the answer is awaited");
    CloudFixture fake;
    fake.write_cache(fresh_cache());
    fake.answer_chat(testing::hanging_response());
    std::atomic<bool> cancel{false};
    // Holds the clock's tick count, because the stamp is written on the other thread and a plain
    // integer can be stored atomically. It is turned back into a time point below.
    std::atomic<std::chrono::steady_clock::time_point::rep> set_at{0};
    // Waits until the request has reached the server, so the cancel hits a running call and not
    // the check before sending. If the wait fails, the cancel is still set and the call below can
    // end.
    std::thread canceller([&] {
      EXPECT_TRUE(testing::eventually([&] { return !fake.server.requests().empty(); }, testing::kProcessWaitBound))
          << "the request at the server";
      // The stamp has to come before the cancel. The other way round the call could return before
      // the time is taken, and the measured delay would be too short.
      set_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
      cancel.store(true, std::memory_order_release);
    });
    auto text = complete_with_openrouter(fake.store, "v/think", "s", "u", 1'000, cancel);
    const auto returned_at = std::chrono::steady_clock::now();
    // The join has to come before the first ASSERT: an early return with a joinable std::thread
    // would end the whole test program through std::terminate. It also makes sure that set_at has
    // been written.
    canceller.join();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, kAiCancelledText);
    // Ended by a 100 ms wake-up, not by the chat's time-out of two minutes: the bound tells the two
    // apart however long a starved machine keeps the waking thread from running.
    EXPECT_LT(returned_at - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(set_at.load())),
              testing::kThreadWaitBound);
  }
  {
    SCOPED_TRACE("a cancel that arrives with the answer");
    CloudFixture fake;
    fake.write_cache(fresh_cache());
    std::atomic<bool> cancel{false};
    // The handler sets the flag before it returns its answer, so the cancel is in place before the
    // client can have read a complete and valid answer. The result must still be the cancelled
    // text.
    fake.server.route("POST", std::string(kChatPath), [&](const RecordedRequest&) {
      cancel.store(true, std::memory_order_release);
      return testing::json_response(200, chat_answer("too late"));
    });
    auto text = complete_with_openrouter(fake.store, "v/think", "s", "u", 1'000, cancel);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, kAiCancelledText);
    EXPECT_EQ(fake.requests_to(kChatPath).size(), 1u);
  }
}

TEST(CloudChat, TranscriptionChunkSendsItsBodyUnderItsOwnTimeOut) {
  CloudFixture fake;
  // The members are given with model first, yet the server is expected to see messages first: this
  // body is written in sorted key order too.
  const json::Value body = {{"model", "v/listen"}, {"messages", json::Value::array()}};
  std::atomic<bool> cancel{false};
  fake.answer_chat(testing::json_response(200, R"({"choices":[{"text":"heard"}]})"));
  // Takes the key and a finished body directly and hands back the answer as parsed JSON. The
  // answer used here has neither finish_reason nor message, which the checks on a chat answer
  // would refuse.
  auto answer = transcribe_chunk_with_openrouter(kProofKey, body, cancel);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, parse_json(R"({"choices":[{"text":"heard"}]})"));
  auto requests = fake.requests_to(kChatPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"messages":[],"model":"v/listen"})");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + kProofKey);
  EXPECT_EQ(requests[0].headers["x-openrouter-title"], "Murmlet");

  // Only the answer that never comes is cut short, and that to a time-out a starved machine's
  // handshake and request still fit in: the answer above keeps the program's own time-out.
  OpenRouterSettings short_chunks = fake.settings;
  short_chunks.transcription_chunk_timeout = 3s;
  (void)openrouter_settings_slot().replace(short_chunks);
  fake.answer_chat(testing::hanging_response());
  auto timed_out = transcribe_chunk_with_openrouter(kProofKey, body, cancel);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "OpenRouter timed out. Try again.");

  cancel.store(true);
  EXPECT_EQ(transcribe_chunk_with_openrouter(kProofKey, body, cancel).error().message, kAiCancelledText);
  // The server records the hanging request on its own thread; the client may have come back first.
  EXPECT_TRUE(testing::eventually([&] { return fake.requests_to(kChatPath).size() == 2u; }))
      << "the hanging request at the server";
  // One answered chunk and one hanging chunk make two. A request from the cancelled call would
  // make it three.
  EXPECT_EQ(fake.requests_to(kChatPath).size(), 2u) << "the cancelled call sent nothing";
}

// ---- The proofreader ----

std::string proofreader_body(std::string_view model, std::optional<std::string_view> effort,
                             std::string_view data_collection = "deny") {
  // Doubled braces are fmt's escape for a single one. The reasoning part brings its own trailing
  // comma, so without an effort it vanishes and the JSON stays valid. The budget is 8,192 and the
  // temperature 0 whatever the model.
  return fmt::format(R"({{"max_tokens":8192,"messages":[{{"content":"Proofread.","role":"system"}},)"
                     R"({{"content":"teh text","role":"user"}}],"model":"{}","provider":{{"data_collection":"{}"}},)"
                     R"({}"stream":false,"temperature":0}})",
                     model, data_collection, effort ? fmt::format(R"("reasoning":{{"effort":"{}"}},)", *effort) : "");
}

// With none there is neither a cache file nor a cache in the request. Fresh and stale use the same
// tables and differ only in the time stamp.
enum class CacheState { none, fresh, stale };

TEST(ProofreaderRequestTest, FetchesPolicyOnlyWhenNeededAndHonoursConsent) {
  // Rows set only what differs from these defaults: a fresh cache, no consent, a list that answers
  // 200 and no request for it. An empty code means the call has to succeed, and false in
  // cache_kept means the file is not compared.
  struct Case {
    const char* what;
    std::string model;
    CacheState cache = CacheState::fresh;
    bool consent = false;
    int list_status = 200;
    std::string list = std::string(kModelList);
    bool cancel = false;
    bool stop = false;
    bool deadline_passed = false;
    std::size_t list_requests = 0;
    std::optional<std::string> body;  // the chat body sent; none: no chat request
    std::optional<std::string> code;  // the error, else the answer
    bool cache_lists_model_after = false;
    bool cache_kept = false;  // the file is the one the test wrote
  };
  // A refusal for deadline, cancel or stop sends nothing at all, and cancel wins over stop. An
  // unknown or stale model costs one list request; if that fails, the old tables still give the
  // effort. v/model-training and v/contributor:beta stand in neither cache nor list, so their ids
  // alone make consent necessary. Consent turns data_collection to "allow" only for models that
  // need it: v/plain stays at "deny". In the stale row the new list lacks v/think, so its effort
  // disappears as well.
  const Case cases[] = {
      {.what = "a deadline already past",
       .model = "v/think",
       .deadline_passed = true,
       .code = "deadline_exceeded",
       .cache_lists_model_after = true,
       .cache_kept = true},
      {.what = "cancel with stop",
       .model = "v/think",
       .cancel = true,
       .stop = true,
       .code = std::string(kAiCancelledText),
       .cache_lists_model_after = true,
       .cache_kept = true},
      {.what = "stop",
       .model = "v/think",
       .stop = true,
       .code = "stopped",
       .cache_lists_model_after = true,
       .cache_kept = true},
      {.what = "a fresh cache with reasoning",
       .model = "v/think",
       .body = proofreader_body("v/think", "low"),
       .cache_lists_model_after = true,
       .cache_kept = true},
      {.what = "a fresh cache without reasoning",
       .model = "v/plain",
       .body = proofreader_body("v/plain", {}),
       .cache_lists_model_after = true,
       .cache_kept = true},
      {.what = "a fresh cache lacking the model, listed by the service",
       .model = "v/listed",
       .list_requests = 1,
       .body = proofreader_body("v/listed", "low"),
       .cache_lists_model_after = true},
      {.what = "a fresh cache lacking the model, and so does the list",
       .model = "v/absent",
       .list_requests = 1,
       .body = proofreader_body("v/absent", {})},
      {.what = "a stale cache",
       .model = "v/think",
       .cache = CacheState::stale,
       .list_requests = 1,
       .body = proofreader_body("v/think", {}),
       .cache_lists_model_after = false},
      {.what = "no cache",
       .model = "v/listed",
       .cache = CacheState::none,
       .list_requests = 1,
       .body = proofreader_body("v/listed", "low"),
       .cache_lists_model_after = true},
      {.what = "a 503 on the list still sends the chat",
       .model = "v/think",
       .cache = CacheState::stale,
       .list_status = 503,
       .list_requests = 1,
       .body = proofreader_body("v/think", "low"),
       .cache_lists_model_after = true,
       .cache_kept = true},
      {.what = "a list answer without data writes nothing",
       .model = "v/absent",
       .list = R"({"error":{"code":500}})",
       .list_requests = 1,
       .body = proofreader_body("v/absent", {}),
       .cache_kept = true},
      {.what = "a training id without consent",
       .model = "v/model-training",
       .list_requests = 1,
       .code = "training_consent_required"},
      {.what = "a contributor id with consent",
       .model = "v/contributor:beta",
       .consent = true,
       .list_requests = 1,
       .body = proofreader_body("v/contributor:beta", {}, "allow")},
      {.what = "a training policy without consent",
       .model = "v/paid",
       .code = "training_consent_required",
       .cache_lists_model_after = true,
       .cache_kept = true},
      {.what = "a training policy with consent",
       .model = "v/paid",
       .consent = true,
       .body = proofreader_body("v/paid", {}, "allow"),
       .cache_lists_model_after = true,
       .cache_kept = true},
      {.what = "consent for a model that needs none",
       .model = "v/plain",
       .consent = true,
       .body = proofreader_body("v/plain", {}),
       .cache_lists_model_after = true,
       .cache_kept = true},
  };
  const std::string answer = chat_answer("the text");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row, so request counts start at zero and no cache file is carried
    // over.
    CloudFixture fake;
    fake.answer_chat(testing::json_response(200, answer));
    fake.answer_models(testing::json_response(c.list_status, c.list));
    ProofreaderRequest request{.store = fake.store,
                               .key = kProofKey,
                               .model = c.model,
                               .system = "Proofread.",
                               .user = "teh text",
                               .training_consent = c.consent};
    if (c.cache != CacheState::none) {
      PolicyCache cache = fresh_cache();
      if (c.cache == CacheState::stale) cache.fetched_at -= 21'601;
      fake.write_cache(cache);
      // The proofreader gets the cache in the request, while the file holds the same content. Both
      // have to match, or a row would mix two states.
      request.policy_cache = cache;
    }
    // Read back from the file before the call, so the comparison at the end sets two loaded caches
    // against each other. Without a file it is empty.
    const std::optional<PolicyCache> written = load_model_policy_cache(fake.store);
    std::atomic<bool> cancel{c.cancel};
    std::atomic<bool> stop{c.stop};
    // One millisecond in the past is enough to count as passed. The 30 seconds leave room for the
    // handshake and both requests in the other rows.
    const Instant deadline = std::chrono::steady_clock::now() + (c.deadline_passed ? -1ms : 30s);

    auto result = complete_with_openrouter_blocking(cancel, stop, deadline, request);
    // Failures arrive as short codes such as "stopped" in the message field. Cancel is the
    // exception and carries the same sentence as on the chat path.
    if (c.code) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, *c.code);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, parse_json(answer)) << "the raw answer JSON";
    }
    EXPECT_EQ(fake.requests_to(kModelsPath).size(), c.list_requests);
    auto chats = fake.requests_to(kChatPath);
    if (c.body) {
      ASSERT_EQ(chats.size(), 1u);
      EXPECT_EQ(chats[0].body, *c.body);
      EXPECT_EQ(chats[0].headers["authorization"], "Bearer " + kProofKey);
      EXPECT_EQ(chats[0].headers["x-openrouter-title"], "Murmlet");
    } else {
      EXPECT_TRUE(chats.empty());
    }
    // The model list is asked for without the key; the authorization header goes with the chat
    // request. In the rows without a list request this loop does nothing.
    for (const RecordedRequest& list : fake.requests_to(kModelsPath)) {
      EXPECT_FALSE(list.headers.contains("authorization"));
      EXPECT_EQ(list.headers.at("http-referer"), "https://maker.example.invalid");
    }
    auto cache_after = load_model_policy_cache(fake.store);
    // A missing cache file and a file without the model both count as not listed.
    EXPECT_EQ(cache_after.has_value() && cache_after->proofreader_models.contains(c.model), c.cache_lists_model_after);
    if (c.cache_kept) {
      EXPECT_EQ(cache_after, written);
    }
  }
}

TEST(ProofreaderRequestTest, ASlowChatEndsAtTheDeadline) {
  CloudFixture fake;
  fake.write_cache(fresh_cache());
  fake.answer_chat(testing::hanging_response());
  ProofreaderRequest request{.store = fake.store,
                             .key = kProofKey,
                             .model = "v/think",
                             .system = "Proofread.",
                             .user = "teh text",
                             .policy_cache = fresh_cache()};
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
  // Time enough for a starved machine's client and handshake to put the request on the server
  // before the deadline ends it.
  const Instant deadline = std::chrono::steady_clock::now() + 3s;
  // The cache is fresh and knows the model, so no list request uses up part of the three seconds
  // and the chat is what the deadline ends.
  auto result = complete_with_openrouter_blocking(cancel, stop, deadline, request);
  // Measured from the deadline, not from the start: a negative value would mean that the call gave
  // up too early.
  const auto late = std::chrono::steady_clock::now() - deadline;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "deadline_exceeded");
  // The server records the request on its own thread; the client may have come back first.
  EXPECT_TRUE(testing::eventually([&] { return fake.requests_to(kChatPath).size() == 1u; }))
      << "the chat request at the server";
  EXPECT_GE(late, 0ms);
  // Ended by the 20 ms wake-up, not by the chat's time-out of two minutes: the bound tells the
  // two apart however long a starved machine keeps the waking thread from running.
  EXPECT_LT(late, testing::kThreadWaitBound);
}

TEST(ProofreaderRequestTest, AStopDuringTheChatEndsIt) {
  CloudFixture fake;
  fake.write_cache(fresh_cache());
  fake.answer_chat(testing::hanging_response());
  ProofreaderRequest request{.store = fake.store,
                             .key = kProofKey,
                             .model = "v/think",
                             .system = "Proofread.",
                             .user = "teh text",
                             .policy_cache = fresh_cache()};
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    // The result of the wait is not checked. Stop is set either way, so the call below ends even
    // if the request was never seen.
    testing::eventually([&] { return !fake.server.requests().empty(); });
    stop.store(true, std::memory_order_release);
  });
  // The deadline lies a minute away, so the message tells a stop from a deadline that ran out.
  auto result = complete_with_openrouter_blocking(cancel, stop, std::chrono::steady_clock::now() + 60s, request);
  // Joined before the ASSERT below, because returning with a joinable thread would terminate the
  // test program.
  stopper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "stopped");
}

TEST(ProofreaderPolicy, MissingAndTaken) {
  PolicyCache cache = fresh_cache();
  EXPECT_FALSE(proofreader_policy_missing(cache, "v/think"));
  EXPECT_TRUE(proofreader_policy_missing(cache, "v/listed"));
  auto table = build_proofreader_model_table(parse_json(kModelList));
  // Taking moves the entry out of the table, so the same model cannot be taken twice. A model that
  // is not there gives nullopt. The parameters keep the order of the list.
  auto taken = take_proofreader_policy(table, "v/listed");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->supported_parameters, (std::vector<std::string>{"reasoning", "temperature"}));
  EXPECT_FALSE(table.contains("v/listed"));
  EXPECT_EQ(take_proofreader_policy(table, "v/absent"), std::nullopt);
}

}  // namespace
}  // namespace murmlet
