#include "punctuation/punctuation_serve.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/loopback_tcp.h"
#include "platform/unix_socket.h"

namespace murmlet {
namespace {

// Fills `size` bytes; false at the end of the stream or on an error other than an interruption.
bool receive_exact_bytes(const platform::UniqueFd& socket, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto got = platform::receive_once(socket, buffer + done, size - done);
    if (!got) {
      if (got.error().code == EINTR) continue;
      return false;
    }
    if (*got == 0) return false;
    done += *got;
  }
  return true;
}

// One request body, or nothing when the connection ends or the length is out of range.
std::optional<std::string> receive_request_body(const platform::UniqueFd& socket) {
  std::array<char, kPunctuationFrameLengthBytes> length_bytes{};
  if (!receive_exact_bytes(socket, length_bytes.data(), length_bytes.size())) return std::nullopt;
  const std::uint32_t length = punctuation_frame_length_value(length_bytes);
  if (length == 0 || length > kPunctuationFrameMaxBytes) return std::nullopt;
  std::string body(length, '\0');
  if (!receive_exact_bytes(socket, body.data(), body.size())) return std::nullopt;
  return body;
}

}  // namespace

void serve_punctuation_connection(platform::UniqueFd socket, const PunctuationWorkerOperations& operations) {
  std::uint64_t previous_id = 0;
  std::optional<PunctuationSelection> loaded;
  while (true) {
    std::optional<std::string> body = receive_request_body(socket);
    if (!body) return;
    auto request = parse_punctuation_request(*body);
    if (!request || request->version != kPunctuationProtocolVersion || request->request != previous_id + 1) return;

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

    std::string frame(kPunctuationFrameLengthBytes, '\0');
    frame.reserve(128);
    if (!write_punctuation_response_json(response, frame)) return;
    const std::size_t length = frame.size() - kPunctuationFrameLengthBytes;
    if (length > kPunctuationFrameMaxBytes) return;
    const auto length_bytes = punctuation_frame_length(static_cast<std::uint32_t>(length));
    std::ranges::copy(length_bytes, frame.begin());
    // Two writes, length then body, as the application reads them; the length waits for the body
    // so that the application wakes once for the whole reply.
    const std::string_view whole(frame);
    if (!platform::send_all(socket.fd, whole.substr(0, kPunctuationFrameLengthBytes), platform::MoreFollows::yes)) {
      return;
    }
    if (!platform::send_all(socket.fd, whole.substr(kPunctuationFrameLengthBytes))) return;
    previous_id = request->request;
    if (!response.result) return;
  }
}

}  // namespace murmlet
