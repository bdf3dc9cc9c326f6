// Token counting against the stand-in server, for the answers the real server never gives: bad
// bodies, refusals, slow and oversized replies. token_count_native_test.cpp reads a real reply.
#include "cleanup/token_count.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/fake_text_server.h"
#include "support/text_model_ids.h"

namespace murmlet::cleanup {
namespace {

using testing::kQwen;

struct TokenizingFake : testing::FakeTextServerInstall {
  std::optional<LocalTextServer> server;

  TokenizingFake() {
    install_runtime();
    install_model(kQwen);
    activate();
    auto started = ensure_local_cleanup_server(models.path(), kQwen, LocalJobControl{});
    if (!started) ADD_FAILURE() << started.error().message;
    if (started) server = std::move(*started);
  }
  ~TokenizingFake() {
    // Stops only a server that is still held. Moving out of *server leaves the optional engaged,
    // so a test that stops the server itself must also reset the optional, or it would be stopped
    // twice.
    if (server) stop_text_runtime_process(std::move(*server));
  }
  void script(const json::Value& tokenize) const { write_script(runtime_dir(), {{"tokenize", tokenize}}); }
  std::vector<json::Value> tokenize_requests() const {
    std::vector<json::Value> out;
    for (const json::Value& request : requests(runtime_dir())) {
      if (request["target"] == "/tokenize") out.push_back(request);
    }
    return out;
  }
};

// Builds a reply nested exactly depth levels: 128 gives the object plus 127 arrays. From depth 3
// up the outermost array holds one element, hence a count of 1. Depth must be at least 2, as 1
// leaves "tokens" without a value and 0 wraps depth - 1 around.
std::string nested_tokens(std::size_t depth) {
  // The object is one level; the arrays inside make up the rest.
  return "{\"tokens\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(TokenCount, CountsTheServersTokensAndRefusesWhatItCannotRead) {
  TokenizingFake fake;
  ASSERT_TRUE(fake.server);

  // The request: the text as the only member, with the key, and one count per text.
  fake.script({{"counts", {{"hello there", 7}}}});
  // Seven differs from the word count, so it can only come from the script; the next text has no
  // scripted count and gets one token per word.
  EXPECT_EQ(count_text_tokens(*fake.server, "hello there"), 7U);
  EXPECT_EQ(count_text_tokens(*fake.server, "three more words"), 3U);
  const auto seen = fake.tokenize_requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["authorization"], "Bearer " + fake.server->api_key);
  EXPECT_EQ(seen[0]["content_type"], "application/json");
  EXPECT_EQ(json::Value::parse(seen[0]["body"].get<std::string>()), (json::Value{{"content", "hello there"}}));

  // A text at the limit is sent; one byte more is refused before any request.
  fake.forget_requests(fake.runtime_dir());
  EXPECT_EQ(count_text_tokens(*fake.server, std::string(32768, 'a')), 1U);
  auto too_long = count_text_tokens(*fake.server, std::string(32769, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "Tokenize input exceeds its size limit.");
  // The log was emptied before the two calls, so a single entry proves that the longer text sent
  // nothing.
  EXPECT_EQ(fake.tokenize_requests().size(), 1U);

  // An empty count means that the call must fail, and error is then the beginning of the expected
  // message.
  struct Case {
    std::string name;
    json::Value tokenize;
    std::optional<std::size_t> count;
    std::string error = "";
  };
  const std::string no_tokens = "Tokenize response did not contain tokens.";
  // The reply of exactly 1,048,576 bytes scripts no tokens of its own, so its count of 2 is that
  // of the text sent, "two words".
  const Case cases[] = {
      {"an empty array", {{"body", R"({"tokens":[]})"}}, 0},
      {"elements not inspected", {{"body", R"({"tokens":[1,"two",{"piece":3},null]})"}}, 4},
      {"tokens a number", {{"body", R"({"tokens":3})"}}, std::nullopt, no_tokens},
      {"tokens absent", {{"body", R"({"count":3})"}}, std::nullopt, no_tokens},
      {"an array reply", {{"body", R"([1,2,3])"}}, std::nullopt, no_tokens},
      {"a refusal", {{"status", 503}}, std::nullopt, "Tokenize returned HTTP 503."},
      {"a reply of exactly 1 MiB", {{"reply_bytes", 1048576}}, 2},
      {"a reply over 1 MiB", {{"reply_bytes", 1048577}}, std::nullopt, "Tokenize response exceeded its size limit."},
      {"nesting 128 deep", {{"body", nested_tokens(128)}}, 1},
      {"nesting 129 deep", {{"body", nested_tokens(129)}}, std::nullopt, "Tokenize response is not valid JSON"},
      {"not JSON", {{"body", "tokens: 3"}}, std::nullopt, "Tokenize response is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(c.tokenize);
    auto count = count_text_tokens(*fake.server, "two words");
    if (c.count) {
      ASSERT_TRUE(count.has_value()) << count.error().message;
      EXPECT_EQ(*count, *c.count);
    } else {
      ASSERT_FALSE(count.has_value()) << *count;
      // Compared as a prefix, since the JSON failure may carry detail after the listed words; the
      // closing full stop is checked separately.
      EXPECT_TRUE(count.error().message.starts_with(c.error)) << count.error().message;
      EXPECT_TRUE(count.error().message.ends_with(".")) << count.error().message;
    }
  }
}

TEST(TokenCount, GivesUpOnASlowReplyAndADeadServer) {
  TokenizingFake fake;
  ASSERT_TRUE(fake.server);
  // 750 ms is the whole allowance; a reply three seconds late is a transport failure.
  fake.script({{"delay_ms", 3000}});
  auto slow = count_text_tokens(*fake.server, "two words");
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().message.starts_with("Tokenize failed: ")) << slow.error().message;

  // Keeps the address, key and client, because the server object itself is moved into the stop
  // call and the last count still needs somewhere to send its request.
  LocalTextServer copy{
      .base_url = fake.server->base_url, .api_key = fake.server->api_key, .http_client = fake.server->http_client};
  stop_text_runtime_process(std::move(*fake.server));
  fake.server.reset();
  auto gone = count_text_tokens(copy, "two words");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message.starts_with("Tokenize failed: ")) << gone.error().message;
}

}  // namespace
}  // namespace murmlet::cleanup
