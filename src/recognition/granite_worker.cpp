#include "recognition/granite_worker.h"

#include <type_traits>

#include "json/json.h"

namespace murmlet {
namespace {

json::Record reply_json(const GraniteReply& reply) {
  json::Record value;
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, GraniteReady>) {
          value["kind"] = "Ready";
          value["backend"] = body.backend;
        } else if constexpr (std::is_same_v<Body, GraniteText>) {
          value["kind"] = "Text";
          value["text"] = body.text;
        } else {
          static_assert(std::is_same_v<Body, GraniteInputTooLong>);
          value["kind"] = "InputTooLong";
        }
      },
      reply);
  return value;
}

}  // namespace

bool write_granite_response_json(const GraniteResponse& response, std::string& out) {
  json::Record result = json::Record::object();
  if (response.result) {
    result["Ok"] = reply_json(*response.result);
  } else {
    result["Err"] = response.result.error();
  }
  json::Record body;
  body["version"] = response.version;
  body["sequence"] = response.sequence;
  body["result"] = std::move(result);
  std::optional<std::string> text = json::write_compact(body);
  if (!text) return false;
  out += *text;
  return true;
}

// The worker's body arrives with the Granite engine; until then every start fails, so an owner
// that starts it sees an ordinary worker failure.
Result<void> run_granite_worker() { return fail("The Granite worker is not part of this build yet."); }

}  // namespace murmlet
