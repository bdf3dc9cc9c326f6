#pragma once
// The Granite speech worker: the whole life of a process started with --granite-worker. Its
// owner and pipes come from the environment (MURMLET_GRANITE_OWNER).
//
// Every reply the worker writes is a frame of a 4-byte little-endian length and a JSON body, one
// GraniteResponse: compact, members in the order version, sequence, result; the result holds
// exactly one of "Ok" (a GraniteReply with "kind" first) and "Err" (the failure sentence).

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/result.h"

namespace murmlet {

inline constexpr std::uint32_t kGraniteProtocolVersion = 1;

// The model is loaded; `backend` names the device the runtime reports for it.
struct GraniteReady {
  std::string backend;
  bool operator==(const GraniteReady&) const = default;
};
// The transcript of one section: at most 65,536 bytes, without NUL characters, maybe empty.
struct GraniteText {
  std::string text;
  bool operator==(const GraniteText&) const = default;
};
// The section does not fit the model's context; the worker stays loaded.
struct GraniteInputTooLong {
  bool operator==(const GraniteInputTooLong&) const = default;
};

using GraniteReply = std::variant<GraniteReady, GraniteText, GraniteInputTooLong>;

struct GraniteResponse {
  std::uint32_t version = kGraniteProtocolVersion;
  std::uint64_t sequence = 0;  // that of the request answered
  std::expected<GraniteReply, std::string> result;  // the error: one sentence for the user
  bool operator==(const GraniteResponse&) const = default;
};

// Appends the JSON body of `response` to `out`. False, with `out` as it was, when a text is not
// UTF-8: the worker's "Cannot encode Granite response.".
bool write_granite_response_json(const GraniteResponse& response, std::string& out);

// Success when the owner is gone or the session ends normally; otherwise the failure sentence,
// which the process entry prints on standard error.
Result<void> run_granite_worker();

}  // namespace murmlet
