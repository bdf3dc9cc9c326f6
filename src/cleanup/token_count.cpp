/*
 * Asks the local text server to tokenize a text and answers only the number of tokens. Refusals
 * that need no network come first, then one POST bounded in time and reply size, then the checks
 * of transport, status and JSON shape. A number leaves here only for a 2xx reply whose object
 * holds a "tokens" array; everything else is an error text.
 */
#include "cleanup/token_count.h"

#include <chrono>
#include <string>
#include <utility>

#include "json/json.h"
#include "platform/loopback_http.h"

namespace murmlet::cleanup {

namespace {

// A count is asked for before a model request; a server that cannot answer this quickly is
// better replaced by an estimate than waited for.
constexpr std::chrono::milliseconds kTokenizeTimeLimit{750};

}  // namespace

Result<std::size_t> count_text_tokens(const LocalTextServer& server, std::string_view text) {
  if (text.size() > kTokenizeInputLimitBytes) return fail("Tokenize input exceeds its size limit.");
  if (!server.http_client) return fail("Cannot prepare the tokenize request.");
  json::Record body;
  body["content"] = std::string(text);
  std::optional<std::string> written = json::write_compact(body);
  if (!written) return fail("Cannot prepare the tokenize request.");

  const platform::LoopbackRequest request{.url = server.base_url + "/tokenize",
                                          .headers = {bearer_authorization(server.api_key)},
                                          .body = std::move(*written),
                                          .post = true,
                                          .timeout = kTokenizeTimeLimit,
                                          .max_reply_bytes = kTokenizeReplyLimitBytes};
  auto reply = platform::loopback_request(*server.http_client, request);
  if (!reply) {
    switch (reply.error().kind) {
      case platform::LoopbackFailureKind::Prepare:
      case platform::LoopbackFailureKind::Start:
      case platform::LoopbackFailureKind::Read:
      case platform::LoopbackFailureKind::Interrupted: return fail(std::move(reply.error().text));
      case platform::LoopbackFailureKind::TooLarge: return fail("Tokenize response exceeded its size limit.");
      case platform::LoopbackFailureKind::Timeout:
      case platform::LoopbackFailureKind::Send: return fail("Tokenize failed: " + reply.error().text);
    }
    // Reached only when the kind matches none of the cases above; without it control would run on
    // and read a reply that does not exist.
    return fail("Tokenize failed: " + reply.error().text);
  }
  // A redirect such as 302 counts as a failure too, and its body is never parsed.
  if (reply->status < 200 || reply->status > 299) {
    return fail("Tokenize returned HTTP " + std::to_string(reply->status) + ".");
  }
  auto parsed = json::parse_document(reply->body, json::DuplicateKeys::KeepLast);
  if (!parsed) {
    return fail("Tokenize response is not valid JSON (line " + std::to_string(parsed.error().line) + ", column " +
                std::to_string(parsed.error().column) + ").");
  }
  // Valid JSON can still be a bare number or an array, so the kind is checked before the lookup by
  // name.
  if (!parsed->is_object()) return fail("Tokenize response did not contain tokens.");
  const auto tokens = parsed->find("tokens");
  if (tokens == parsed->end() || !tokens->is_array()) return fail("Tokenize response did not contain tokens.");
  // The elements are not looked at, and an empty array is a valid answer of 0.
  return tokens->size();
}

}  // namespace murmlet::cleanup
