/*
 * Runs one strictly sequential loop over a socket: take a frame, parse it, dispatch on the
 * operation and write the reply before reading again. The selection kept from a successful Load is
 * handed to predict on each call, so the loop itself holds no model. Operation failures travel in
 * the same response object as results.
 */
#include "punctuation/punctuation_serve.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/loopback_tcp.h"
#include "workers/worker_channel.h"

namespace murmlet {
namespace {

// One request body, or nothing when the connection ends or the length is out of range.
std::optional<std::string> receive_request_body(const platform::UniqueFd& socket) {
  auto body = read_frame(socket, kPunctuationFrameLimits, FrameCheck());
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace

void serve_punctuation_connection(platform::UniqueFd socket, const PunctuationWorkerOperations& operations,
                                  PunctuationServeBounds bounds) {
  // Zero means nothing has been answered yet, so the first id must be 1; ids 1, 2, 2 end the
  // connection at the third request.
  std::uint64_t previous_id = 0;
  std::optional<PunctuationSelection> loaded;
  if (!platform::set_socket_timeouts(socket, bounds.first_request, bounds.reply)) return;
  while (true) {
    std::optional<std::string> body = receive_request_body(socket);
    if (!body) return;
    if (previous_id == 0 && !platform::set_socket_timeouts(socket, bounds.idle, bounds.reply)) return;
    auto request = parse_punctuation_request(*body);
    if (!request || request->version != kPunctuationProtocolVersion || request->request != previous_id + 1) return;

    // Starts as Output because a second Load assigns nothing below and is answered with this
    // value.
    PunctuationResponse response{.request = request->request, .result = std::unexpected(PunctuationErrorKind::Output)};
    if (auto* load = std::get_if<PunctuationLoad>(&request->operation)) {
      // A connection loads once.
      if (!loaded) {
        auto evidence = operations.load(load->selection);
        if (evidence) {
          loaded = std::move(load->selection);
          response.result = PunctuationReady{std::move(*evidence)};
        } else {
          response.result = std::unexpected(evidence.error());
        }
      }
    } else {
      const std::string& text = std::get<PunctuationPredict>(request->operation).text;
      // Checked before the load state, so an overlong text sent before any Load gets Output, not
      // Load; exactly 1,048,576 bytes still passes.
      if (text.size() > kPunctuationTextMaxBytes) {
        response.result = std::unexpected(PunctuationErrorKind::Output);
      } else if (!loaded) {
        response.result = std::unexpected(PunctuationErrorKind::Load);
      } else {
        auto labels = operations.predict(*loaded, text);
        if (labels) {
          response.result = std::move(*labels);
        } else {
          response.result = std::unexpected(labels.error());
        }
      }
    }

    std::string reply;
    reply.reserve(128);
    // A library path that is not UTF-8 ends the connection without a reply.
    if (!write_punctuation_response_json(response, reply)) return;
    // The length waits for the body, so that the application wakes once for the whole reply.
    if (!write_frame(socket, reply, kPunctuationFrameLimits, FrameCheck())) return;
    previous_id = request->request;
    // A failed Load therefore cannot be retried on this connection.
    if (!response.result) return;
  }
}

}  // namespace murmlet
